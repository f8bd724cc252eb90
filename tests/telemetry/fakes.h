// Test doubles for the telemetry tests: an exporter that records batches and
// can be told to fail or to hang until its context ends. Safe for
// concurrent use (the processor's worker exports while the test reads).
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "telemetry/exporter.h"

namespace quorvel::telemetry::testing {

template <typename T>
class RecordingExporter : public Exporter<T> {
 public:
  Error Export(const Context& ctx, const std::vector<T>& batch) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    if (hang_) {
      lock.unlock();
      ctx.Wait();
      return ctx.Err();
    }
    if (fail_) return Error::New("collector unavailable");
    batches_.push_back(batch);
    cv_.notify_all();
    return Error();
  }
  Error Shutdown(const Context&) override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
    return Error();
  }

  void set_hang(bool v) {
    std::lock_guard lock(mu_);
    hang_ = v;
  }
  void set_fail(bool v) {
    std::lock_guard lock(mu_);
    fail_ = v;
  }
  std::vector<std::vector<T>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<T> all() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& b : batches_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  // Waits (real time, bounded) until Export has been entered `n` times.
  bool WaitForCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  bool fail_ = false;
  int calls_ = 0;
  int shutdowns_ = 0;
  std::vector<std::vector<T>> batches_;
};

}  // namespace quorvel::telemetry::testing
