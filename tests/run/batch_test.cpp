// doMonitorBatch against a scripted monitor API, with the scripted checker
// for what it does with results, and with a measurement engine against a
// scripted NTP server on loopback for what it submits of real answers.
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
#include "ntp/check_run.h"
#include "ntp/engine.h"
#include "support/eventually.h"
#include "support/ntp_server.h"
#include "support/scripted_checker.h"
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

using quorvel::testing::ScriptedCheck;

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    auto [ctx, sink] = testing::LoggingContext();
    ctx_ = ctx;
    logs_ = sink;
    deps_.clock = &clock_;
    deps_.checker = &checker_;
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
  std::vector<std::string> Checked() { return checker_.Checked(); }
  std::vector<int> SamplesSeen() {
    std::vector<int> out;
    for (const auto& call : checker_.Calls()) out.push_back(call.samples);
    return out;
  }

  Context ctx_;
  std::shared_ptr<testing::CaptureHandler> logs_;
  FakeClock clock_;
  quorvel::testing::ScriptedChecker checker_{&clock_};
  FakeMonitorService service_;
  checkconfig::Configger config_;
  BatchDeps deps_;
  std::mutex mu_;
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
  EXPECT_THAT(SamplesSeen(), ::testing::Each(5));
}

TEST_F(BatchTest, OnceModeCutsLargeBatchesToNine) {
  struct Case {
    int servers;
    bool once;
    int submitted;
  };
  for (const Case& c : {Case{12, true, 9}, Case{11, true, 9}, Case{10, true, 10}, Case{12, false, 12}}) {
    SCOPED_TRACE(std::to_string(c.servers) + (c.once ? " once" : " normal"));
    const size_t before = Checked().size();
    service_.QueueBatch(MakeBatch(c.servers));
    auto count = RunBatch(c.once);
    ASSERT_TRUE(count.ok()) << count.error().message();
    EXPECT_EQ(*count, c.submitted);
    EXPECT_EQ(static_cast<int>(Checked().size() - before), c.submitted);
    EXPECT_EQ(service_.Submits().back().list_size(), c.submitted);
  }
  // The cut keeps the first servers of the list.
  service_.QueueBatch(MakeBatch(12));
  const size_t before = Checked().size();
  ASSERT_TRUE(RunBatch(true).ok());
  const auto checked = Checked();
  std::set<std::string> got(checked.begin() + static_cast<std::ptrdiff_t>(before), checked.end());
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
  // A network error with a status that says answered: the kind alone must
  // set NoResponse.
  ScriptedCheck timeout = ScriptedCheck::Answer();
  timeout.error = Error::Network("network", Error::New("i/o timeout"));
  checker_.Script(Addr("198.18.0.1"), timeout);
  ScriptedCheck refused;  // refused address: no status at all
  refused.refused = true;
  refused.error = Error::New("server address not allowed");
  checker_.Script(Addr("198.18.0.2"), refused);
  ScriptedCheck rate = ScriptedCheck::Answer();  // a classified answer
  rate.error = Error::New("RATE");
  checker_.Script(Addr("198.18.0.3"), rate);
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

// Only a check whose context a stop cancelled is left out of the
// submission, told by the error's identity however it was wrapped; a
// time-out (the check's own deadline included) and any other failure are
// results, even when their text reads like a cancellation.
TEST_F(BatchTest, OnlyChecksAStopCutShortAreLeftOut) {
  const struct {
    const char* name;
    Error error;
    bool submitted;
  } cases[] = {
      {"cancelled", ErrCanceled(), false},
      {"cancelled under a wrapper", Error::Wrap("read udp", ErrCanceled()), false},
      {"cancelled under a network error", Error::Network("network", ErrCanceled()), false},
      {"the check's deadline", ErrDeadlineExceeded(), true},
      {"a network time-out", Error::Network("network", Error::New("i/o timeout")), true},
      {"an error that only reads like one", Error::New("context canceled"), true},
      {"an error ending like one", Error::New("upstream: context canceled"), true},
  };
  v2::GetServersResponse batch = MakeBatch(0);
  std::map<std::string, std::string> ip_to_case;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string ip = "198.18.0." + std::to_string(i + 1);
    *batch.add_servers() = MakeServer(ip, "t" + std::to_string(i));
    checker_.Script(Addr(ip), ScriptedCheck::Failure(cases[i].error));
    ip_to_case[ip] = cases[i].name;
  }
  service_.QueueBatch(batch);
  auto count = RunBatch();
  ASSERT_TRUE(count.ok()) << count.error().message();

  const auto submits = service_.Submits();
  ASSERT_EQ(submits.size(), 1u);
  std::map<std::string, v2::ServerStatus> by_case;
  for (const auto& s : submits[0].list()) by_case[ip_to_case[messages::GetIP(s).String()]] = s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(by_case.count(c.name), c.submitted ? 1u : 0u);
    if (c.submitted) {
      EXPECT_EQ(by_case[c.name].error(), c.error.message());
    }
  }
  EXPECT_EQ(*count, static_cast<int>(by_case.size()));
  // Every failed check is logged, whether it is submitted or not.
  EXPECT_EQ(logs_->Count("ntp error"), std::size(cases));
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

// Every check is started before any finishes (the clock does not move
// until all are under way); they then finish in reverse list order, which
// must be the order of the submitted list.
TEST_F(BatchTest, AllServersAreCheckedAtOnceAndResultsKeepFinishingOrder) {
  constexpr int kServers = 50;
  for (int n = 1; n <= kServers; ++n) {
    ScriptedCheck answer = ScriptedCheck::Answer();
    answer.delay = std::chrono::milliseconds(kServers - n + 1);
    checker_.Script(Addr("198.18.0." + std::to_string(n)), answer);
  }
  service_.QueueBatch(MakeBatch(kServers));
  std::thread stepper([&] {
    if (!quorvel::testing::Eventually([&] { return Checked().size() == kServers; })) return;
    for (int i = 0; i < kServers; ++i) clock_.Advance(std::chrono::milliseconds(1));
  });
  auto count = RunBatch();
  stepper.join();
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(*count, kServers);
  const auto list = service_.Submits().at(0).list();
  for (int i = 0; i < list.size(); ++i) {
    EXPECT_EQ(messages::GetIP(list[i]).As4()[3], kServers - i);
  }
}

// A check this machine could not carry out is not the server's result:
// it is logged and left out of the submission (the service hands the
// server out again); when nothing was measured at all the batch fails.
TEST_F(BatchTest, LocalFailuresAreNotSubmittedAsTheServers) {
  checker_.Script(Addr("198.18.0.2"), ScriptedCheck::Local());
  service_.QueueBatch(MakeBatch(3));
  auto count = RunBatch();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 2);
  std::set<std::string> tickets;
  const auto submits = service_.Submits();
  for (const auto& s : submits.at(0).list()) tickets.insert(s.ticket());
  EXPECT_EQ(tickets, (std::set<std::string>{"t0", "t2"}));
  ASSERT_EQ(logs_->Count("ntp error"), 1u);
  EXPECT_EQ(logs_->With("ntp error")[0].Get("err"), "local: dial udp: too many open files");

  checker_.Default(ScriptedCheck::Local());
  service_.QueueBatch(MakeBatch(2));
  auto none = RunBatch();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "measuring the batch: local: dial udp: too many open files");
  EXPECT_EQ(service_.Submits().size(), 1u) << "nothing submitted for the second batch";
}

// Batches without a checker of the test's own go to the process's
// measurement engines, as in the agent.
class EngineBatchTest : public BatchTest {
 protected:
  EngineBatchTest() { deps_.checker = nullptr; }
};

// Batches measured by an engine of the test's, on its clock, against the
// scripted NTP server on loopback: the whole measurement path production
// runs, without the test network.
class LoopbackBatchTest : public BatchTest {
 protected:
  LoopbackBatchTest() : engine_({.opener = server_.Opener(), .clock = &clock_}) { deps_.checker = &engine_; }

  quorvel::testing::ScriptedNtpServer server_;
  ntp::Engine engine_;
};

// Each server's measurement goes back under that server's ticket: the sign
// of its offset as measured, an answer as an answer, silence as silence.
TEST_F(LoopbackBatchTest, MeasurementsAreSubmittedUnderTheirServersTickets) {
  config_.SetConfigFromApi(MakeConfig(1));
  quorvel::testing::NtpAnswer ahead;
  ahead.offset = std::chrono::milliseconds(40);
  quorvel::testing::NtpAnswer behind;
  behind.offset = std::chrono::milliseconds(-40);
  server_.Script(Addr("198.51.100.40"), {ahead});
  server_.Script(Addr("198.51.100.41"), {behind});
  server_.Script(Addr("198.51.100.42"), {quorvel::testing::NtpAnswer::Silent()});
  server_.Script(Addr("198.51.100.43"), {quorvel::testing::NtpAnswer::Kiss("RATE")});
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  *batch.add_servers() = MakeServer("198.51.100.40", "ahead");
  *batch.add_servers() = MakeServer("198.51.100.41", "behind");
  *batch.add_servers() = MakeServer("198.51.100.42", "silent");
  *batch.add_servers() = MakeServer("198.51.100.43", "kiss");
  service_.QueueBatch(std::move(batch));
  std::thread stepper([&] {
    // The silent server's query times out on the engine's clock.
    if (server_.WaitForQueries(4)) clock_.Advance(ntp::kQueryTimeout);
  });
  auto count = RunBatch();
  stepper.join();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 4);
  std::map<std::string, v2::ServerStatus> by_ticket;
  const auto submits = service_.Submits();
  for (const auto& s : submits.at(0).list()) by_ticket[s.ticket()] = s;
  ASSERT_EQ(by_ticket.size(), 4u);
  for (const char* ticket : {"ahead", "behind"}) {
    const v2::ServerStatus& s = by_ticket[ticket];
    EXPECT_FALSE(s.no_response()) << ticket;
    EXPECT_EQ(s.error(), "") << ticket;
    EXPECT_EQ(s.stratum(), 2) << ticket;
    const auto rtt = messages::FromProtoDuration(s.rtt());
    const auto want = std::string(ticket) == "ahead" ? std::chrono::milliseconds(40) : std::chrono::milliseconds(-40);
    EXPECT_LE(std::chrono::abs(messages::FromProtoDuration(s.offset()) - want), rtt / 2 + std::chrono::microseconds(50))
        << ticket;
  }
  EXPECT_EQ(messages::GetIP(by_ticket["ahead"]).String(), "198.51.100.40");
  EXPECT_EQ(messages::GetIP(by_ticket["behind"]).String(), "198.51.100.41");
  EXPECT_TRUE(by_ticket["silent"].no_response());
  EXPECT_EQ(by_ticket["silent"].error(), "network: i/o timeout");
  EXPECT_FALSE(by_ticket["kiss"].no_response());
  EXPECT_EQ(by_ticket["kiss"].error(), "RATE");
  EXPECT_FALSE(by_ticket["kiss"].has_offset());
}

// The system refuses the sockets for one server (EMFILE, as when the
// descriptor limit is reached) while the others are measured: that server
// is left out (it waits for our other sockets to close, then fails as this
// machine's fault), the others go in under their tickets, the silent one
// as silent.
TEST_F(LoopbackBatchTest, ServersThisMachineCouldNotQueryAreLeftOut) {
  config_.SetConfigFromApi(MakeConfig(1));
  ntp::SocketOpener scripted = server_.Opener();
  ntp::Engine engine({.opener = [&](const ntp::ServerAddress& server, const std::string& local,
                                    bool* ran_out) -> Result<ntp::QuerySocket> {
                        const std::string ip = server.ip.String();
                        if (ip == "198.51.100.51") {
                          *ran_out = true;
                          return Error::WithCause("local: dial udp " + ip + ":123: too many open files",
                                                  ntp::ErrLocalResource());
                        }
                        return scripted(server, local, ran_out);
                      },
                      .clock = &clock_});
  deps_.checker = &engine;
  server_.Script(Addr("198.51.100.50"), {quorvel::testing::NtpAnswer{}});
  server_.Script(Addr("198.51.100.52"), {quorvel::testing::NtpAnswer::Silent()});
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  *batch.add_servers() = MakeServer("198.51.100.50", "answers");
  *batch.add_servers() = MakeServer("198.51.100.51", "no-descriptor");
  *batch.add_servers() = MakeServer("198.51.100.52", "times-out");
  service_.QueueBatch(std::move(batch));
  std::thread stepper([&] {
    // Both servers queried: then the silent one times out.
    if (server_.WaitForQueries(2)) clock_.Advance(ntp::kQueryTimeout);
  });
  auto count = RunBatch();
  stepper.join();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 2);
  std::map<std::string, v2::ServerStatus> by_ticket;
  const auto submits = service_.Submits();
  for (const auto& s : submits.at(0).list()) by_ticket[s.ticket()] = s;
  EXPECT_EQ(by_ticket.count("no-descriptor"), 0u);
  ASSERT_EQ(by_ticket.count("answers"), 1u);
  EXPECT_FALSE(by_ticket["answers"].no_response());
  ASSERT_EQ(by_ticket.count("times-out"), 1u);
  EXPECT_TRUE(by_ticket["times-out"].no_response());
  EXPECT_EQ(by_ticket["times-out"].error(), "network: i/o timeout");
}

// A stopping agent does not sit out the remaining samples: the batch's
// context ends every check's pause and query at once. The server whose
// only query the stop cut short was not measured and is left out; the one
// that answered before the stop is submitted with its sample.
TEST_F(LoopbackBatchTest, CancelledBatchEndsItsChecksAtOnce) {
  config_.SetConfigFromApi(MakeConfig(3));
  server_.Script(Addr("198.51.100.10"), {quorvel::testing::NtpAnswer{}});
  server_.Script(Addr("198.51.100.28"), {quorvel::testing::NtpAnswer::Silent()});
  v2::GetServersResponse batch;
  batch.set_batch_id(kBatchId);
  *batch.add_servers() = MakeServer("198.51.100.10", "a");
  *batch.add_servers() = MakeServer("198.51.100.28", "b");
  service_.QueueBatch(std::move(batch));
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread stopper([&] {
    // The answered check pauses after its first sample.
    if (quorvel::testing::Eventually([&] { return engine_.PausesBegun() == 1; })) cancel();
  });
  auto count = doMonitorBatch(ctx, "active", Addr("198.51.100.1"), service_, config_, false, deps_);
  stopper.join();
  // Both checks ended without the clock moving (the silent server's query
  // would otherwise take 3 s, and the pause would never end).
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(engine_.PausesBegun(), 1u);
  EXPECT_EQ(server_.Queries(Addr("198.51.100.10")), 1u);
  const auto submits = service_.Submits();
  ASSERT_EQ(submits.at(0).list_size(), 1);
  EXPECT_EQ(submits[0].list(0).ticket(), "a");
  EXPECT_EQ(submits[0].list(0).error(), "");
  EXPECT_FALSE(submits[0].list(0).no_response());
}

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
  void SetMQTTConfigFromApi(const v2::MQTTConfig& m) override { inner_.SetMQTTConfigFromApi(m); }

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
