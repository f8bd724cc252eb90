// Liveness tells whether the monitor's long-lived loops are still making
// progress, so that watchdog pings prove work rather than a timer thread.
// Each loop holds a Heartbeat and, at every step, promises its next beat:
// Beat(within) says "I am alive now and will beat again within `within`"
// (the longest the next step may take: a batch, a backoff wait); Park()
// says "I wait for an outside event that has no deadline" (an activation,
// a first configuration). A heartbeat whose promise has passed is overdue:
// its loop is wedged (a deadlock, a wait that never ends), and
// Overdue() names it.
//
// A worker that cannot promise its next beat (a thread that serves a queue
// of other people's work) is watched instead: Watch() names a probe that
// reports how far the worker has got and whether it has work. A worker with
// work whose progress has not moved for longer than its bound is overdue;
// one without work is never wedged, however long it sleeps.
//
// Times are on the Clock given to Liveness. Heartbeats are handles onto
// entries of their Liveness; an entry leaves when its last handle is
// destroyed (a loop that ended is not wedged). Everything here is safe for
// concurrent use; a Heartbeat must not outlive its Liveness.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"

namespace quorvel::service {

class Liveness;

class Heartbeat {
 public:
  Heartbeat() = default;  // detached: does nothing
  ~Heartbeat();
  Heartbeat(Heartbeat&& other) noexcept;
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Beat(Clock::Duration within) const;
  void Park() const;

 private:
  friend class Liveness;
  Heartbeat(Liveness* owner, uint64_t id) : owner_(owner), id_(id) {}
  Liveness* owner_ = nullptr;
  uint64_t id_ = 0;
};

// What a watched worker reports: a count that grows with every step it
// takes, and whether it has work it has not finished.
struct WorkProgress {
  uint64_t steps = 0;
  bool busy = false;
};

class Liveness {
 public:
  explicit Liveness(Clock& clock) : clock_(clock) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // A new entry named `name`, counted from now as if it had just beaten
  // with `first_within`.
  Heartbeat Add(const std::string& name, Clock::Duration first_within);

  // Watches a worker named `name` for as long as this Liveness lives.
  // `probe` is asked at every Overdue() call, under this object's lock: it
  // must be quick and must not call back into it.
  void Watch(const std::string& name, Clock::Duration bound, std::function<WorkProgress()> probe);

  // The names of the entries whose promise has passed, in the order they
  // were added, then the watched workers that are busy but have not moved
  // for longer than their bound; empty when everything makes progress.
  // A watched worker's progress counts from the call that first saw it.
  std::vector<std::string> Overdue() const;

 private:
  friend class Heartbeat;
  struct Entry {
    std::string name;
    bool parked = false;
    Clock::SteadyTime due{};
  };
  void Beat(uint64_t id, Clock::Duration within);
  void Park(uint64_t id);
  void Remove(uint64_t id);

  struct Watched {
    std::string name;
    Clock::Duration bound;
    std::function<WorkProgress()> probe;
    uint64_t steps = 0;         // the steps when it last moved (or went idle)
    Clock::SteadyTime moved{};  // when Overdue() saw that
  };

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;     // guarded by mu_
  mutable std::vector<Watched> watched_;  // guarded by mu_
  uint64_t next_id_ = 1;                  // guarded by mu_
};

}  // namespace quorvel::service
