// Engine carries out NTP server checks (CheckHost) on one thread: every
// check is a state record (CheckRun plus its exchanges and timer), its
// queries go out on non-blocking sockets watched by one epoll set, and its
// time-outs and pauses sit in one timer queue. A batch of 100,000 servers
// therefore costs 100,000 small records, not 100,000 threads or sockets.
//
// What a check does is CheckRun's (samples, pauses, kiss codes, the best
// sample); the engine only decides when. By default the checks share a few
// unconnected sockets per address family and local address (SharedSockets
// says how each answer and transmit stamp stays tied to its request); a
// check keeps its socket for all its samples. Queries leave kQuerySpacing
// apart, so a large batch is spread over a fraction of a second instead of
// one burst.
//
// With an opener, or shared_sockets = 0, each check has a connected socket
// of its own (QuerySocket). The engine then never holds more sockets than
// its share of what the descriptor limit leaves room for; checks beyond
// that wait for a socket to be freed, and so do checks that meet
// EMFILE/ENFILE/ENOBUFS/ENOMEM while others hold sockets.
//
// Contexts: once a check's context is done its pending wait ends at once
// (time-out, pause, socket wait), no further query is sent, and the
// remaining samples fail with the context's error.
//
// Time: every wait of the engine (query time-outs, the spacing of queries,
// the pauses between samples) is a timer in its one queue, on the engine's
// Clock, which also stamps the statuses; the measured times themselves are
// the kernel's. A clock whose time is stepped (a test's FakeClock) wakes
// the engine through its time listener, so its timers fire as it advances.
//
// Start is safe from any thread; completion callbacks run on the engine's
// thread and must be quick and must not call back into the engine
// blocking. The process runs a few engines (one per core, at most
// kMaxEngines) as one EnginePool, which hands checks to them in turn, so
// that a large batch keeps more than one core busy; they live as long as
// the process. An Engine of one's own fails its open checks (context
// canceled) when destroyed.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "checkconfig/config.h"
#include "common/tracing.h"
#include "core/clock.h"
#include "core/clock_step.h"
#include "core/context.h"
#include "core/ip_address.h"
#include "ntp/check_host.h"
#include "ntp/checker.h"
#include "ntp/query_socket.h"
#include "ntp/shared_sockets.h"

namespace quorvel::ntp {

// Queries of the process leave at least this far apart (each of the
// process's engines spaces its own queries this times the number of
// engines), so that a large batch does not reach its servers in one burst:
// the 10,000 first samples of a batch are spread over 0.1 s, and so are the
// later samples, which would otherwise all leave together when their pauses
// end. Chosen on the test network (see docs/performance.md): wider spacing
// only lengthens a batch once the server keeps up.
inline constexpr std::chrono::microseconds kQuerySpacing{10};
// The most engines (threads) the process runs checks on. Two measure a
// batch of 10,000 servers in the time four take, for less CPU per query:
// fewer threads take turns at the allocator's lock, and each wakes up less
// often for a single event (see docs/performance.md).
inline constexpr size_t kMaxEngines = 2;
// Descriptors left to the rest of the process when sizing the socket budget.
inline constexpr size_t kReservedDescriptors = 256;
// Shared sockets an engine opens per address family and local address (see
// SharedSockets): enough receive buffers for a batch's answers, and a port
// each that the kernel picks at random.
inline constexpr size_t kSharedSocketsPerGroup = 8;

// How an engine gets a socket for a check (QuerySocket::Open's contract,
// `*ran_out` included): the engine's one way to the network.
using SocketOpener =
    std::function<Result<QuerySocket>(const ServerAddress& server, const std::string& local, bool* ran_out)>;

struct EngineOptions {
  // Where each check gets a socket of its own; null: the checks share a few
  // sockets (SharedSockets), or open their own with QuerySocket::Open when
  // shared_sockets is 0.
  SocketOpener opener;
  // Shared sockets per address family and local address; 0: a socket per
  // check. Not used with an opener.
  size_t shared_sockets = kSharedSocketsPerGroup;
  // How many engines split the process's descriptors and query rate (this
  // one takes 1/shares of each).
  size_t shares = 1;
  // At most this many sockets at once; 0: from the descriptor limit.
  size_t socket_limit = 0;
  Clock* clock = nullptr;  // null: RealClock(); must outlive the engine
  // Where the steps of the host's clock that checks see are logged once for
  // all of them; null: the engine's own (a pool gives its engines one).
  // Must outlive the engine.
  ClockStepReports* step_reports = nullptr;
};

// How far an engine has got, for the watchdog: the turns of its loop so far
// (one per wake-up: an answer, a timer, a submission) and whether it holds
// checks that have not ended. A busy engine always has a timer pending, so
// its turns keep growing; a busy one whose turns stand still is wedged.
struct EngineProgress {
  uint64_t turns = 0;
  bool busy = false;
};

class Engine final : public Checker {
 public:
  using Request = CheckRequest;
  using DoneFunc = CheckDone;

  explicit Engine(EngineOptions options = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start(CheckRequest request, CheckDone done) override;

  // For tests and benchmarks: the most sockets held at once so far, the
  // checks now in a pause between samples, and the pauses begun so far.
  size_t PeakSockets() const { return peak_sockets_.load(); }
  // Whether the checks share a few sockets rather than one each.
  bool SharesSockets() const { return shared_ != nullptr; }
  size_t PausingChecks() const { return pausing_.load(); }
  size_t PausesBegun() const { return pauses_begun_.load(); }
  // When the engine, asleep now, wakes for a timer of a check that still
  // waits for it (SteadyTime::max() when none): a time-out that an answer
  // made void wakes nobody.
  Clock::SteadyTime NextTimer() const {
    return Clock::SteadyTime(Clock::SteadyTime::duration(next_timer_.load(std::memory_order_acquire)));
  }

  // Safe from any thread; never waits for the engine.
  EngineProgress Progress() const;

 private:
  struct CheckState;
  enum class Phase { kNew, kWaitSocket, kSendWait, kQuerying, kPausing, kDone };
  enum class EventKind { kSubmit, kCancel, kStop };
  struct Event {
    explicit Event(EventKind k, uint64_t event_id = 0, uint64_t event_gen = 0);
    Event(Event&&) noexcept;
    Event& operator=(Event&&) noexcept;
    ~Event();
    EventKind kind;
    uint64_t id = 0;
    uint64_t gen = 0;
    // kSubmit: the check to start. Its state record is made on the engine's
    // thread, which also frees it: no allocator lock is shared with the
    // submitting thread for it.
    Request request;
    DoneFunc done;
  };
  // A check's place in the engine: its id is the slot's index and the
  // slot's generation, so that an id of an ended check (a stale timer or
  // socket event) finds nothing even once the slot is reused.
  struct Slot {
    std::unique_ptr<CheckState> check;
    uint32_t gen = 0;
  };
  struct Timer {
    Clock::SteadyTime when;
    uint64_t id;
    uint64_t gen;
    bool operator>(const Timer& other) const { return when > other.when; }
  };

  void Post(Event event);
  void Loop();
  bool ProcessInbox();
  template <typename Step>
  void Dispatch(uint64_t id, Step&& step);
  CheckState* Find(uint64_t id) const;
  // Takes `check` over once its slot is there; on an allocation failure it
  // stays with the caller.
  uint64_t AddCheck(std::unique_ptr<CheckState>& check);
  void RemoveCheck(uint64_t id);
  void NextQuery(CheckState& c, bool from_waiters);
  void SendQuery(CheckState& c);
  void AfterAnswer(CheckState& c);
  void StartPause(CheckState& c);
  void OnSocketEvent(CheckState& c, uint32_t events);
  // Hands the exchanges the shared sockets ended to their checks.
  void RunOutcomes();
  bool OpenExchange(CheckState& c);
  void OnTimer(CheckState& c);
  void OnCancel(CheckState& c);
  void FailRemaining(CheckState& c, const Error& err);
  void Complete(CheckState& c);
  void FireTimers();
  void AdmitWaiters();
  int TimeoutMs() const;
  // Timers of one kind are mostly armed in the order they fall due (a fixed
  // delay from now, or the next send slot), so each kind has a queue of its
  // own that stays sorted by itself; one armed out of order goes to the heap.
  enum TimerLane { kSendLane, kTimeoutLane, kPauseLane, kLanes };
  void ArmTimer(CheckState& c, Clock::SteadyTime when, TimerLane lane);
  // The earliest timer of the lanes and the heap; null when none.
  const Timer* EarliestTimer() const;
  void PopEarliestTimer();
  // Drops the timers at the head of each queue that no check waits for any
  // more (its exchange ended, or the check did), so that the next wait is
  // for a timer that has work to do.
  void DropVoidTimers();
  void JoinCancelGroup(CheckState& c);
  void LeaveCancelGroup(CheckState& c);
  void CancelGroup(uint64_t group_id);
  void UpdateBudget();
  uint64_t NextNonce();

  void Wake();
  void SetPhase(CheckState& c, Phase phase);

  SocketOpener opener_;
  size_t shares_ = 1;
  size_t socket_limit_ = 0;
  Clock& clock_;
  std::unique_ptr<ClockStepReports> own_step_reports_;
  ClockStepReports& step_reports_;
  uint64_t time_listener_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<size_t> peak_sockets_{0};
  std::atomic<size_t> pausing_{0};
  std::atomic<size_t> pauses_begun_{0};
  std::atomic<uint64_t> turns_{0};
  std::atomic<Clock::SteadyTime::rep> next_timer_{Clock::SteadyTime::max().time_since_epoch().count()};
  std::atomic<uint64_t> accepted_{0};  // submissions queued for the engine thread
  std::atomic<uint64_t> ended_{0};     // of those, the ones that ended

  std::mutex inbox_mu_;
  std::vector<Event> inbox_;  // guarded by inbox_mu_
  bool stopped_ = false;      // guarded by inbox_mu_

  // Engine thread only.
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  // The checks of one context (CancelScope) share one cancellation
  // callback: a batch of 10,000 checks registers once per engine rather
  // than 10,000 times on the batch's context.
  struct CancelGroupState {
    CancelRegistration registration;
    std::vector<uint64_t> ids;  // may hold ended checks; skipped on cancel
    size_t live = 0;
    const void* scope = nullptr;
  };
  std::unordered_map<const void*, uint64_t> group_of_scope_;
  std::unordered_map<uint64_t, CancelGroupState> cancel_groups_;
  uint64_t next_group_id_ = 1;
  std::deque<uint64_t> socket_waiters_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::array<std::deque<Timer>, kLanes> lanes_;
  size_t open_sockets_ = 0;
  size_t socket_budget_ = 0;
  // Set when the system refused a socket; cleared when one of ours closes.
  bool out_of_sockets_ = false;
  Clock::SteadyTime next_query_{};
  std::vector<uint64_t> nonces_;
  // Null when every check has a socket of its own.
  std::unique_ptr<SharedSockets> shared_;
  std::vector<SharedSockets::Outcome> outcomes_;
  std::vector<SharedSockets::Outcome> spare_outcomes_;

  std::thread thread_;
};

// A few engines as one checker: each check goes to the next engine in turn,
// each engine started when first needed. Safe from any thread.
class EnginePool final : public Checker {
 public:
  // `count` engines (at least one), all with `options` (shares = count).
  EnginePool(size_t count, EngineOptions options = {});
  ~EnginePool() override;
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  void Start(CheckRequest request, CheckDone done) override;
  // The engine the next check goes to.
  Engine& Next();
  size_t size() const { return count_; }
  // Engine `i`'s progress (i < size()); an engine not started yet is idle.
  EngineProgress Progress(size_t i) const;

 private:
  const size_t count_;
  ClockStepReports step_reports_;
  const EngineOptions options_;
  std::unique_ptr<std::atomic<Engine*>[]> engines_;
  std::unique_ptr<std::once_flag[]> started_;
  std::atomic<size_t> next_{0};
};

// The pool ProcessChecker() is: one engine per core, at most kMaxEngines.
EnginePool& ProcessEngines();

}  // namespace quorvel::ntp
