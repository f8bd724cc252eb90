// SignalWatcher turns the first SIGINT or SIGTERM into the cancellation of the
// root context. It blocks both signals for the whole process and receives them
// on one thread of its own with sigwait(), so no handler ever runs on an
// arbitrary thread. The second signal runs the immediate-stop function (the
// operator insists: work that an orderly stop would finish is cut short);
// later ones are taken and dropped, so no signal during shutdown can kill
// the process.
//
// Owned by the root-command runner. Construct it before any other thread
// starts (threads inherit the blocked mask). Stop() (or the destructor) ends
// the subscription and joins the thread; the signals stay blocked afterwards,
// so one arriving between the command's return and the process exit is
// harmless. Not copyable; Stop() is called from the owning thread.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "core/context.h"

namespace quorvel::frame {

class SignalWatcher {
 public:
  // Starts watching; `cancel` runs once, on the watcher thread, at the first
  // SIGINT or SIGTERM, and `immediate` (when given) at the second.
  explicit SignalWatcher(CancelFunc cancel, CancelFunc immediate = nullptr);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ends the subscription and joins the watcher thread. Idempotent.
  void Stop();

  // The number of SIGINT/SIGTERM received so far.
  int received() const { return received_.load(); }

 private:
  void Loop();

  CancelFunc cancel_;
  CancelFunc immediate_;
  sigset_t set_{};
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace quorvel::frame
