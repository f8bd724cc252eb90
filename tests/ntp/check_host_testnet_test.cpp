// CheckHost against real servers: chronyd in the test namespace and every
// behaviour of the fault responder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "messages/ip.h"
#include "ntp/check_host.h"
#include "ntp/check_run.h"
#include "ntp/engine.h"
#include "support/eventually.h"
#include "support/testnet.h"

namespace quorvel::ntp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::string_literals;
namespace tn = quorvel::testing;

IPAddress Addr(const char* text) { return IPAddress::Parse(text).value(); }

// With a single sample there is no pause between samples, so checks made with this configuration
// finish without a clock being stepped. A default Config, with Samples left at 0, takes three.
checkconfig::Config OneSample() {
  checkconfig::Config cfg;
  cfg.Samples = 1;
  return cfg;
}

// A single NTP sample's offset is off from the true one by at most half its
// round trip (the server's stamps lie somewhere inside it), plus a little
// for the clock readings themselves. A loaded machine lengthens the round
// trip and so, rightly, the bound.
nanoseconds OffsetBound(nanoseconds rtt) { return rtt / 2 + std::chrono::microseconds(50); }

TEST(CheckHostTestnetTest, ChronydIsAcceptedWithSmallOffset) {
  QUORVEL_REQUIRE_TESTNET();
  for (const char* server : {tn::kChronyV4, tn::kChronyV6}) {
    checkconfig::Config cfg = OneSample();
    // The local address has to be of the server's own family, so the IPv6 server is paired with
    // the IPv6 host side and the IPv4 server with the IPv4 one.
    cfg.IP = Addr(IPAddress::Parse(server)->Is6() ? tn::kHostSideV6 : tn::kHostSideV4);
    CheckResult r = CheckHost(Context::Background(), Addr(server), cfg);
    ASSERT_TRUE(r.error.ok()) << server << ": " << r.error.message();
    ASSERT_NE(r.status, nullptr);
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.status->stratum(), tn::kChronyStratum);
    EXPECT_EQ(r.status->leap(), 0);
    EXPECT_FALSE(r.status->no_response());
    EXPECT_EQ(messages::bytesToIP(r.status->ip_bytes()), Addr(server));
    const nanoseconds rtt = messages::FromProtoDuration(r.status->rtt());
    // These limits also keep the offset check below meaningful. A round trip of 400 microseconds
    // allows an offset of 250, while one just under a second would already allow about half a
    // second.
    EXPECT_GT(rtt, nanoseconds(0));
    EXPECT_LT(rtt, std::chrono::seconds(1));
    // The server shares our clock: the offset is zero within the bound
    // that the round trip puts on any single measurement.
    EXPECT_LE(std::chrono::abs(messages::FromProtoDuration(r.status->offset())), OffsetBound(rtt)) << server;
    // The absolute difference catches a time stamp in the future as well as a stale one. Five
    // seconds leaves room for a slow machine and still catches a wrong epoch or unit.
    EXPECT_LT(std::chrono::abs(messages::FromProtoTimestamp(r.status->ts()) - std::chrono::system_clock::now()),
              std::chrono::seconds(5));
  }
}

TEST(CheckHostTestnetTest, SeveralRealSamplesWithoutSleeping) {
  QUORVEL_REQUIRE_TESTNET();
  // Declared before the engine, which gets a pointer to it through the options, so the clock is
  // destroyed after the engine.
  FakeClock clock;
  EngineOptions options;
  options.clock = &clock;
  Engine engine(options);
  checkconfig::Config cfg;  // Samples 0: three
  CheckResult r;
  // CheckHost blocks in each pause until the fake clock moves, so it runs on a thread of its own
  // while this one does the stepping. It writes r by reference, so r must not be read before the
  // join.
  std::thread check([&] { r = CheckHost(Context::Background(), Addr(tn::kChronyV4b), cfg, {}, engine); });
  // Three samples have two pauses between them. PausesBegun is compared as a running total, 1 and
  // then 2; advancing before a pause has begun would spend the step early and leave that pause
  // waiting.
  for (size_t pause = 1; pause <= 2; ++pause) {
    // Stepped once it has begun, and only then.
    if (testing::Eventually([&] { return engine.PausesBegun() >= pause; })) clock.Advance(kSampleSpacing);
  }
  check.join();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.status->stratum(), tn::kChronyStratum);
}

// In these cases an answer did arrive and was turned down. The verdict is in r.error alone: the
// status still carries the measured figures, its own error text stays empty and no_response stays
// false.
TEST(CheckHostTestnetTest, ResponderAnswersThatAreJudgedAtOnce) {
  QUORVEL_REQUIRE_TESTNET();
  struct Case {
    const char* server;
    std::string error;
    int stratum;
    bool has_offset;
  };
  // The reference ID appears in hex without leading zeros and then as its four raw bytes, so
  // 0x494e4954 ends in INIT. The s suffix is needed for the row with NUL bytes: built from a plain
  // literal, the expected string would stop at the first one.
  const std::vector<Case> cases = {
      {tn::kRateV4, "RATE", 0, false},
      {tn::kRateV6, "RATE", 0, false},
      {tn::kDenyV4, "DENY", 0, true},
      {tn::kStratum0BinaryRefIdV4, "bad stratum 0 (referenceID: 0x1020304, \x01\x02\x03\x04)"s, 0, true},
      {tn::kStratum16InitV4, "bad stratum 16 (referenceID: 0x494e4954, INIT)", 16, true},
      {tn::kStratum16ZeroV4, "bad stratum 16 (referenceID: 0x0, \0\0\0\0)"s, 16, true},
      {tn::kStratum7V4, "bad stratum 7", 7, true},
  };
  for (const Case& c : cases) {
    CheckResult r = CheckHost(Context::Background(), Addr(c.server), OneSample());
    EXPECT_EQ(r.error.message(), c.error) << c.server;
    ASSERT_NE(r.status, nullptr) << c.server;
    ASSERT_TRUE(r.response.has_value()) << c.server;
    EXPECT_EQ(r.status->stratum(), c.stratum) << c.server;
    // Presence is checked rather than value, because an offset left out and an offset of zero
    // would read the same through the getter. Only the two RATE rows expect it to be missing.
    EXPECT_EQ(r.status->has_offset(), c.has_offset) << c.server;
    EXPECT_TRUE(r.status->has_rtt()) << c.server;
    EXPECT_TRUE(r.status->has_ts()) << c.server;
    EXPECT_FALSE(r.status->no_response()) << c.server;
    EXPECT_EQ(r.status->error(), "") << c.server;
  }
}

TEST(CheckHostTestnetTest, SaneButUnusualAnswersAreAccepted) {
  QUORVEL_REQUIRE_TESTNET();
  CheckResult leap = CheckHost(Context::Background(), Addr(tn::kLeap3V4), OneSample());
  ASSERT_TRUE(leap.error.ok()) << leap.error.message();
  EXPECT_EQ(leap.status->leap(), 3);

  for (const char* server : {tn::kOffsetV4, tn::kOffsetV6}) {
    CheckResult shifted = CheckHost(Context::Background(), Addr(server), OneSample());
    ASSERT_TRUE(shifted.error.ok()) << shifted.error.message();
    const nanoseconds rtt = messages::FromProtoDuration(shifted.status->rtt());
    // The known shift is subtracted first, so what remains is the ordinary measuring error and has
    // to fit the same bound as an unshifted server. The sign counts too: a shift applied the wrong
    // way round would leave twice kFaultOffsetMs.
    EXPECT_LE(std::chrono::abs(messages::FromProtoDuration(shifted.status->offset()) - milliseconds(tn::kFaultOffsetMs)),
              OffsetBound(rtt))
        << server << " rtt " << rtt.count() << " ns";
  }

  CheckResult duplicate = CheckHost(Context::Background(), Addr(tn::kDuplicateV4), OneSample());
  ASSERT_TRUE(duplicate.error.ok()) << duplicate.error.message();
  EXPECT_EQ(duplicate.status->stratum(), 2);
}

// Every failed query becomes a no-response sample with the query's error.
// Those that wait for the whole 3-second time-out run side by side.
TEST(CheckHostTestnetTest, FailedQueriesAreNoResponseSamples) {
  QUORVEL_REQUIRE_TESTNET();
  struct Case {
    const char* server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tn::kSilentV4, "network: i/o timeout"},
      {tn::kSilentV6, "network: i/o timeout"},
      {tn::kOtherSourceV4, "network: i/o timeout"},
      {tn::kShortPacketV4, "invalid response: 20 bytes, shorter than an NTP header"},
      {tn::kGarbageV4, "server response didn't match request"},
      {tn::kWrongModeV4, "invalid mode in response"},
      {tn::kBadOriginV4, "server response didn't match request"},
      {tn::kZeroTransmitV4, "invalid transmit time in response"},
      {tn::kBackwardsV4, "server clock ticked backwards"},
  };
  // Sized before any worker starts, so each thread writes to an element of its own and the vector
  // never reallocates under them. That is why no lock is needed.
  std::vector<CheckResult> results(cases.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value because the loop changes i while the thread may still be
    // starting. The three rows that time out overlap here, taking about 3 seconds together instead
    // of 9.
    workers.emplace_back([&, i] { results[i] = CheckHost(Context::Background(), Addr(cases[i].server), OneSample()); });
  }
  // Results are read only after every worker has ended; the checks below rely on that.
  for (auto& w : workers) w.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    const CheckResult& r = results[i];
    EXPECT_EQ(r.error.message(), cases[i].error) << cases[i].server;
    EXPECT_FALSE(r.response.has_value()) << cases[i].server;
    ASSERT_NE(r.status, nullptr) << cases[i].server;
    EXPECT_TRUE(r.status->no_response()) << cases[i].server;
    EXPECT_EQ(r.status->error(), cases[i].error) << cases[i].server;
    // A failed query leaves these fields unset instead of zero, so it can't be taken for a perfect
    // measurement with no offset and no delay.
    EXPECT_FALSE(r.status->has_ts());
    EXPECT_FALSE(r.status->has_offset());
    EXPECT_FALSE(r.status->has_rtt());
  }
  // Index 0 ties this to the first row of the table, which must remain a time-out. The cause is
  // the inner error, without the "network: " prefix seen in the full message.
  const Error timeout = results[0].error.cause();
  EXPECT_EQ(timeout.message(), "i/o timeout");
}

}  // namespace
}  // namespace quorvel::ntp
