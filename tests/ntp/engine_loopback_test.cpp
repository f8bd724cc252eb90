// The measurement engine as production runs it (sockets, the packet codec,
// CheckRun, its timer queue), against a scripted NTP server on loopback and
// on a FakeClock: what an answer becomes, time-outs and pauses stepped by
// the clock, kiss codes, stray datagrams, unreachable servers and a machine
// out of descriptors. Needs no test network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/logger.h"
#include "messages/ip.h"
#include "ntp/check_host.h"
#include "ntp/check_run.h"
#include "ntp/engine.h"
#include "ntp/query_socket.h"
#include "support/capture_handler.h"
#include "support/eventually.h"
#include "support/ntp_server.h"

namespace quorvel::ntp {
namespace {

using quorvel::testing::Eventually;
using quorvel::testing::NtpAnswer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;

IPAddress Addr(const char* text) { return IPAddress::Parse(text).value(); }

checkconfig::Config Samples(int n) {
  checkconfig::Config cfg;
  cfg.Samples = n;
  cfg.IP = Addr("198.51.100.1");
  return cfg;
}

// A single sample's offset lies within half its round trip of the truth.
nanoseconds OffsetBound(nanoseconds rtt) { return rtt / 2 + std::chrono::microseconds(50); }

class EngineLoopbackTest : public ::testing::Test {
 protected:
  EngineLoopbackTest() : engine_(Options()) {}
  EngineOptions Options() {
    EngineOptions options;
    options.opener = server_.Opener();
    options.clock = &clock_;
    return options;
  }

  // Starts a check; Result() waits for it.
  void Start(const char* ip, checkconfig::Config cfg, Context ctx = Context::Background()) {
    cfg_ = std::make_shared<checkconfig::Config>(std::move(cfg));
    CheckRequest request;
    request.ctx = std::move(ctx);
    request.ip = Addr(ip);
    request.cfg = cfg_;
    engine_.Start(std::move(request), [this](CheckResult r) {
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  bool Finished() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  CheckResult Result() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return result_.has_value(); }));
    CheckResult r = result_ ? std::move(*result_) : CheckResult{};
    result_.reset();
    return r;
  }
  // Waits until the check begins its `n`-th pause between samples (from 1),
  // then steps past it.
  void StepPause(size_t n) {
    ASSERT_TRUE(Eventually([&] { return engine_.PausesBegun() >= n; }));
    clock_.Advance(kSampleSpacing);
  }

  quorvel::testing::ScriptedNtpServer server_;
  FakeClock clock_;
  Engine engine_;
  std::shared_ptr<checkconfig::Config> cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<CheckResult> result_;
};

// What the server's answer says becomes the status: the sign and size of
// its clock's offset, its stratum and leap, the time of the answer on the
// engine's clock.
TEST_F(EngineLoopbackTest, AnAnswerBecomesTheStatus) {
  for (auto offset : {milliseconds(50), milliseconds(-50)}) {
    SCOPED_TRACE(offset.count());
    NtpAnswer answer;
    answer.offset = offset;
    answer.stratum = 3;
    answer.leap = 1;
    server_.Script(Addr("198.51.100.10"), {answer});
    Start("198.51.100.10", Samples(1));
    CheckResult r = Result();
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    ASSERT_NE(r.status, nullptr);
    ASSERT_TRUE(r.response.has_value());
    EXPECT_FALSE(r.status->no_response());
    EXPECT_EQ(r.status->stratum(), 3);
    EXPECT_EQ(r.status->leap(), 1);
    EXPECT_EQ(messages::bytesToIP(r.status->ip_bytes()), Addr("198.51.100.10"));
    const nanoseconds rtt = messages::FromProtoDuration(r.status->rtt());
    EXPECT_GT(rtt, nanoseconds(0));
    EXPECT_LE(std::chrono::abs(messages::FromProtoDuration(r.status->offset()) - offset), OffsetBound(rtt));
    EXPECT_EQ(messages::FromProtoTimestamp(r.status->ts()), clock_.WallNow());
  }
  // The monitor's own address is where the queries were to leave from.
  EXPECT_EQ(server_.LocalAddresses().front(), "198.51.100.1");
}

// An answer ends its query's time-out: the engine's next wake-up is the
// end of the pause that follows, not the void time-out of an earlier
// sample (3 s after it left, in the middle of the next pause), and a
// finished check leaves no timer behind.
TEST_F(EngineLoopbackTest, AnAnsweredQueryLeavesNoTimeOutToWakeFor) {
  server_.Script(Addr("198.51.100.10"), {NtpAnswer{}});
  const Clock::SteadyTime start = clock_.Now();
  Start("198.51.100.10", Samples(3));
  ASSERT_TRUE(Eventually([&] { return engine_.NextTimer() == start + kSampleSpacing; }));
  StepPause(1);
  ASSERT_TRUE(Eventually([&] { return engine_.PausesBegun() == 2; }));
  EXPECT_TRUE(Eventually([&] { return engine_.NextTimer() == start + 2 * kSampleSpacing; }))
      << (engine_.NextTimer() - start).count();
  StepPause(2);
  ASSERT_TRUE(Result().error.ok());
  EXPECT_EQ(server_.Queries(Addr("198.51.100.10")), 3u);
  EXPECT_TRUE(Eventually([&] { return engine_.NextTimer() == Clock::SteadyTime::max(); }))
      << (engine_.NextTimer() - start).count();
}

// A silent server's query times out when the engine's clock passes the
// query time-out, not before; samples are paused on the same clock.
TEST_F(EngineLoopbackTest, TimeoutsAndPausesRunOnTheEnginesClock) {
  server_.Script(Addr("198.51.100.28"), {NtpAnswer::Silent(), NtpAnswer{}});
  Start("198.51.100.28", Samples(2));
  ASSERT_TRUE(server_.WaitForQueries(1));
  clock_.Advance(kQueryTimeout - milliseconds(1));
  EXPECT_EQ(engine_.PausingChecks(), 0u);
  EXPECT_FALSE(Finished());
  clock_.Advance(milliseconds(1));
  StepPause(1);
  CheckResult r = Result();
  // The second sample answered and wins over the time-out.
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(server_.Queries(Addr("198.51.100.28")), 2u);

  server_.Script(Addr("198.51.100.29"), {NtpAnswer::Silent()});
  Start("198.51.100.29", Samples(1));
  ASSERT_TRUE(server_.WaitForQueries(3));
  clock_.Advance(kQueryTimeout);
  CheckResult silent = Result();
  EXPECT_EQ(silent.error.message(), "network: i/o timeout");
  EXPECT_TRUE(silent.error.Find(ErrorKind::kNetwork));
  ASSERT_NE(silent.status, nullptr);
  EXPECT_TRUE(silent.status->no_response());
  EXPECT_FALSE(silent.response.has_value());
}

// Samples leave a pause apart; none leaves before the clock passes it.
TEST_F(EngineLoopbackTest, SamplesWaitForThePause) {
  server_.Script(Addr("198.51.100.10"), {NtpAnswer{}});
  Start("198.51.100.10", Samples(3));
  ASSERT_TRUE(Eventually([&] { return engine_.PausingChecks() == 1; }));
  clock_.Advance(kSampleSpacing - milliseconds(1));
  EXPECT_EQ(server_.Queries(Addr("198.51.100.10")), 1u);
  clock_.Advance(milliseconds(1));
  StepPause(2);
  ASSERT_TRUE(Result().error.ok());
  EXPECT_EQ(server_.Queries(Addr("198.51.100.10")), 3u);
}

TEST_F(EngineLoopbackTest, KissCodesAndBadStrataEndTheCheck) {
  NtpAnswer stratum16;
  stratum16.stratum = 16;
  stratum16.reference_id = 0x494e4954;
  const struct {
    const char* ip;
    NtpAnswer answer;
    std::string error;
    bool has_offset;
  } cases[] = {
      {"198.51.100.20", NtpAnswer::Kiss("RATE"), "RATE", false},
      {"198.51.100.21", NtpAnswer::Kiss("DENY"), "DENY", true},
      {"198.51.100.23", stratum16, "bad stratum 16 (referenceID: 0x494e4954, INIT)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    server_.Script(Addr(c.ip), {c.answer});
    Start(c.ip, Samples(3));
    CheckResult r = Result();
    EXPECT_EQ(r.error.message(), c.error);
    ASSERT_NE(r.status, nullptr);
    EXPECT_FALSE(r.status->no_response());
    EXPECT_EQ(r.status->has_offset(), c.has_offset);
    EXPECT_EQ(server_.Queries(Addr(c.ip)), 1u) << "no further sample";
  }
}

// A datagram that answers no query of ours is dropped; the real answer
// after it counts, with the warning about the extra packet.
TEST_F(EngineLoopbackTest, AStrayDatagramIsDroppedAndWarnedAbout) {
  quorvel::testing::ContextLogCapture logs;
  NtpAnswer answer;
  answer.stray_first = true;
  server_.Script(Addr("198.51.100.31"), {answer});
  Start("198.51.100.31", Samples(1), logs.context());
  CheckResult r = Result();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_THAT(logs.All(), HasSubstr("msg=\"got more than one packet for a response\""));
}

TEST_F(EngineLoopbackTest, AnUnreachableServerDidNotRespond) {
  Start("198.51.100.99", Samples(1));  // no script: unreachable
  CheckResult r = Result();
  EXPECT_EQ(r.error.message(), "network: network is unreachable");
  ASSERT_NE(r.status, nullptr);
  EXPECT_TRUE(r.status->no_response());
}

// A refused address never reaches the socket layer.
TEST_F(EngineLoopbackTest, RefusedAddressesOpenNoSocket) {
  Start("127.0.0.1", Samples(1));
  CheckResult r = Result();
  EXPECT_EQ(r.error.message(), "loopback address");
  EXPECT_EQ(r.status, nullptr);
  EXPECT_TRUE(server_.LocalAddresses().empty());
}

// The context of a check ends its pause at once, without another query.
TEST_F(EngineLoopbackTest, AnEndedContextEndsThePause) {
  server_.Script(Addr("198.51.100.10"), {NtpAnswer{}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Start("198.51.100.10", Samples(3), ctx);
  ASSERT_TRUE(Eventually([&] { return engine_.PausingChecks() == 1; }));
  cancel();
  CheckResult r = Result();
  ASSERT_TRUE(r.error.ok()) << r.error.message();  // the one answer wins
  EXPECT_EQ(server_.Queries(Addr("198.51.100.10")), 1u);
  EXPECT_EQ(engine_.PausingChecks(), 0u);
}

// A step of the wall clock while a query is out drops that sample as our
// own failure, logged once; the next sample, after the step, counts.
TEST_F(EngineLoopbackTest, ASampleSpanningAStepOfTheHostClockIsDropped) {
  quorvel::testing::ContextLogCapture logs;
  NtpAnswer stepped;
  stepped.on_query = [this] { clock_.StepWall(std::chrono::seconds(-90)); };
  server_.Script(Addr("198.51.100.10"), {stepped});
  Start("198.51.100.10", Samples(1), logs.context());
  CheckResult r = Result();
  EXPECT_TRUE(r.error.Is(ErrHostClockStepped())) << r.error.message();
  EXPECT_EQ(r.error.message(), "local: host clock stepped by -1m30s during the query");
  ASSERT_NE(r.status, nullptr);
  EXPECT_FALSE(r.status->no_response());
  EXPECT_FALSE(r.status->has_offset());
  EXPECT_THAT(logs.All(), HasSubstr("level=WARN msg=\"host clock stepped during an NTP query; samples spanning it "
                                    "are dropped\" step=-1m30s host=198.51.100.10"));

  server_.Script(Addr("198.51.100.11"), {stepped, NtpAnswer{}});
  Start("198.51.100.11", Samples(2));
  StepPause(1);
  CheckResult next = Result();
  ASSERT_TRUE(next.error.ok()) << next.error.message();
  EXPECT_TRUE(next.status->has_offset());
}

// CheckHost blocks on any checker; here on this engine.
TEST_F(EngineLoopbackTest, CheckHostWaitsForTheEngine) {
  NtpAnswer answer;
  answer.offset = milliseconds(20);
  server_.Script(Addr("2001:db8:1::10"), {answer});
  CheckResult r = CheckHost(Context::Background(), Addr("2001:db8:1::10"), Samples(1), {}, engine_);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_GT(messages::FromProtoDuration(r.status->offset()), milliseconds(10));
}

}  // namespace
}  // namespace quorvel::ntp
