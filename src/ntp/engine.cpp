#include "ntp/engine.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <system_error>

#include "core/system_error.h"
#include "core/thread_name.h"
#include "ntp/check_run.h"
#include "ntp/query_socket.h"

namespace quorvel::ntp {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Check ids are counted from 1, so 0 in an epoll entry can stand for the eventfd.
constexpr uint64_t kWakeId = 0;
// Sockets beyond this many are not lost: the epoll set is level-triggered, so they are reported in
// the next round.
constexpr int kMaxEvents = 256;
// A query due this soon is sent at once rather than through the timer queue.
constexpr std::chrono::microseconds kImmediateSendSlack{500};
// Random request nonces drawn per getrandom call.
constexpr size_t kNonceBatch = 128;

// A broken engine cannot measure anything and would leave every caller
// waiting: end the process loudly instead.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "quorvel-agent: ntp engine: %s\n", SystemError(what, errno).message().c_str());
  std::abort();
}

const Error& ErrOutOfMemory() {
  static const Error err = Error::WithCause("local: out of memory", ErrLocalResource());
  return err;
}

}  // namespace

struct Engine::CheckState {
  uint64_t id = 0;
  Request request;
  DoneFunc done;
  std::optional<CheckRun> run;
  std::optional<ServerAddress> server;
  // One or the other: a socket of the check's own (held apart, as most
  // checks share sockets) or its exchanges on the shared ones.
  std::unique_ptr<QuerySocket> socket;
  std::optional<SharedExchange> exchange;
  Phase phase = Phase::kNew;
  uint64_t timer_gen = 0;
  uint64_t cancel_group = 0;  // 0: none (a context that never ends)

  bool cancelled() const { return request.ctx.Done(); }
};

// Defined here because Event owns a CheckState, which is an incomplete type in the header.
Engine::Event::Event(EventKind k, uint64_t event_id, uint64_t event_gen) : kind(k), id(event_id), gen(event_gen) {}
Engine::Event::Event(Event&&) noexcept = default;
Engine::Event& Engine::Event::operator=(Event&&) noexcept = default;
Engine::Event::~Event() = default;

Engine::Engine(EngineOptions options)
    : opener_(std::move(options.opener)),
      shares_(std::max<size_t>(options.shares, 1)),
      socket_limit_(options.socket_limit),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      own_step_reports_(options.step_reports != nullptr ? nullptr : std::make_unique<ClockStepReports>()),
      step_reports_(options.step_reports != nullptr ? *options.step_reports : *own_step_reports_) {
  const bool share = !opener_ && options.shared_sockets > 0;
  if (!opener_) opener_ = [](const ServerAddress& server, const std::string& local, bool* ran_out) {
    return QuerySocket::Open(server, local, ran_out);
  };
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) Fatal("epoll_create1");
  if (share) {
    // A shared socket's events carry its tag + 1 with generation 0, which
    // no check id has.
    shared_ = std::make_unique<SharedSockets>(options.shared_sockets, [this](int fd, uint32_t tag, bool open) {
      if (!open) return ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) == 0;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = uint64_t{tag} + 1;
      return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
    });
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) Fatal("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) Fatal("epoll_ctl");
  nonces_.reserve(kNonceBatch);
  UpdateBudget();
  // A stepped clock moves our timers without real time passing: look at
  // them again.
  time_listener_ = clock_.AddTimeListener([this] { Wake(); });
  try {
    thread_ = std::thread([this] { SetThreadName("engine"); Loop(); });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    Fatal("starting the engine thread");
  }
}

Engine::~Engine() {
  Post(Event{EventKind::kStop});
  thread_.join();
  clock_.RemoveTimeListener(time_listener_);
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

namespace {

EngineOptions SharingStepReports(EngineOptions options, ClockStepReports* pool_reports) {
  if (options.step_reports == nullptr) options.step_reports = pool_reports;
  return options;
}

}  // namespace

EnginePool::EnginePool(size_t count, EngineOptions options)
    : count_(std::max<size_t>(count, 1)),
      options_(SharingStepReports(std::move(options), &step_reports_)),
      engines_(new std::atomic<Engine*>[count_]),
      started_(new std::once_flag[count_]) {
  for (size_t i = 0; i < count_; ++i) engines_[i].store(nullptr);
}

EnginePool::~EnginePool() {
  for (size_t i = 0; i < count_; ++i) delete engines_[i].load();
}

Engine& EnginePool::Next() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % count_;
  std::call_once(started_[i], [&] {
    EngineOptions options = options_;
    options.shares = count_;
    engines_[i].store(new Engine(std::move(options)));
  });
  return *engines_[i].load();
}

EngineProgress EnginePool::Progress(size_t i) const {
  const Engine* engine = i < count_ ? engines_[i].load() : nullptr;
  return engine ? engine->Progress() : EngineProgress{};
}

void EnginePool::Start(CheckRequest request, CheckDone done) { Next().Start(std::move(request), std::move(done)); }

EnginePool& ProcessEngines() {
  // Never destroyed: checks may still be finishing while the process exits.
  static EnginePool* pool =
      new EnginePool(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxEngines));
  return *pool;
}

Checker& ProcessChecker() { return ProcessEngines(); }

void Engine::Post(Event event) {
  bool wake;
  {
    std::unique_lock lock(inbox_mu_);
    if (stopped_) {
      lock.unlock();
      if (event.kind == EventKind::kSubmit) {
        // Too late: finish it here, on the caller's thread.
        CheckResult result;
        result.error = ErrCanceled();
        event.done(std::move(result));
      }
      return;
    }
    wake = inbox_.empty();
    if (event.kind == EventKind::kSubmit) accepted_.fetch_add(1, std::memory_order_relaxed);
    inbox_.push_back(std::move(event));
  }
  if (wake) Wake();
}

EngineProgress Engine::Progress() const {
  // Ended before accepted: a check counted as ended is always counted as
  // accepted too, so busy never reads a negative count as work.
  const uint64_t ended = ended_.load(std::memory_order_acquire);
  const uint64_t accepted = accepted_.load(std::memory_order_acquire);
  return {turns_.load(std::memory_order_relaxed), accepted != ended};
}

void Engine::Wake() {
  const uint64_t one = 1;
  // Only fails when the counter is at its maximum, which still wakes us.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void Engine::Start(Request request, DoneFunc done) {
  Event event{EventKind::kSubmit};
  event.request = std::move(request);
  event.done = std::move(done);
  Post(std::move(event));
}

void Engine::UpdateBudget() {
  size_t budget = 0;
  if (size_t limit = socket_limit_) {
    budget = limit;
  } else {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      const size_t cur = static_cast<size_t>(rl.rlim_cur);
      budget = cur > 2 * kReservedDescriptors ? cur - kReservedDescriptors : cur / 2;
    } else {
      budget = 65536;
    }
  }
  socket_budget_ = std::max<size_t>(budget / shares_, 1);
}

// Returns 0 when no random bytes could be had, so a 0 that is drawn by chance is skipped.
uint64_t Engine::NextNonce() {
  while (true) {
    if (nonces_.empty()) {
      uint64_t batch[kNonceBatch];
      const ssize_t n = ::getrandom(batch, sizeof(batch), 0);
      // The signed comparison also catches -1. A shorter read that still holds whole words is
      // used, without its trailing bytes.
      if (n < static_cast<ssize_t>(sizeof(uint64_t))) return 0;
      nonces_.assign(batch, batch + static_cast<size_t>(n) / sizeof(uint64_t));
    }
    const uint64_t nonce = nonces_.back();
    nonces_.pop_back();
    if (nonce != 0) return nonce;
  }
}

int Engine::TimeoutMs() const {
  const Timer* earliest = EarliestTimer();
  if (earliest == nullptr) return -1;
  const auto left = earliest->when - clock_.Now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Round up: waking early would only spin until the timer is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void Engine::ArmTimer(CheckState& c, Clock::SteadyTime when, TimerLane lane) {
  const Timer timer{when, c.id, ++c.timer_gen};
  std::deque<Timer>& queue = lanes_[lane];
  if (queue.empty() || queue.back().when <= when) {
    queue.push_back(timer);
  } else {
    timers_.push(timer);
  }
}

const Engine::Timer* Engine::EarliestTimer() const {
  const Timer* earliest = timers_.empty() ? nullptr : &timers_.top();
  for (const std::deque<Timer>& queue : lanes_) {
    if (!queue.empty() && (earliest == nullptr || queue.front().when < earliest->when)) earliest = &queue.front();
  }
  return earliest;
}

void Engine::PopEarliestTimer() {
  const Timer* earliest = EarliestTimer();
  for (std::deque<Timer>& queue : lanes_) {
    if (!queue.empty() && &queue.front() == earliest) {
      queue.pop_front();
      return;
    }
  }
  timers_.pop();
}

void Engine::DropVoidTimers() {
  const auto is_void = [this](const Timer& timer) {
    const CheckState* c = Find(timer.id);
    return c == nullptr || c->timer_gen != timer.gen;
  };
  for (std::deque<Timer>& queue : lanes_) {
    while (!queue.empty() && is_void(queue.front())) queue.pop_front();
  }
  while (!timers_.empty() && is_void(timers_.top())) timers_.pop();
}

void Engine::Loop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    DropVoidTimers();
    const Timer* next = EarliestTimer();
    next_timer_.store((next != nullptr ? next->when : Clock::SteadyTime::max()).time_since_epoch().count(),
                      std::memory_order_release);
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, TimeoutMs());
    if (n < 0 && errno != EINTR) Fatal("epoll_wait");
    turns_.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof(count));
        continue;
      }
      const uint32_t what = events[i].events;
      if ((id >> 32) == 0) {
        shared_->OnReadable(static_cast<uint32_t>(id - 1), (what & EPOLLERR) != 0, (what & EPOLLIN) != 0, &outcomes_);
        RunOutcomes();
        continue;
      }
      Dispatch(id, [&](CheckState& c) { OnSocketEvent(c, what); });
    }
    if (!ProcessInbox()) return;
    FireTimers();
    AdmitWaiters();
  }
}

Engine::CheckState* Engine::Find(uint64_t id) const {
  const uint64_t index = id & 0xffffffffu;
  if (index >= slots_.size()) return nullptr;
  const Slot& slot = slots_[index];
  if (!slot.check || slot.gen != static_cast<uint32_t>(id >> 32)) return nullptr;
  return slot.check.get();
}

uint64_t Engine::AddCheck(std::unique_ptr<CheckState>& check) {
  uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    // Reserved first, so that the free list never has to grow while a check
    // is being removed; geometrically, like the slots themselves.
    const size_t need = slots_.size() + 1;
    if (free_slots_.capacity() < need) free_slots_.reserve(std::max(need, 2 * free_slots_.capacity()));
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  // Generations start at 1: no id is 0 (kWakeId).
  if (++slot.gen == 0) slot.gen = 1;
  const uint64_t id = (static_cast<uint64_t>(slot.gen) << 32) | index;
  check->id = id;
  slot.check = std::move(check);
  return id;
}

void Engine::RemoveCheck(uint64_t id) {
  const uint32_t index = static_cast<uint32_t>(id & 0xffffffffu);
  slots_[index].check.reset();
  free_slots_.push_back(index);
  ended_.fetch_add(1, std::memory_order_release);
}

// Runs one step of a check. An allocation failure fails that check with a
// local error instead of ending the process.
template <typename Step>
void Engine::Dispatch(uint64_t id, Step&& step) {
  CheckState* found = Find(id);
  if (found == nullptr) return;
  CheckState& c = *found;
  try {
    step(c);
  } catch (const std::bad_alloc&) {
    // The step may have completed the check before it ran out of memory (in
    // the completion callback, say): then nothing of it is left to fail.
    CheckState* still = Find(id);
    if (still == nullptr) return;
    try {
      FailRemaining(*still, ErrOutOfMemory());
      Complete(*still);
    } catch (const std::bad_alloc&) {
      CheckState* again = Find(id);
      if (again == nullptr) return;
      std::unique_ptr<CheckState> lost = std::move(slots_[id & 0xffffffffu].check);
      RemoveCheck(id);
      LeaveCancelGroup(*lost);
      SetPhase(*lost, Phase::kDone);
      if (lost->socket) --open_sockets_;
      if (lost->exchange) shared_->Detach(*lost->exchange);
      DoneFunc done = std::move(lost->done);
      CheckResult result;
      result.error = ErrOutOfMemory();
      lost.reset();
      if (done) done(std::move(result));
    }
  }
}

bool Engine::ProcessInbox() {
  std::vector<Event> events;
  {
    std::lock_guard lock(inbox_mu_);
    events.swap(inbox_);
  }
  if (events.empty()) return true;
  UpdateBudget();
  for (Event& event : events) {
    switch (event.kind) {
      case EventKind::kSubmit: {
        uint64_t id;
        std::unique_ptr<CheckState> check;
        try {
          check = std::make_unique<CheckState>();
          check->request = std::move(event.request);
          check->done = std::move(event.done);
          id = AddCheck(check);
        } catch (const std::bad_alloc&) {
          // Whoever waits for the check hears of the failure, wherever its
          // callback is by now.
          DoneFunc done = check ? std::move(check->done) : std::move(event.done);
          check.reset();
          ended_.fetch_add(1, std::memory_order_release);
          if (!done) break;
          CheckResult result;
          result.error = ErrOutOfMemory();
          done(std::move(result));
          break;
        }
        Dispatch(id, [&](CheckState& c) {
          c.run.emplace(c.request.ctx, c.request.ip, *c.request.cfg, std::move(c.request.span_attributes), clock_,
                        step_reports_, c.request.arena);
          // The configuration was only needed to set the run up.
          c.request.cfg.reset();
          if (c.run->finished()) {
            Complete(c);
            return;
          }
          JoinCancelGroup(c);
          if (c.phase == Phase::kDone) return;
          NextQuery(c, false);
        });
        break;
      }
      case EventKind::kCancel:
        CancelGroup(event.id);
        break;
      case EventKind::kStop: {
        std::vector<uint64_t> ids;
        for (const Slot& slot : slots_) {
          if (slot.check) ids.push_back(slot.check->id);
        }
        for (uint64_t id : ids) {
          Dispatch(id, [&](CheckState& c) {
            FailRemaining(c, ErrCanceled());
            Complete(c);
          });
        }
        std::vector<Event> late;
        {
          std::lock_guard lock(inbox_mu_);
          stopped_ = true;
          late.swap(inbox_);
        }
        // Submissions that raced with the stop.
        for (Event& e : late) {
          if (e.kind != EventKind::kSubmit) continue;
          ended_.fetch_add(1, std::memory_order_release);
          CheckResult result;
          result.error = ErrCanceled();
          e.done(std::move(result));
        }
        return false;
      }
    }
  }
  return true;
}

// The next query of a check whose pause (if any) is over.
void Engine::NextQuery(CheckState& c, bool from_waiters) {
  if (c.cancelled()) {
    FailRemaining(c, c.request.ctx.Err());
    Complete(c);
    return;
  }
  if (shared_) {
    if (!OpenExchange(c)) return;
  } else if (!c.socket) {
    if (!c.server) {
      Result<ServerAddress> server = ParseServerAddress(c.run->address());
      if (!server.ok()) {
        c.run->OnAnswer(server.error());
        AfterAnswer(c);
        return;
      }
      c.server = *server;
    }
    const bool queue_behind = !from_waiters && !socket_waiters_.empty();
    if (queue_behind || out_of_sockets_ || open_sockets_ >= socket_budget_) {
      SetPhase(c, Phase::kWaitSocket);
      if (from_waiters) {
        socket_waiters_.push_front(c.id);
      } else {
        socket_waiters_.push_back(c.id);
      }
      return;
    }
    bool ran_out = false;
    Result<QuerySocket> sock = opener_(*c.server, c.run->options().local_address, &ran_out);
    if (!sock.ok()) {
      if (ran_out && open_sockets_ > 0) {
        // Ours are holding the descriptors: try again when one is freed.
        out_of_sockets_ = true;
        SetPhase(c, Phase::kWaitSocket);
        socket_waiters_.push_front(c.id);
        return;
      }
      c.run->OnAnswer(sock.error());
      AfterAnswer(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock->fd(), &ev) != 0) {
      c.run->OnAnswer(Error::WithCause("local: epoll: " + SystemErrorText(errno), ErrLocalResource()));
      AfterAnswer(c);
      return;
    }
    c.socket = std::make_unique<QuerySocket>(std::move(*sock));
    ++open_sockets_;
    if (open_sockets_ > peak_sockets_.load()) peak_sockets_.store(open_sockets_);
  }
  // Spread the queries of a large batch; a few at once leave without delay.
  const auto now = clock_.Now();
  const auto at = std::max(now, next_query_);
  next_query_ = at + kQuerySpacing * static_cast<int64_t>(shares_);
  if (at > now + kImmediateSendSlack) {
    SetPhase(c, Phase::kSendWait);
    ArmTimer(c, at, kSendLane);
    return;
  }
  SendQuery(c);
}

void Engine::SendQuery(CheckState& c) {
  const uint64_t nonce = NextNonce();
  if (nonce == 0) {
    c.run->OnAnswer(Error::New("ntp query: no random bytes for the request"));
    AfterAnswer(c);
    return;
  }
  const QueryOptions& options = c.run->options();
  // Timed from before the request leaves, so that the time-out runs from
  // a time before the server can have seen the request.
  const Clock::SteadyTime deadline = clock_.Now() + options.timeout;
  c.run->BeforeQuery();
  Error err = shared_ ? shared_->Send(*c.exchange, options.version, nonce, options.hooks)
                      : c.socket->Send(options.version, nonce, options.hooks);
  if (err) {
    c.run->OnAnswer(err);
    AfterAnswer(c);
    return;
  }
  SetPhase(c, Phase::kQuerying);
  ArmTimer(c, deadline, kTimeoutLane);
}

// Follows each single OnAnswer. It may destroy `c`, so callers must return right after it.
void Engine::AfterAnswer(CheckState& c) {
  if (c.run->finished()) {
    Complete(c);
    return;
  }
  if (c.cancelled()) {
    FailRemaining(c, c.request.ctx.Err());
    Complete(c);
    return;
  }
  StartPause(c);
}

void Engine::StartPause(CheckState& c) {
  // The time is read before the pause shows (PausingChecks), so that a step
  // of a test's clock seen after it always counts against the pause.
  const Clock::SteadyTime end = clock_.Now() + kSampleSpacing;
  SetPhase(c, Phase::kPausing);
  ArmTimer(c, end, kPauseLane);
}

// Every change of phase goes through here, so that the count of pausing
// checks stays true.
void Engine::SetPhase(CheckState& c, Phase phase) {
  if (c.phase == Phase::kPausing) pausing_.fetch_sub(1, std::memory_order_relaxed);
  if (phase == Phase::kPausing) {
    pausing_.fetch_add(1, std::memory_order_relaxed);
    pauses_begun_.fetch_add(1, std::memory_order_relaxed);
  }
  c.phase = phase;
}

void Engine::OnSocketEvent(CheckState& c, uint32_t events) {
  if (!c.socket) return;
  std::optional<Result<Response>> outcome =
      c.socket->OnReadable((events & EPOLLERR) != 0, (events & EPOLLIN) != 0);
  if (c.phase != Phase::kQuerying || !outcome) return;
  ++c.timer_gen;  // the time-out is void now
  c.run->OnAnswer(std::move(*outcome));
  AfterAnswer(c);
}

void Engine::OnTimer(CheckState& c) {
  switch (c.phase) {
    case Phase::kSendWait:
      if (c.cancelled()) {
        NextQuery(c, false);
        return;
      }
      SendQuery(c);
      return;
    case Phase::kQuerying: {
      // An answer that came in time but is not read yet (the engine was
      // busy) is an answer, not a time-out.
      if (shared_) {
        const uint64_t id = c.id;
        const uint64_t gen = c.timer_gen;
        shared_->Poll(*c.exchange, &outcomes_);
        RunOutcomes();  // may end this very check
        CheckState* still = Find(id);
        if (still == nullptr || still->timer_gen != gen || still->phase != Phase::kQuerying) return;
        ++still->timer_gen;
        still->run->OnAnswer(shared_->TimedOut(*still->exchange));
        AfterAnswer(*still);
        return;
      }
      std::optional<Result<Response>> outcome = c.socket->OnReadable(false, true);
      ++c.timer_gen;
      c.run->OnAnswer(outcome ? std::move(*outcome) : c.socket->TimedOut());
      AfterAnswer(c);
      return;
    }
    case Phase::kPausing:
      NextQuery(c, false);
      return;
    default:
      return;
  }
}

void Engine::OnCancel(CheckState& c) {
  switch (c.phase) {
    case Phase::kQuerying:
      // Voids the time-out of the query that is being given up.
      ++c.timer_gen;
      c.run->OnAnswer(c.request.ctx.Err());
      break;
    case Phase::kWaitSocket:
      // Left in the waiter queue; AdmitWaiters skips what is gone.
    case Phase::kSendWait:
    case Phase::kPausing:
      break;
    default:
      return;
  }
  FailRemaining(c, c.request.ctx.Err());
  Complete(c);
}

void Engine::JoinCancelGroup(CheckState& c) {
  const void* scope = c.request.ctx.CancelScope();
  if (scope == nullptr) return;  // never cancelled
  auto found = group_of_scope_.find(scope);
  if (found == group_of_scope_.end()) {
    const uint64_t group_id = next_group_id_++;
    CancelGroupState fresh;
    fresh.scope = scope;
    // Runs at once if the context has ended already; it only posts.
    fresh.registration = c.request.ctx.OnCancel([this, group_id] { Post(Event{EventKind::kCancel, group_id}); });
    auto added = cancel_groups_.emplace(group_id, std::move(fresh)).first;
    try {
      found = group_of_scope_.emplace(scope, group_id).first;
    } catch (...) {
      cancel_groups_.erase(added);
      throw;
    }
  }
  const uint64_t group_id = found->second;
  CancelGroupState& group = cancel_groups_.at(group_id);
  // Drop the ids of ended checks once they are the larger part, so that a
  // long-lived context keeps a list the size of its open checks.
  if (group.ids.size() >= 64 && group.ids.size() > 2 * group.live) {
    std::erase_if(group.ids, [&](uint64_t id) {
      const CheckState* member = Find(id);
      return member == nullptr || member->cancel_group != group_id;
    });
  }
  try {
    group.ids.push_back(c.id);
  } catch (...) {
    if (group.live == 0) {
      group_of_scope_.erase(scope);
      cancel_groups_.erase(group_id);
    }
    throw;
  }
  ++group.live;
  c.cancel_group = group_id;
}

void Engine::LeaveCancelGroup(CheckState& c) {
  if (c.cancel_group == 0) return;
  auto it = cancel_groups_.find(c.cancel_group);
  c.cancel_group = 0;
  if (it == cancel_groups_.end() || --it->second.live > 0) return;
  group_of_scope_.erase(it->second.scope);
  // Waits for the callback if it is running right now; it only posts.
  cancel_groups_.erase(it);
}

// The context of a group has ended: every check of it still open ends now.
// Ending the last one erases the group, so it is looked up again each time;
// nothing else changes its list meanwhile.
void Engine::CancelGroup(uint64_t group_id) {
  for (size_t i = 0;; ++i) {
    auto it = cancel_groups_.find(group_id);
    if (it == cancel_groups_.end() || i >= it->second.ids.size()) return;
    Dispatch(it->second.ids[i], [&](CheckState& c) {
      if (c.cancel_group == group_id) OnCancel(c);
    });
  }
}

void Engine::FailRemaining(CheckState& c, const Error& err) {
  if (c.run) c.run->FailRest(err);
}

void Engine::Complete(CheckState& c) {
  const uint64_t id = c.id;
  SetPhase(c, Phase::kDone);
  ++c.timer_gen;
  if (c.socket) {
    c.socket.reset();  // closing it also takes it out of the epoll set
    --open_sockets_;
    out_of_sockets_ = false;
  }
  if (c.exchange) {
    shared_->Detach(*c.exchange);
    c.exchange.reset();
  }
  LeaveCancelGroup(c);
  CheckResult result = c.run ? c.run->TakeResult() : CheckResult{};
  DoneFunc done = std::move(c.done);
  RemoveCheck(id);  // `c` is gone from here on
  if (done) done(std::move(result));
}

// Ties a check to a shared socket for its server the first time it queries;
// false when that failed and the check has taken the failure.
bool Engine::OpenExchange(CheckState& c) {
  if (c.exchange) return true;
  if (!c.server) {
    Result<ServerAddress> server = ParseServerAddress(c.run->address());
    if (!server.ok()) {
      c.run->OnAnswer(server.error());
      AfterAnswer(c);
      return false;
    }
    c.server = *server;
  }
  c.exchange.emplace(c.id);
  if (Error err = shared_->Attach(*c.exchange, *c.server, c.run->options().local_address)) {
    c.exchange.reset();
    c.run->OnAnswer(err);
    AfterAnswer(c);
    return false;
  }
  if (shared_->open_sockets() > peak_sockets_.load()) peak_sockets_.store(shared_->open_sockets());
  return true;
}

void Engine::RunOutcomes() {
  while (!outcomes_.empty()) {
    std::vector<SharedSockets::Outcome> batch = std::move(spare_outcomes_);
    batch.clear();
    batch.swap(outcomes_);
    for (SharedSockets::Outcome& o : batch) {
      Dispatch(o.owner, [&](CheckState& c) {
        if (c.phase != Phase::kQuerying) return;
        ++c.timer_gen;  // the time-out is void now
        c.run->OnAnswer(std::move(o.result));
        AfterAnswer(c);
      });
    }
    batch.clear();
    spare_outcomes_ = std::move(batch);
  }
}

void Engine::FireTimers() {
  const auto now = clock_.Now();
  for (const Timer* earliest = EarliestTimer(); earliest != nullptr && earliest->when <= now;
       earliest = EarliestTimer()) {
    const Timer timer = *earliest;
    PopEarliestTimer();
    Dispatch(timer.id, [&](CheckState& c) {
      if (c.timer_gen != timer.gen) return;
      OnTimer(c);
    });
  }
}

void Engine::AdmitWaiters() {
  // Conditions are tested anew each time, as NextQuery may take a socket or be refused one. A
  // refused check returns to the front, and out_of_sockets_ then stops the loop from retrying it
  // endlessly.
  while (!socket_waiters_.empty() && !out_of_sockets_ && open_sockets_ < socket_budget_) {
    const uint64_t id = socket_waiters_.front();
    socket_waiters_.pop_front();
    Dispatch(id, [&](CheckState& c) {
      if (c.phase != Phase::kWaitSocket) return;
      NextQuery(c, true);
    });
  }
}

}  // namespace quorvel::ntp
