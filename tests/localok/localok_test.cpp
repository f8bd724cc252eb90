#include "ntp/localok/localok.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/logger.h"
#include "messages/ip.h"
#include "core/clock_step.h"
#include "support/capture_handler.h"
#include "support/scripted_checker.h"
#include "support/testnet.h"

namespace quorvel::ntp {
namespace {

using namespace std::chrono_literals;

// The metric families are registered once per process, on the first
// registry given to NewLocalOK: every test passes this one.
metrics::Registry& TestRegistry() {
  // Created on the first call and kept for the whole process, so the metric families stay
  // registered in it from one test to the next.
  static metrics::Registry registry;
  return registry;
}

// value of `family`{host=host, ip_version=version}, or nullopt when absent.
std::optional<double> SeriesValue(const std::string& family, const std::string& host, const std::string& version) {
  std::vector<metrics::MetricFamily> families;
  // Gather returns an error value, so false means success.
  EXPECT_FALSE(TestRegistry().Gather(&families));
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& s : f.samples) {
      // The labels are compared as an ordered list, so host has to come before ip_version.
      std::vector<std::pair<std::string, std::string>> want = {{"host", host}, {"ip_version", version}};
      if (s.labels == want) return s.value;
    }
  }
  return std::nullopt;
}

IPAddress Addr(const char* text) {
  auto ip = IPAddress::Parse(text);
  EXPECT_TRUE(ip.ok()) << text;
  return *ip;
}

// Builds the configuration from an API response. The address family of monitor_ip decides which
// protocol the checker uses, and so which addresses of a base-check host count.
std::shared_ptr<checkconfig::Configger> MakeConfig(const char* monitor_ip, std::vector<std::string> base_checks,
                                                   int samples = 1) {
  monitor::v2::GetConfigResponse r;
  r.set_samples(samples);
  r.set_ip_bytes(Addr(monitor_ip).Bytes());
  for (auto& b : base_checks) r.add_base_checks(std::move(b));
  auto c = std::make_shared<checkconfig::Configger>();
  c->SetConfigFromApi(r);
  return c;
}

// Answers for each server address: an offset and leap indicator, or an error.
struct FakeServer {
  // An error takes precedence: when it is set, offset and leap are not reported.
  std::chrono::nanoseconds offset{0};
  int leap = 0;
  Error error;
};

class FakeNetwork {
 public:
  FakeNetwork() { checker_.Default(quorvel::testing::ScriptedCheck::Failure(Error::New("query to unexpected server"))); }
  void Server(const char* ip, FakeServer s) {
    checker_.Script(Addr(ip), s.error ? quorvel::testing::ScriptedCheck::Failure(s.error)
                                      : quorvel::testing::ScriptedCheck::Answer(s.offset, s.leap));
  }
  void Name(const std::string& host, std::vector<const char*> ips) {
    std::vector<IPAddress> list;
    for (auto* ip : ips) list.push_back(Addr(ip));
    names_[host] = list;
  }
  int Queries() const { return static_cast<int>(checker_.Calls().size()); }

  LocalOKDeps Deps(Clock* clock) {
    LocalOKDeps deps;
    deps.clock = clock;
    deps.checker = &checker_;
    deps.resolve = [this](const Context&, const std::string& host) -> Result<std::vector<IPAddress>> {
      auto it = names_.find(host);
      if (it == names_.end()) return Error::New("lookup " + host + ": no such host");
      return it->second;
    };
    return deps;
  }
  // Every check carries the host's name on its span.
  void ExpectNamedSpans() const {
    for (const auto& call : checker_.Calls()) {
      ASSERT_EQ(call.span_attributes.size(), 1u);
      EXPECT_EQ(call.span_attributes.at(0).key, "name");
    }
  }

 private:
  std::map<std::string, std::vector<IPAddress>> names_;
  quorvel::testing::ScriptedChecker checker_;
};

// Runs a check, stepping the clock through the spacing of the hosts'
// starts whenever the check waits on it.
bool CheckStepping(LocalOK& checker, FakeClock& clock, const Context& ctx = Context::Background()) {
  std::atomic<bool> done{false};
  bool verdict = false;
  // The n-th wait is stepped once it has begun, and only then. Counted
  // before the check starts, which may begin its first wait at once.
  size_t n = clock.SleepHistory().size() + 1;
  std::thread run([&] {
    verdict = checker.Check(ctx);
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) {
    if (clock.WaitForSleepCalls(n, std::chrono::milliseconds(5))) {
      clock.Advance(LocalOK::kStartSpacing);
      ++n;
    }
  }
  // A check still waiting after the bound is let go, so that the test fails
  // on its expectations instead of hanging in the join.
  for (int i = 0; i < 100 && !done; ++i) clock.Advance(std::chrono::hours(1));
  run.join();
  return verdict;
}

// What the checks log, as standard error would show it.
struct LogCapture : quorvel::testing::ContextLogCapture {
  LogCapture() : ContextLogCapture(quorvel::testing::ProcessLevel) {}
};

TEST(NewLocalOKTest, NullWithoutConfigurationOrIP) {
  checkconfig::Configger empty;
  EXPECT_EQ(NewLocalOK(empty, TestRegistry()), nullptr);

  // A configuration always has an IP from the API ("::" when empty), so an
  // absent IP can only come from a hand-made snapshot.
  class NoIP : public checkconfig::ConfigGetter {
   public:
    std::shared_ptr<const checkconfig::Config> GetConfig() const override {
      return std::make_shared<checkconfig::Config>();
    }
    std::shared_ptr<const checkconfig::MQTTConfig> GetMQTTConfig() const override { return nullptr; }
  } no_ip;
  // No address means no protocol to check with, so no checker is created.
  EXPECT_EQ(NewLocalOK(no_ip, TestRegistry()), nullptr);
}

// n hosts of which `failing` fail: the verdict is strictly more than half
// passing, threshold n - (n+2)/2.
TEST(LocalOKTest, ThresholdTable) {
  struct Case {
    int hosts;
    int failing;
    bool want;
  } cases[] = {{1, 0, true},  {1, 1, false}, {2, 1, false}, {3, 1, true},  {3, 2, false},
               {4, 1, true},  {4, 2, false}, {5, 2, true},  {5, 3, false}, {6, 2, true},
               {6, 3, false}, {8, 3, true},  {8, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hosts) + " hosts, " + std::to_string(c.failing) + " failing");
    FakeNetwork net;
    std::vector<std::string> checks;
    for (int i = 0; i < c.hosts; ++i) {
      std::string ip = "198.51.100." + std::to_string(100 + i);
      checks.push_back(ip);
      net.Name(ip, {ip.c_str()});
      FakeServer s;
      if (i < c.failing) s.offset = i % 2 == 0 ? 50ms : -11ms;
      net.Server(ip.c_str(), s);
    }
    FakeClock clock;
    auto cfg = MakeConfig("198.51.100.1", checks);
    auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
    ASSERT_NE(checker, nullptr);
    LogCapture logs;
    EXPECT_EQ(CheckStepping(*checker, clock, logs.context()), c.want);
    EXPECT_EQ(net.Queries(), c.hosts);
    net.ExpectNamedSpans();
    // The hosts' checks start 20 ms apart on the clock.
    EXPECT_EQ(clock.SleepHistory(), std::vector<Clock::Duration>(c.hosts - 1, LocalOK::kStartSpacing));
    const int threshold = c.hosts - (c.hosts + 2) / 2;
    EXPECT_NE(logs.All().find("msg=local-check failures=" + std::to_string(c.failing) +
                               " threshold=" + std::to_string(threshold) + " hosts=" + std::to_string(c.hosts)),
              std::string::npos)
        << logs.All();
  }
}

TEST(LocalOKTest, OffsetLimitIsInclusiveAndLeapThreeFails) {
  FakeNetwork net;
  net.Name("exact", {"198.51.100.101"});
  net.Name("over", {"198.51.100.102"});
  net.Name("unsynced", {"198.51.100.103"});
  net.Name("negative", {"198.51.100.104"});
  net.Server("198.51.100.101", {10ms, 0, {}});
  net.Server("198.51.100.102", {10ms + 1ns, 0, {}});
  net.Server("198.51.100.103", {1ms, 3, {}});
  net.Server("198.51.100.104", {-12500us, 0, {}});
  FakeClock clock;
  auto cfg = MakeConfig("198.51.100.1", {"exact", "over", "unsynced", "negative"});
  auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
  LogCapture logs;
  EXPECT_FALSE(CheckStepping(*checker, clock, logs.context()));  // 1 of 4 pass
  const std::string& text = logs.All();
  EXPECT_NE(text.find("msg=\"local-check failure\" server=over ip=198.51.100.102 "
                      "err=\"offset too large: 10.000001ms\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("server=unsynced ip=198.51.100.103 err=NotInSync"), std::string::npos) << text;
  EXPECT_NE(text.find("server=negative ip=198.51.100.104 err=\"offset too large: -12.5ms\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("server=exact"), std::string::npos) << text;
  EXPECT_EQ(SeriesValue("local_check_up", "exact", "v4"), 1.0);
  EXPECT_EQ(SeriesValue("local_check_up", "over", "v4"), 0.0);
  EXPECT_EQ(SeriesValue("local_check_time", "over", "v4"),
            static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                    clock.WallNow().time_since_epoch())
                                    .count()));
}

TEST(LocalOKTest, VerdictIsCachedForThreeMinutes) {
  FakeNetwork net;
  net.Name("cached-a", {"198.51.100.101"});
  net.Server("198.51.100.101", {});
  FakeClock clock;
  auto cfg = MakeConfig("198.51.100.1", {"cached-a"});
  auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
  EXPECT_EQ(checker->NextCheckIn(), 0ns) << "no check yet";

  EXPECT_TRUE(CheckStepping(*checker, clock));
  EXPECT_EQ(net.Queries(), 1);
  EXPECT_EQ(checker->NextCheckIn(), 3min);
  clock.Advance(3min - 1ns);
  EXPECT_TRUE(CheckStepping(*checker, clock));
  EXPECT_EQ(net.Queries(), 1) << "cached within 3 minutes";
  EXPECT_EQ(checker->NextCheckIn(), 1ns);

  clock.Advance(1ns);
  EXPECT_EQ(checker->NextCheckIn(), 0ns);
  // Now the server goes bad: a new run sees it.
  net.Server("198.51.100.101", {20ms, 0, {}});
  EXPECT_FALSE(CheckStepping(*checker, clock));
  EXPECT_EQ(net.Queries(), 2);
  EXPECT_EQ(checker->NextCheckIn(), 3min);
}

// A step of the wall clock voids the cached verdict, passing or failing:
// the next Check measures again; a step within the tolerance does not.
TEST(LocalOKTest, AStepOfTheClockDropsTheCachedVerdict) {
  for (bool passing : {true, false}) {
    SCOPED_TRACE(passing ? "passing verdict" : "failing verdict");
    FakeNetwork net;
    net.Name("stepped-a", {"198.51.100.101"});
    net.Server("198.51.100.101", {passing ? 1ms : 20ms, 0, {}});
    FakeClock clock;
    auto cfg = MakeConfig("198.51.100.1", {"stepped-a"});
    auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
    LogCapture logs;
    EXPECT_EQ(CheckStepping(*checker, clock, logs.context()), passing);
    clock.Advance(1min);
    clock.StepWall(kClockStepTolerance);
    EXPECT_EQ(CheckStepping(*checker, clock, logs.context()), passing);
    EXPECT_EQ(net.Queries(), 1) << "within the tolerance the verdict stands";

    clock.StepWall(-4s);
    EXPECT_EQ(checker->NextCheckIn(), 0ns);
    // The two steps add up (-4s + 1ms); the server is now judged against
    // the stepped clock.
    net.Server("198.51.100.101", {passing ? 20ms : 1ms, 0, {}});
    EXPECT_EQ(CheckStepping(*checker, clock, logs.context()), !passing);
    EXPECT_EQ(net.Queries(), 2);
    EXPECT_EQ(CheckStepping(*checker, clock, logs.context()), !passing);
    EXPECT_EQ(net.Queries(), 2) << "the fresh verdict is cached";
    EXPECT_EQ(checker->NextCheckIn(), 3min);
    const std::string warning =
        "level=WARN msg=\"host clock stepped since the local clock check; checking again\" step=-3.999s "
        "ip_version=v4";
    const std::string& text = logs.All();
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "logged once";
  }
}

// A step while the hosts are being checked leaves some judged against the
// clock before it and some after: no verdict, and the next Check runs anew.
TEST(LocalOKTest, AStepDuringTheCheckGivesNoVerdict) {
  FakeNetwork net;
  net.Name("during-a", {"198.51.100.101"});
  net.Name("during-b", {"198.51.100.102"});
  net.Server("198.51.100.101", {});
  net.Server("198.51.100.102", {});
  FakeClock clock;
  LocalOKDeps deps = net.Deps(&clock);
  std::atomic<bool> step_once{true};
  deps.resolve = [&, resolve = deps.resolve](const Context& ctx, const std::string& host) {
    if (host == "during-b" && step_once.exchange(false)) clock.StepWall(2s);
    return resolve(ctx, host);
  };
  auto cfg = MakeConfig("198.51.100.1", {"during-a", "during-b"});
  auto checker = NewLocalOK(*cfg, TestRegistry(), std::move(deps));
  LogCapture logs;
  EXPECT_FALSE(CheckStepping(*checker, clock, logs.context()));
  EXPECT_EQ(checker->NextCheckIn(), 0ns);
  EXPECT_NE(logs.All().find("level=WARN msg=\"host clock stepped during the local clock check; no verdict\" "
                             "step=2s ip_version=v4"),
            std::string::npos)
      << logs.All();
  EXPECT_TRUE(CheckStepping(*checker, clock, logs.context()));
  EXPECT_EQ(net.Queries(), 4);
}

TEST(LocalOKTest, NoBaseChecksIsFalseWithoutQueriesAndCached) {
  FakeNetwork net;
  FakeClock clock;
  auto cfg = MakeConfig("198.51.100.1", {});
  auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
  LogCapture logs;
  EXPECT_FALSE(CheckStepping(*checker, clock, logs.context()));
  EXPECT_NE(logs.All().find("level=WARN msg=\"did not get NTP BaseChecks from API; no localok configuration "
                             "available\""),
            std::string::npos)
      << logs.All();
  EXPECT_FALSE(CheckStepping(*checker, clock, logs.context()));
  EXPECT_EQ(net.Queries(), 0);
  EXPECT_GT(checker->NextCheckIn(), 0ns);
}

TEST(LocalOKTest, UnresolvableAndWrongFamilyHostsAreLeftOut) {
  FakeNetwork net;
  net.Name("good-1", {"2001:db8:1::101", "198.51.100.101"});  // first v4 address is used
  net.Name("v6-only", {"2001:db8:1::102"});
  net.Name("mapped", {"::ffff:198.51.100.103"});  // counts as IPv4
  net.Server("198.51.100.101", {});
  net.Server("198.51.100.103", {});
  FakeClock clock;
  auto cfg = MakeConfig("198.51.100.1", {"good-1", "nowhere.invalid", "v6-only", "mapped"});
  auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
  LogCapture logs;
  EXPECT_TRUE(CheckStepping(*checker, clock, logs.context()));
  EXPECT_EQ(net.Queries(), 2);
  const std::string& text = logs.All();
  EXPECT_NE(text.find("level=WARN msg=\"dns lookup failed\" host=nowhere.invalid "
                      "err=\"lookup nowhere.invalid: no such host\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("v6-only"), std::string::npos) << "skipped silently: " << text;
  EXPECT_NE(text.find("failures=0 threshold=0 hosts=2"), std::string::npos) << text;
  EXPECT_EQ(SeriesValue("local_check_up", "mapped", "v4"), 1.0);
}

TEST(LocalOKTest, AllHostsUnresolvableIsFalse) {
  FakeNetwork net;
  FakeClock clock;
  auto cfg = MakeConfig("2001:db8:1::1", {"a.invalid", "b.invalid"});
  auto checker = NewLocalOK(*cfg, TestRegistry(), net.Deps(&clock));
  EXPECT_FALSE(CheckStepping(*checker, clock));
  EXPECT_EQ(net.Queries(), 0);
}

// A changed base-check list means a new checker (the configuration snapshot
// is fixed per checker); its first run must delete the dropped host's
// series, and only for its own protocol.
TEST(LocalOKTest, SeriesOfDroppedHostsAreDeleted) {
  FakeNetwork net;
  net.Name("keep", {"198.51.100.101", "2001:db8:1::101"});
  net.Name("drop", {"198.51.100.102", "2001:db8:1::102"});
  for (const char* ip : {"198.51.100.101", "198.51.100.102", "198.51.100.103", "2001:db8:1::101",
                         "2001:db8:1::102", "2001:db8:1::103"}) {
    net.Server(ip, {});
  }
  net.Name("gone-v4", {"198.51.100.103", "2001:db8:1::103"});
  FakeClock clock;
  auto v4_before = NewLocalOK(*MakeConfig("198.51.100.1", {"keep", "drop", "gone-v4"}), TestRegistry(),
                              net.Deps(&clock));
  auto v6 = NewLocalOK(*MakeConfig("2001:db8:1::1", {"keep", "drop"}), TestRegistry(), net.Deps(&clock));
  ASSERT_TRUE(CheckStepping(*v4_before, clock));
  ASSERT_TRUE(CheckStepping(*v6, clock));
  for (const char* host : {"keep", "drop", "gone-v4"}) {
    EXPECT_EQ(SeriesValue("local_check_up", host, "v4"), 1.0) << host;
  }
  EXPECT_EQ(SeriesValue("local_check_up", "drop", "v6"), 1.0);

  net.Name("gone-v4", {"2001:db8:1::103"});
  auto v4_after = NewLocalOK(*MakeConfig("198.51.100.1", {"keep", "gone-v4"}), TestRegistry(), net.Deps(&clock));
  EXPECT_TRUE(CheckStepping(*v4_after, clock));
  EXPECT_EQ(SeriesValue("local_check_up", "keep", "v4"), 1.0);
  EXPECT_EQ(SeriesValue("local_check_up", "drop", "v4"), std::nullopt);
  EXPECT_EQ(SeriesValue("local_check_time", "drop", "v4"), std::nullopt);
  EXPECT_EQ(SeriesValue("local_check_up", "gone-v4", "v4"), std::nullopt);
  EXPECT_EQ(SeriesValue("local_check_up", "drop", "v6"), 1.0) << "the IPv6 series are not the IPv4 run's";
}

// Cached reads and runs from several threads at once (run under TSan too).
TEST(LocalOKTest, ConcurrentCheckAndNextCheckIn) {
  FakeNetwork net;
  net.Name("conc", {"198.51.100.101"});
  net.Server("198.51.100.101", {});
  FakeClock clock;
  auto checker = NewLocalOK(*MakeConfig("198.51.100.1", {"conc"}), TestRegistry(), net.Deps(&clock));
  std::vector<std::thread> threads;
  std::atomic<int> falses{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The server is good throughout, so a false here could only come from a verdict read
        // before it was complete.
        if (!checker->Check(Context::Background())) falses.fetch_add(1);
        (void)checker->NextCheckIn();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(falses.load(), 0);
  // Callers that found no verdict at the same moment each ran a check, one
  // after the other; afterwards every call was served from the cache.
  EXPECT_GE(net.Queries(), 1);
  // The clock never advances, so nothing expires: each of the four threads can find the cache
  // empty on its first call at most.
  EXPECT_LE(net.Queries(), 4);
}

// Against the real servers of the test network: chronyd (offset ~0) and the
// responders whose clock is 50 ms ahead.
class LocalOKTestnet : public ::testing::Test {
 protected:
  void SetUp() override { QUORVEL_REQUIRE_TESTNET(); }

  bool RunWith(const char* monitor_ip, std::vector<std::string> base_checks,
               const Context& ctx = Context::Background()) {
    auto cfg = MakeConfig(monitor_ip, std::move(base_checks), 1);
    auto checker = NewLocalOK(*cfg, TestRegistry());
    EXPECT_NE(checker, nullptr);
    return checker->Check(ctx);
  }
};

using quorvel::testing::kChronyV4b;
using quorvel::testing::kChronyV4c;
using quorvel::testing::kChronyV4d;
using quorvel::testing::kChronyV6b;
using quorvel::testing::kChronyV6c;
using quorvel::testing::kChronyV6d;
using quorvel::testing::kHostSideV4;
using quorvel::testing::kHostSideV6;
using quorvel::testing::kLocalBadV4;
using quorvel::testing::kLocalBadV4b;
using quorvel::testing::kLocalBadV4c;

TEST_F(LocalOKTestnet, ChronydBaseChecksPass) {
  LogCapture logs;
  EXPECT_TRUE(RunWith(kHostSideV4, {kChronyV4b, kChronyV4c, kChronyV4d}, logs.context())) << logs.All();
  EXPECT_EQ(SeriesValue("local_check_up", kChronyV4b, "v4"), 1.0);
  EXPECT_TRUE(RunWith(kHostSideV6, {kChronyV6b, kChronyV6c, kChronyV6d}, logs.context())) << logs.All();
  EXPECT_EQ(SeriesValue("local_check_up", kChronyV6d, "v6"), 1.0);
}

TEST_F(LocalOKTestnet, ServersFiftyMillisecondsAheadFail) {
  LogCapture logs;
  EXPECT_FALSE(RunWith(kHostSideV4, {kLocalBadV4, kLocalBadV4b, kLocalBadV4c}, logs.context()));
  EXPECT_NE(logs.All().find("err=\"offset too large: "), std::string::npos) << logs.All();
  EXPECT_EQ(SeriesValue("local_check_up", kLocalBadV4, "v4"), 0.0);
}

TEST_F(LocalOKTestnet, MixAtTheThreshold) {
  // 3 of 5 passing is more than half; 2 of 4 is not.
  EXPECT_TRUE(RunWith(kHostSideV4, {kChronyV4b, kLocalBadV4, kChronyV4c, kLocalBadV4b, kChronyV4d}));
  EXPECT_FALSE(RunWith(kHostSideV4, {kChronyV4b, kLocalBadV4, kChronyV4c, kLocalBadV4b}));
}

}  // namespace
}  // namespace quorvel::ntp
