#include "frame/signal_watcher.h"

#include <pthread.h>

#include <cstdio>

#include "core/thread_name.h"

namespace quorvel::frame {

SignalWatcher::SignalWatcher(CancelFunc cancel, CancelFunc immediate)
    : cancel_(std::move(cancel)), immediate_(std::move(immediate)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // Blocked before the thread exists, so it and every later thread inherit
  // the mask and the signals can only be taken by sigwait() below.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    SetThreadName("signals");
    Loop();
  });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Loop() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    const int before = received_.fetch_add(1);
    if (before == 0 && cancel_) cancel_();
    if (before == 1 && immediate_) immediate_();
  }
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // A thread-directed signal wakes exactly this sigwait(); it is consumed
  // there and never reaches the default action.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace quorvel::frame
