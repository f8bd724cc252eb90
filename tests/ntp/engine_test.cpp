// The measurement engine against the namespaced test network: many checks on
// few sockets, pauses on the check's clock, contexts that end waits, and a
// machine that runs out of descriptors.
#include "ntp/engine.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "messages/ip.h"
#include "ntp/check_run.h"
#include "ntp/query_socket.h"
#include "support/eventually.h"
#include "support/testnet.h"

namespace quorvel::ntp {
namespace {

using ::testing::StartsWith;
namespace tn = quorvel::testing;

IPAddress Addr(const std::string& text) { return IPAddress::Parse(text).value(); }

// Distinct addresses of the prefix that the test chronyd answers for.
IPAddress PrefixAddress(int i) { return Addr("198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)); }

std::shared_ptr<const checkconfig::Config> Samples(int n) {
  auto cfg = std::make_shared<checkconfig::Config>();
  cfg->Samples = n;
  cfg->IP = Addr(tn::kHostSideV4);
  return cfg;
}

// Collects the results of checks started on an engine.
class Results {
 public:
  Engine::DoneFunc Collector() {
    return [this](CheckResult r) {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `n` results are in.
  bool WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
  }
  std::vector<CheckResult>& all() { return results_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CheckResult> results_;
};

Engine::Request RequestFor(const IPAddress& ip, std::shared_ptr<const checkconfig::Config> cfg,
                           Context ctx = Context::Background()) {
  Engine::Request request;
  request.ctx = std::move(ctx);
  request.ip = ip;
  request.cfg = std::move(cfg);
  return request;
}

// Steps `clock` by a pause each time a check of `engine` begins a new one,
// until `done` holds (bounded); a step ends every pause begun before it.
template <typename Done>
void StepPauses(Engine& engine, FakeClock& clock, Done&& done) {
  size_t stepped = 0;
  for (int i = 0; i < 200 && !done(); ++i) {
    if (quorvel::testing::Eventually([&] { return engine.PausesBegun() > stepped || done(); })) {
      stepped = engine.PausesBegun();
      if (!done()) clock.Advance(kSampleSpacing);
    }
  }
}

TEST(EngineTest, ManyChecksShareFewSocketsAndAllSucceed) {
  QUORVEL_REQUIRE_TESTNET();
  constexpr int kChecks = 300;
  EngineOptions options;
  options.socket_limit = 8;
  Engine engine(options);
  Results results;
  for (int i = 0; i < kChecks; ++i) engine.Start(RequestFor(PrefixAddress(i), Samples(1)), results.Collector());
  ASSERT_TRUE(results.WaitFor(kChecks));
  for (const CheckResult& r : results.all()) {
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    ASSERT_NE(r.status, nullptr);
    EXPECT_EQ(r.status->stratum(), tn::kChronyStratum);
    EXPECT_TRUE(r.response->KernelTxTimestamp);
    EXPECT_TRUE(r.response->KernelRxTimestamp);
  }
  EXPECT_LE(engine.PeakSockets(), 8u);
}

// A batch of the size the service hands out at most, all at once on the
// process's kind of engine (sockets sized from the descriptor limit): every
// check is answered, with both kernel stamps, and none takes another's
// answer (each result names its own server). Under ThreadSanitizer a fifth
// of it, which still keeps hundreds of checks in flight on the engine.
TEST(EngineTest, ABatchOfTenThousandChecksAllSucceed) {
  QUORVEL_REQUIRE_TESTNET();
#if defined(__SANITIZE_THREAD__)
  constexpr int kChecks = 2'000;
#else
  constexpr int kChecks = 10'000;
#endif
  Engine engine;
  Results results;
  for (int i = 0; i < kChecks; ++i) engine.Start(RequestFor(PrefixAddress(i), Samples(1)), results.Collector());
  ASSERT_TRUE(results.WaitFor(kChecks, std::chrono::seconds(120)));
  std::set<std::string> servers;
  int failed = 0;
  for (const CheckResult& r : results.all()) {
    if (r.error) {
      // Report a few, not thousands.
      if (++failed <= 5) ADD_FAILURE() << r.error.message();
      continue;
    }
    ASSERT_NE(r.status, nullptr);
    EXPECT_EQ(r.status->stratum(), tn::kChronyStratum);
    EXPECT_TRUE(r.response->KernelTxTimestamp && r.response->KernelRxTimestamp);
    servers.insert(messages::GetIP(*r.status).String());
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(servers.size(), static_cast<size_t>(kChecks));
}

// The process's engines are handed out in turn, one per core up to the
// limit, so consecutive checks of a batch land on different threads.
TEST(EngineTest, TheProcessEnginesTakeChecksInTurn) {
  const size_t engines = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxEngines);
  EXPECT_EQ(ProcessEngines().size(), engines);
  EXPECT_EQ(&ProcessChecker(), static_cast<Checker*>(&ProcessEngines()));
  std::vector<Engine*> handed;
  for (size_t i = 0; i < 2 * engines; ++i) handed.push_back(&ProcessEngines().Next());
  EXPECT_EQ(std::set<Engine*>(handed.begin(), handed.end()).size(), engines);
  for (size_t i = 0; i < engines; ++i) EXPECT_EQ(handed[i], handed[i + engines]);
}

// One socket serves all samples of a check: each sample gets its own
// transmit stamp, and the duplicate answers of the responder (the second
// copy arrives during the pause or the next query) are never taken for a
// later sample's answer.
TEST(EngineTest, SamplesOnOneSocketKeepTheirOwnStampsAndAnswers) {
  QUORVEL_REQUIRE_TESTNET();
  FakeClock clock;
  EngineOptions options;
  options.clock = &clock;
  Engine engine(options);
  Results results;
  for (const char* server : {tn::kChronyV4, tn::kDuplicateV4}) {
    engine.Start(RequestFor(Addr(server), Samples(3)), results.Collector());
  }
  // Each check pauses twice; step the clock whenever one of them waits.
  StepPauses(engine, clock, [&] { return results.WaitFor(2, std::chrono::seconds(0)); });
  ASSERT_TRUE(results.WaitFor(2));
  for (const CheckResult& r : results.all()) {
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_TRUE(r.response->KernelTxTimestamp);
    // The server shares our clock: zero within half the round trip.
    EXPECT_LE(std::chrono::abs(r.response->ClockOffset), r.response->RTT / 2 + std::chrono::microseconds(50));
  }
}

// The sample count comes from the service; however large, the samples that
// a cancellation fails cost nothing each.
TEST(EngineTest, CancelDuringAPauseEndsTheCheckWithoutAnotherQuery) {
  QUORVEL_REQUIRE_TESTNET();
  for (int samples : {3, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(samples);
    FakeClock clock;
    EngineOptions options;
    options.clock = &clock;
    Engine engine(options);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Results results;
    engine.Start(RequestFor(Addr(tn::kChronyV4), Samples(samples), ctx), results.Collector());
    ASSERT_TRUE(quorvel::testing::Eventually([&] { return engine.PausingChecks() == 1; }));  // the first sample is in
    cancel();
    ASSERT_TRUE(results.WaitFor(1));
    const CheckResult& r = results.all().front();
    // The first sample wins over those that the cancellation failed.
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status->stratum(), tn::kChronyStratum);
  }
}

TEST(EngineTest, ContextEndsAQueryInFlight) {
  QUORVEL_REQUIRE_TESTNET();
  Engine engine;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  CheckResult r = CheckHost(ctx, Addr(tn::kSilentV4), *Samples(3), {}, engine);
  // Well before the first query's own 3 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(r.error.Is(ErrDeadlineExceeded())) << r.error.message();
  ASSERT_NE(r.status, nullptr);
  EXPECT_TRUE(r.status->no_response());

  // Already done: not a single query.
  CheckResult late = CheckHost(ctx, Addr(tn::kChronyV4), *Samples(1), {}, engine);
  EXPECT_TRUE(late.error.Is(ErrDeadlineExceeded())) << late.error.message();
}

// The checks of one context end with it, those of another keep going; a
// value context below a cancelled one ends too. The silent server keeps the
// queries waiting (3 s time-outs), so only a cancellation ends them early.
TEST(EngineTest, CancellingAContextEndsItsChecksAndNoOthers) {
  QUORVEL_REQUIRE_TESTNET();
  static const ContextKey<int> kTag{"tag"};
  Engine engine;
  auto [ctx_a, cancel_a] = WithCancel(Context::Background());
  auto [ctx_b, cancel_b] = WithCancel(Context::Background());
  const Context below_a = WithValue(ctx_a, kTag, 1);
  Results a, b;
  constexpr size_t kEach = 20;
  for (size_t i = 0; i < kEach; ++i) {
    engine.Start(RequestFor(Addr(tn::kSilentV4), Samples(1), i % 2 ? ctx_a : below_a), a.Collector());
    engine.Start(RequestFor(Addr(tn::kSilentV4), Samples(1), ctx_b), b.Collector());
  }
  const auto start = std::chrono::steady_clock::now();
  cancel_a();
  ASSERT_TRUE(a.WaitFor(kEach));
  cancel_b();
  ASSERT_TRUE(b.WaitFor(kEach));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  for (Results* results : {&a, &b}) {
    for (const CheckResult& r : results->all()) EXPECT_TRUE(r.error.Is(ErrCanceled())) << r.error.message();
  }

  // A check started on the ended context ends at once as well.
  Results late;
  engine.Start(RequestFor(Addr(tn::kChronyV4), Samples(1), ctx_a), late.Collector());
  ASSERT_TRUE(late.WaitFor(1));
  EXPECT_TRUE(late.all().front().error.Is(ErrCanceled()));
}

// A long-lived context that sees many short checks next to a long one:
// the short ones come and go, and its cancellation still reaches the long one.
TEST(EngineTest, ALongLivedContextStillEndsItsOpenCheck) {
  QUORVEL_REQUIRE_TESTNET();
  Engine engine;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Results waiting;
  engine.Start(RequestFor(Addr(tn::kSilentV4), Samples(1), ctx), waiting.Collector());
  Results quick;
  size_t started = 0;
  for (int round = 0; round < 15; ++round) {
    for (int i = 0; i < 10; ++i, ++started) {
      engine.Start(RequestFor(PrefixAddress(static_cast<int>(started)), Samples(1), ctx), quick.Collector());
    }
    ASSERT_TRUE(quick.WaitFor(started));
  }
  for (const CheckResult& r : quick.all()) EXPECT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_TRUE(waiting.all().empty());  // its query waits for a 3 s time-out
  cancel();
  ASSERT_TRUE(waiting.WaitFor(1));
  EXPECT_TRUE(waiting.all().front().error.Is(ErrCanceled())) << waiting.all().front().error.message();
}

// Every third socket the system refuses as EMFILE would (a process really
// out of descriptors cannot run a sanitizer's own checks).
class RationedSockets {
 public:
  SocketOpener Opener(bool always_fail = false) {
    return [this, always_fail](const ServerAddress& server, const std::string& local, bool* ran_out)
               -> Result<QuerySocket> {
      if (always_fail || attempts_.fetch_add(1) % 3 == 1) {
        refused_.fetch_add(1);
        *ran_out = true;
        return Error::WithCause("local: dial udp " + server.ip.String() + ":123: too many open files",
                                ErrLocalResource());
      }
      return QuerySocket::Open(server, local, ran_out);
    };
  }
  int refused() const { return refused_.load(); }

 private:
  std::atomic<int> attempts_{0};
  std::atomic<int> refused_{0};
};

TEST(EngineTest, RunningOutOfDescriptorsDelaysChecksAndIsNeverTheServersFault) {
  QUORVEL_REQUIRE_TESTNET();
  RationedSockets rationed;
  constexpr int kChecks = 60;
  Results results;
  Results held;
  {
    Engine engine({.opener = rationed.Opener()});
    // A check of a silent server keeps one of the engine's sockets open for
    // its whole time-out, so every refusal has a socket of ours to wait for,
    // however fast the other checks end on this machine.
    engine.Start(RequestFor(Addr(tn::kSilentV4), Samples(1)), held.Collector());
    for (int i = 0; i < kChecks; ++i) engine.Start(RequestFor(PrefixAddress(i), Samples(1)), results.Collector());
    ASSERT_TRUE(results.WaitFor(kChecks));
    ASSERT_TRUE(held.WaitFor(1));
  }
  EXPECT_GT(rationed.refused(), 0);
  for (const CheckResult& r : results.all()) {
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_FALSE(r.status->no_response());
  }

  // Not one descriptor left and none of the engine's to wait for: the check
  // fails as this machine's fault.
  RationedSockets none;
  Engine starved_engine({.opener = none.Opener(true)});
  CheckResult starved = CheckHost(Context::Background(), Addr(tn::kChronyV4), *Samples(1), {}, starved_engine);
  EXPECT_TRUE(starved.error.Is(ErrLocalResource())) << starved.error.message();
  EXPECT_EQ(starved.error.message(), "local: dial udp 198.51.100.10:123: too many open files");
  ASSERT_NE(starved.status, nullptr);
  EXPECT_FALSE(starved.status->no_response());
  EXPECT_EQ(starved.status->error(), starved.error.message());
}

// A monitor configured with its own address sends from it: the socket of
// the check is bound there, and the server's answer comes back to it. The
// address is not the one the system would pick for this server.
TEST(EngineTest, ConfiguredSourceAddressIsWhereQueriesLeaveFrom) {
  QUORVEL_REQUIRE_TESTNET();
  std::mutex mu;
  std::vector<std::string> bound;
  Engine engine({.opener = [&](const ServerAddress& server, const std::string& local, bool* ran_out) -> Result<QuerySocket> {
    Result<QuerySocket> sock = QuerySocket::Open(server, local, ran_out);
    if (sock.ok()) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (auto addr = IPAddress::FromSockaddr(&ss, len)) {
          std::lock_guard lock(mu);
          bound.push_back(addr->first.String());
        }
      }
    }
    return sock;
  }});
  auto cfg = std::make_shared<checkconfig::Config>(*Samples(1));
  cfg->IP = Addr(tn::kTraceSourceV4);
  CheckResult r = CheckHost(Context::Background(), Addr(tn::kChronyV4), *cfg, {}, engine);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  std::lock_guard lock(mu);
  EXPECT_EQ(bound, std::vector<std::string>{tn::kTraceSourceV4});
}

// The configured local address that cannot be bound is our fault too.
TEST(EngineTest, UnusableLocalAddressIsALocalError) {
  QUORVEL_REQUIRE_TESTNET();
  Engine engine;
  auto cfg = std::make_shared<checkconfig::Config>(*Samples(1));
  cfg->IP = Addr("198.51.100.250");  // not an address of this machine
  CheckResult r = CheckHost(Context::Background(), Addr(tn::kChronyV4), *cfg, {}, engine);
  EXPECT_TRUE(r.error.Is(ErrLocalResource())) << r.error.message();
  ASSERT_NE(r.status, nullptr);
  EXPECT_FALSE(r.status->no_response());
}

// A check given an arena makes its status there, and it is the status the
// same check makes on the heap: answered, kiss code, bad stratum, a lost
// answer, a local failure and a refused address (no status), with the
// measured fields (Ts, offset, round trip) set aside.
TEST(EngineTest, StatusesOnAnArenaAreThoseMadeOnTheHeap) {
  QUORVEL_REQUIRE_TESTNET();
  // A server whose socket cannot be had for a network reason: a lost answer.
  const IPAddress unreachable = Addr(tn::kSilentV4);
  Engine engine({.opener = [&](const ServerAddress& server, const std::string& local, bool* ran_out) -> Result<QuerySocket> {
    if (server.ip == unreachable) return Error::Network("dial udp", Error::New("network is unreachable"));
    return QuerySocket::Open(server, local, ran_out);
  }});
  auto local_failure = std::make_shared<checkconfig::Config>(*Samples(1));
  local_failure->IP = Addr("198.51.100.250");  // not an address of this machine
  const struct {
    const char* name;
    IPAddress ip;
    std::shared_ptr<const checkconfig::Config> cfg;
  } cases[] = {
      {"answered", Addr(tn::kChronyV4), Samples(1)},
      {"kiss RATE", Addr(tn::kRateV4), Samples(1)},
      {"stratum 7", Addr(tn::kStratum7V4), Samples(1)},
      {"lost answer", unreachable, Samples(1)},
      {"local failure", Addr(tn::kChronyV4), local_failure},
      {"refused", Addr("127.0.0.1"), Samples(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::Arena arena;
    Results on_arena;
    Results on_heap;
    Engine::Request request = RequestFor(c.ip, c.cfg);
    request.arena = &arena;
    engine.Start(std::move(request), on_arena.Collector());
    engine.Start(RequestFor(c.ip, c.cfg), on_heap.Collector());
    ASSERT_TRUE(on_arena.WaitFor(1));
    ASSERT_TRUE(on_heap.WaitFor(1));
    CheckResult& a = on_arena.all()[0];
    CheckResult& h = on_heap.all()[0];
    EXPECT_EQ(a.error.message(), h.error.message());
    ASSERT_EQ(a.status == nullptr, h.status == nullptr);
    if (!a.status) continue;
    EXPECT_EQ(a.status->GetArena(), &arena);
    EXPECT_EQ(h.status->GetArena(), nullptr);
    for (monitor::v2::ServerStatus* s : {a.status.get(), h.status.get()}) {
      s->clear_ts();
      s->clear_offset();
      s->clear_rtt();
    }
    EXPECT_EQ(a.status->SerializeAsString(), h.status->SerializeAsString());
    EXPECT_EQ(a.response.has_value(), h.response.has_value());
  }
}

TEST(EngineTest, DestroyingTheEngineEndsItsChecks) {
  QUORVEL_REQUIRE_TESTNET();
  Results results;
  FakeClock clock;
  {
    EngineOptions options;
    options.clock = &clock;
    Engine engine(options);
    engine.Start(RequestFor(Addr(tn::kChronyV4), Samples(3)), results.Collector());
    engine.Start(RequestFor(Addr(tn::kSilentV4), Samples(3)), results.Collector());
    ASSERT_TRUE(quorvel::testing::Eventually([&] { return engine.PausingChecks() == 1; }));
  }
  ASSERT_TRUE(results.WaitFor(2, std::chrono::seconds(0)));
}

// A completion callback that runs out of memory (a batch's callback
// allocates) throws on the engine's thread after the check is gone: the
// engine must neither touch the finished check again nor stop serving the
// others.
TEST(EngineTest, ACallbackThatRunsOutOfMemoryLeavesTheEngineWorking) {
  Engine engine;
  std::atomic<int> calls{0};
  // No address: refused at once, so the check ends inside its first step.
  engine.Start(RequestFor(IPAddress(), Samples(1)), [&](CheckResult) {
    ++calls;
    throw std::bad_alloc();
  });
  CheckResult next = CheckHost(Context::Background(), IPAddress(), *Samples(1), {}, engine);
  EXPECT_EQ(next.error.message(), "invalid IP");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quorvel::ntp
