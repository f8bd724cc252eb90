/*
 * Tracks two kinds of progress under one mutex: deadlines that loops renew through their
 * Heartbeat, and step counts read from probes. A Heartbeat forwards to its Liveness with the id
 * that Add gave it. Overdue judges both kinds against one clock reading and also updates the
 * watched workers' records, so how often it is called affects when a stall is noticed.
 */
#include "service/liveness.h"

#include <utility>

namespace quorvel::service {

Heartbeat::~Heartbeat() {
  if (owner_) owner_->Remove(id_);
}

Heartbeat::Heartbeat(Heartbeat&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
  if (this != &other) {
    // The entry held so far is removed first; otherwise no handle could reach it and it could stay
    // overdue for good.
    if (owner_) owner_->Remove(id_);
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Heartbeat::Beat(Clock::Duration within) const {
  if (owner_) owner_->Beat(id_, within);
}

void Heartbeat::Park() const {
  if (owner_) owner_->Park(id_);
}

Heartbeat Liveness::Add(const std::string& name, Clock::Duration first_within) {
  std::lock_guard lock(mu_);
  // Ids only grow, so the map's key order is the order of adding.
  const uint64_t id = next_id_++;
  entries_[id] = Entry{name, false, clock_.Now() + first_within};
  return Heartbeat(this, id);
}

void Liveness::Watch(const std::string& name, Clock::Duration bound, std::function<WorkProgress()> probe) {
  const Clock::SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  const uint64_t steps = probe().steps;
  watched_.push_back(Watched{name, bound, std::move(probe), steps, now});
}

std::vector<std::string> Liveness::Overdue() const {
  const Clock::SteadyTime now = clock_.Now();
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) {
    if (!entry.parked && now > entry.due) out.push_back(entry.name);
  }
  for (Watched& w : watched_) {
    const WorkProgress progress = w.probe();
    // An idle worker counts as moved, so its bound runs from the last call that saw it idle. With
    // a bound of 30 s and steps unchanged since a call at 100 s, a call at 130 s passes and one at
    // 131 s reports it.
    if (!progress.busy || progress.steps != w.steps) {
      w.steps = progress.steps;
      w.moved = now;
    } else if (now - w.moved > w.bound) {
      out.push_back(w.name);
    }
  }
  return out;
}

void Liveness::Beat(uint64_t id, Clock::Duration within) {
  const Clock::SteadyTime due = clock_.Now() + within;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.parked = false;
  it->second.due = due;
}

void Liveness::Park(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.parked = true;
}

void Liveness::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

}  // namespace quorvel::service
