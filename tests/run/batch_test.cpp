// doMonitorBatch against a scripted monitor API and a fake server check.
#include "run/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "checkconfig/configger.h"
#include "core/clock.h"
#include "messages/ip.h"
#include "run/run_fakes.h"
#include "support/testnet.h"

namespace quorvel::run {
namespace {

using testing::FakeMonitorService;
using ::testing::HasSubstr;
namespace v2 = monitor::v2;

constexpr char kBatchId[] = "01HZY3K9V7R4T2Q8M5N6P1W0XA";

IPAddress Addr(const std::string& text) { return *IPAddress::Parse(text); }

v2::Server MakeServer(const std::string& ip, const std::string& ticket, bool trace = false) {
  v2::Server s;
  s.set_ip_bytes(Addr(ip).Bytes());
  s.set_ticket(ticket);
  s.set_trace(trace);
  return s;
}

v2::GetServersResponse MakeBatch(int n, const std::string& batch_id = kBatchId) {
  v2::GetServersResponse r;
  r.set_batch_id(batch_id);
  for (int i = 0; i < n; ++i) {
    *r.add_servers() = MakeServer("198.18.0." + std::to_string(i + 1), "t" + std::to_string(i));
  }
  return r;
}

v2::GetConfigResponse MakeConfig(int samples) {
  v2::GetConfigResponse c;
  c.set_samples(samples);
  c.set_ip_bytes(Addr("198.51.100.1").Bytes());
  c.add_base_checks("198.51.100.11");
  return c;
}

// A check that answers every server with a sample (stratum 2).
ntp::CheckResult Answered(const IPAddress& ip) {
  ntp::CheckResult r;
  r.status = std::make_unique<v2::ServerStatus>();
  messages::SetIP(r.status.get(), ip);
  r.status->set_stratum(2);
  return r;
}

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    auto [ctx, sink] = testing::LoggingContext();
    ctx_ = ctx;
    logs_ = sink;
    deps_.clock = &clock_;
    deps_.check_host = [this](const Context&, const IPAddress& ip, const checkconfig::Config& cfg) {
      std::lock_guard l(mu_);
      checked_.push_back(ip.String());
      samples_seen_.push_back(cfg.Samples);
      return Answered(ip);
    };
    deps_.new_trace = [this](const IPAddress& ip) -> Result<std::unique_ptr<TraceRun>> {
      std::lock_guard l(mu_);
      traced_.push_back(ip.String());
      return Error::New("no traceroute here");
    };
    config_.SetConfigFromApi(MakeConfig(3));
  }

  Result<int> RunBatch(bool once = false) {
    return doMonitorBatch(ctx_, "active", Addr("198.51.100.1"), service_, config_, once, deps_);
  }
  std::vector<std::string> Checked() {
    std::lock_guard l(mu_);
    return checked_;
  }

  Context ctx_;
  std::shared_ptr<testing::CaptureHandler> logs_;
  FakeClock clock_;
  FakeMonitorService service_;
  checkconfig::Configger config_;
  BatchDeps deps_;
  std::mutex mu_;
  std::vector<std::string> checked_;
  std::vector<int> samples_seen_;
  std::vector<std::string> traced_;
};

TEST_F(BatchTest, ConfigWithoutServersUpdatesTheConfigurationAndReportsNoWork) {
  v2::GetServersResponse r;
  *r.mutable_config() = MakeConfig(7);
  service_.QueueBatch(r);

  auto count = RunBatch();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(config_.GetConfig()->Samples, 7);
  EXPECT_TRUE(service_.Submits().empty());
  EXPECT_EQ(service_.ServersRequests().at(0).mon_id(), "198.51.100.1");
}

TEST_F(BatchTest, BatchConfigAppliesToTheChecksOfThatBatch) {
  v2::GetServersResponse r = MakeBatch(2);
  *r.mutable_config() = MakeConfig(5);
  service_.QueueBatch(r);
  ASSERT_TRUE(RunBatch().ok());
  EXPECT_THAT(samples_seen_, ::testing::Each(5));
}

TEST_F(BatchTest, OnceModeCutsLargeBatchesToNine) {
  struct Case {
    int servers;
    bool once;
    int submitted;
  };
  for (const Case& c : {Case{12, true, 9}, Case{11, true, 9}, Case{10, true, 10}, Case{12, false, 12}}) {
    SCOPED_TRACE(std::to_string(c.servers) + (c.once ? " once" : " normal"));
    checked_.clear();
    service_.QueueBatch(MakeBatch(c.servers));
    auto count = RunBatch(c.once);
    ASSERT_TRUE(count.ok()) << count.error().message();
    EXPECT_EQ(*count, c.submitted);
    EXPECT_EQ(static_cast<int>(Checked().size()), c.submitted);
    EXPECT_EQ(service_.Submits().back().list_size(), c.submitted);
  }
  // The cut keeps the first servers of the list.
  service_.QueueBatch(MakeBatch(12));
  checked_.clear();
  ASSERT_TRUE(RunBatch(true).ok());
  const auto checked = Checked();
  std::set<std::string> got(checked.begin(), checked.end());
  EXPECT_TRUE(got.count("198.18.0.9"));
  EXPECT_FALSE(got.count("198.18.0.10"));
}

TEST_F(BatchTest, TracedServersGetATracerouteAndNoResult) {
  v2::GetServersResponse r;
  r.set_batch_id(kBatchId);
  *r.add_servers() = MakeServer("198.51.100.10", "a");
  *r.add_servers() = MakeServer("198.51.100.200", "traced", true);
  *r.add_servers() = MakeServer("198.51.100.11", "b");
  service_.QueueBatch(r);

  auto count = RunBatch();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(traced_, std::vector<std::string>{"198.51.100.200"});
  EXPECT_THAT(Checked(), ::testing::UnorderedElementsAre("198.51.100.10", "198.51.100.11"));
  std::set<std::string> tickets;
  const auto submits = service_.Submits();
  for (const auto& s : submits.at(0).list()) tickets.insert(s.ticket());
  EXPECT_EQ(tickets, (std::set<std::string>{"a", "b"}));
  // The runner could not be created: logged, and the batch went on.
  ASSERT_EQ(logs_->Count("traceroute"), 1u);
  EXPECT_EQ(logs_->With("traceroute")[0].Get("err"), "no traceroute here");
}

class ScriptedTrace : public TraceRun {
 public:
  Error Start(const Context&) override { return start_error; }
  std::vector<netpath::TraceRouteLine> ReadAll() override { return lines; }
  Error start_error;
  std::vector<netpath::TraceRouteLine> lines;
};

TEST_F(BatchTest, TracerouteOutputIsLoggedAsHopLines) {
  deps_.new_trace = [](const IPAddress&) -> Result<std::unique_ptr<TraceRun>> {
    auto t = std::make_unique<ScriptedTrace>();
    netpath::TraceRouteLine hop;
    hop.Hop = 1;
    hop.IP = "198.51.100.65";
    t->lines.push_back(hop);
    netpath::TraceRouteLine failed;
    failed.Err = Error::New("traceroute error: exit status 1");
    t->lines.push_back(failed);
    return std::unique_ptr<TraceRun>(std::move(t));
  };
  v2::GetServersResponse r;
  r.set_batch_id(kBatchId);
  *r.add_servers() = MakeServer("198.51.100.200", "traced", true);
  service_.QueueBatch(r);

  auto count = RunBatch();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);  // nothing measured, an empty submission
  auto logged = logs_->With("traceroute");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::kError);
  EXPECT_EQ(logged[0].Get("err"), "traceroute error: exit status 1");
  EXPECT_EQ(logged[1].level, log::Level::kInfo);
  EXPECT_THAT(logged[1].Get("output").value_or(""), HasSubstr("198.51.100.65"));
  EXPECT_EQ(logged[1].Get("batchID"), kBatchId);
}

TEST_F(BatchTest, CheckErrorsAreSubmittedWithTheirText) {
  deps_.check_host = [](const Context&, const IPAddress& ip, const checkconfig::Config&) {
    ntp::CheckResult r;
    const std::string text = ip.String();
    if (text == "198.18.0.1") {  // network error, a status came back
      r = Answered(ip);
      r.error = Error::Network("network", Error::New("i/o timeout"));
      r.status->set_no_response(false);  // the kind alone must set it
    } else if (text == "198.18.0.2") {  // refused address: no status at all
      r.error = Error::New("server address not allowed");
    } else if (text == "198.18.0.3") {  // a classified answer
      r = Answered(ip);
      r.error = Error::New("RATE");
    } else {
      r = Answered(ip);
    }
    return r;
  };
  service_.QueueBatch(MakeBatch(4));
  auto count = RunBatch();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 4);

  std::map<std::string, v2::ServerStatus> by_ip;
  const auto submits = service_.Submits();
  for (const auto& s : submits.at(0).list()) by_ip[messages::GetIP(s).String()] = s;
  ASSERT_EQ(by_ip.size(), 4u);
  EXPECT_TRUE(by_ip["198.18.0.1"].no_response());
  EXPECT_EQ(by_ip["198.18.0.1"].error(), "network: i/o timeout");
  EXPECT_TRUE(by_ip["198.18.0.2"].no_response());
  EXPECT_EQ(by_ip["198.18.0.2"].error(), "server address not allowed");
  EXPECT_EQ(by_ip["198.18.0.2"].ticket(), "t1");
  EXPECT_FALSE(by_ip["198.18.0.3"].no_response());
  EXPECT_EQ(by_ip["198.18.0.3"].error(), "RATE");
  EXPECT_FALSE(by_ip["198.18.0.4"].no_response());
  EXPECT_EQ(by_ip["198.18.0.4"].error(), "");
  // Every result is stamped with the current time.
  for (const auto& [ip, s] : by_ip) {
    EXPECT_EQ(messages::FromProtoTimestamp(s.ts()), clock_.WallNow()) << ip;
  }
  EXPECT_EQ(logs_->Count("ntp error"), 3u);
}

TEST_F(BatchTest, BadBatchIdentifiersFailBeforeAnyCheck) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"01HZY3K9V7R4T2Q8M5N6P1W0X", "failed to unmarshal batch ID: ulid: bad data size when unmarshaling"},
      {"", "failed to unmarshal batch ID: ulid: bad data size when unmarshaling"},
      {"81HZY3K9V7R4T2Q8M5N6P1W0XA", "failed to unmarshal batch ID: ulid: overflow when unmarshaling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    service_.QueueBatch(MakeBatch(3, c.id));
    auto count = RunBatch();
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message(), c.error);
  }
  EXPECT_TRUE(Checked().empty());
  EXPECT_TRUE(service_.Submits().empty());
}

TEST_F(BatchTest, SubmissionEchoesTheBatchIdentifierByteForByte) {
  const std::string lower = "01hzy3k9v7r4t2q8m5n6p1w0xa";
  service_.QueueBatch(MakeBatch(2, lower));
  auto count = RunBatch();
  ASSERT_TRUE(count.ok()) << count.error().message();
  const auto submit = service_.Submits().at(0);
  EXPECT_EQ(submit.batch_id(), lower);
  EXPECT_EQ(submit.version(), 4);
  EXPECT_EQ(submit.mon_id(), "198.51.100.1");
  // The log shows the canonical form.
  ASSERT_EQ(logs_->Count("submitting"), 1u);
  EXPECT_EQ(logs_->With("submitting")[0].Get("batchID"), "01HZY3K9V7R4T2Q8M5N6P1W0XA");
  EXPECT_EQ(logs_->With("processing")[0].Get("server_count"), "2");
}

TEST_F(BatchTest, ServiceFailuresBecomeBatchErrors) {
  service_.QueueServers([](const Context&) -> Result<v2::GetServersResponse> {
    return Error::New("unavailable: upstream down");
  });
  auto count = RunBatch();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "getting server list: unavailable: upstream down");

  service_.QueueBatch(MakeBatch(2));
  service_.QueueSubmit([](const Context&, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
    return Error::New("internal: boom");
  });
  count = RunBatch();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "SubmitResults: internal: boom");

  service_.QueueBatch(MakeBatch(2));
  service_.QueueSubmit([](const Context&, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
    return v2::SubmitResultsResponse();  // ok false
  });
  count = RunBatch();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "SubmitResults not okay");
}

// Every server waits until all of them have started: with anything less than
// one worker per server this would never finish. They then finish in reverse
// list order, which must be the order of the submitted list.
TEST_F(BatchTest, AllServersAreCheckedAtOnceAndResultsKeepFinishingOrder) {
  constexpr int kServers = 50;
  std::latch all_started(kServers);
  std::mutex order_mu;
  std::condition_variable order_cv;
  int next_to_finish = kServers;  // server numbers count from 1
  deps_.check_host = [&](const Context&, const IPAddress& ip, const checkconfig::Config&) {
    all_started.count_down();
    all_started.wait();
    const int n = ip.As4()[3];
    std::unique_lock l(order_mu);
    order_cv.wait(l, [&] { return next_to_finish == n; });
    auto r = Answered(ip);
    // Hand over only after the result is appended: wait a moment.
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
    --next_to_finish;
    order_cv.notify_all();
    return r;
  };
  service_.QueueBatch(MakeBatch(kServers));
  auto count = RunBatch();
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(*count, kServers);
  const auto list = service_.Submits().at(0).list();
  int in_order = 0;
  for (int i = 0; i + 1 < list.size(); ++i) {
    in_order += messages::GetIP(list[i]).As4()[3] > messages::GetIP(list[i + 1]).As4()[3];
  }
  // Appends race with the hand-over only within the 1 ms margin; nearly all
  // neighbours must be in finishing order (list order would give none).
  EXPECT_GE(in_order, kServers - 5);
}

// Batches without a check function of the test's own go to the process's
// measurement engine, as in the agent.
class EngineBatchTest : public BatchTest {
 protected:
  EngineBatchTest() { deps_.check_host = nullptr; }
};

// A batch of a hundred thousand empty server entries (no address at all)
// runs on the engine without a thread per server and submits a refusal for
// each of them.
TEST_F(EngineBatchTest, HostileBatchOfEmptyServersIsMeasuredInBoundedPortions) {
  constexpr int kServers = 100'000;
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  for (int i = 0; i < kServers; ++i) batch.add_servers();
  service_.QueueBatch(std::move(batch));
  auto count = RunBatch();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, kServers);
  const auto submits = service_.Submits();
  const auto& list = submits.at(0).list();
  ASSERT_EQ(list.size(), kServers);
  for (const auto& status : list) {
    ASSERT_EQ(status.error(), "invalid IP");
    ASSERT_TRUE(status.no_response());
  }
}

// A batch of the largest size the service hands out, on the process's
// engines against the test chronyd (whose enlarged receive buffer takes the
// whole burst: with one sample, a dropped query would fail its server).
// Under ThreadSanitizer a fifth of it. The figures are the benchmark's
// (bench/run-batch.sh).
TEST_F(EngineBatchTest, RealServersAreMeasuredTogether) {
  QUORVEL_REQUIRE_TESTNET();
#if defined(__SANITIZE_THREAD__)
  constexpr int kServers = 2'000;
#else
  constexpr int kServers = 10'000;
#endif
  config_.SetConfigFromApi(MakeConfig(1));
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  for (int i = 0; i < kServers; ++i) {
    *batch.add_servers() = MakeServer("198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250),
                                      "t" + std::to_string(i));
  }
  service_.QueueBatch(std::move(batch));
  auto count = RunBatch();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, kServers);
  std::set<std::string> tickets;
  int failed = 0;
  const auto submits = service_.Submits();
  for (const auto& status : submits.at(0).list()) {
    tickets.insert(status.ticket());
    if (status.error().empty() && !status.no_response() &&
        status.stratum() == quorvel::testing::kChronyStratum) {
      continue;
    }
    // Report a few, not thousands.
    if (++failed <= 5) ADD_FAILURE() << messages::GetIP(status).String() << ": " << status.error();
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(tickets.size(), static_cast<size_t>(kServers));
}

// A stopping agent does not sit out the remaining samples: the batch's
// context ends every check's pause and query at once.
TEST_F(EngineBatchTest, CancelledBatchEndsItsChecksAtOnce) {
  QUORVEL_REQUIRE_TESTNET();
  config_.SetConfigFromApi(MakeConfig(3));
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  *batch.add_servers() = MakeServer(quorvel::testing::kChronyV4, "a");
  *batch.add_servers() = MakeServer(quorvel::testing::kSilentV4, "b");
  service_.QueueBatch(std::move(batch));
  auto [ctx, cancel] = WithCancel(ctx_);
  service_.QueueSubmit([](const Context&, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
    v2::SubmitResultsResponse ok;
    ok.set_ok(true);
    return ok;
  });
  std::thread stopper([&] {
    // The chronyd check pauses on the test's clock after its first sample.
    if (clock_.WaitForSleepers(1)) cancel();
  });
  auto count = doMonitorBatch(ctx, "active", Addr("198.51.100.1"), service_, config_, false, deps_);
  stopper.join();
  // Both checks ended without the clock moving (the silent server's query
  // would otherwise take 3 s, and the pause would never end).
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(clock_.SleepHistory().size(), 1u);
  const auto submits = service_.Submits();
  for (const auto& status : submits.at(0).list()) {
    if (status.ticket() == "a") {
      EXPECT_EQ(status.error(), "");
      EXPECT_FALSE(status.no_response());
    } else {
      EXPECT_EQ(status.error(), "context canceled");
      EXPECT_TRUE(status.no_response());
    }
  }
}

// Running out of memory while the finished checks' results are collected
// ends the batch with that error once every check is over; it must not
// leave the batch waiting for checks whose results were dropped.
class WallClockThatFailsOnce : public FakeClock {
 public:
  WallTime WallNow() const override {
    if (!thrown_.exchange(true)) throw std::bad_alloc();
    return FakeClock::WallNow();
  }

 private:
  mutable std::atomic<bool> thrown_{false};
};

// Hands out the configuration; reading it for the last server of the batch
// takes a moment, so that all earlier checks have ended by then and the
// batch collects their results in one go.
class SlowForTheLastServer : public checkconfig::ConfigProvider {
 public:
  explicit SlowForTheLastServer(int last) : last_(last) { inner_.SetConfigFromApi(MakeConfig(1)); }
  std::shared_ptr<const checkconfig::Config> GetConfig() const override {
    if (++calls_ == last_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return inner_.GetConfig();
  }
  std::shared_ptr<const checkconfig::MQTTConfig> GetMQTTConfig() const override { return inner_.GetMQTTConfig(); }
  void SetConfigFromApi(const v2::GetConfigResponse& c) override { inner_.SetConfigFromApi(c); }

 private:
  checkconfig::Configger inner_;
  const int last_;
  mutable std::atomic<int> calls_{0};
};

TEST_F(EngineBatchTest, RunningOutOfMemoryWhileCollectingEndsTheBatchWithAnError) {
  constexpr int kServers = 50;
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  for (int i = 0; i < kServers; ++i) batch.add_servers();  // refused at once ("invalid IP"), no packet
  service_.QueueBatch(std::move(batch));
  SlowForTheLastServer config(kServers);
  WallClockThatFailsOnce clock;  // read for each status, first when the first result is added
  deps_.clock = &clock;
  auto done = std::make_shared<std::promise<Result<int>>>();
  std::future<Result<int>> result = done->get_future();
  std::thread([this, done, &config] {
    done->set_value(doMonitorBatch(ctx_, "active", Addr("198.51.100.1"), service_, config, false, deps_));
  }).detach();
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the batch still waits 20 s after the allocation failure";
    std::_Exit(1);  // its thread is stuck for good: no tear-down under it
  }
  Result<int> count = result.get();
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().message(), HasSubstr("out of memory"));
  EXPECT_TRUE(service_.Submits().empty());
}

}  // namespace
}  // namespace quorvel::run
