// BatchProcessor queues finished spans (or log records) and exports them in
// batches from one worker thread: when a batch is full, when the batch
// timeout (counted on the injected Clock from the first item queued) passes,
// on ForceFlush and on Shutdown. With nothing queued the worker sleeps
// without a timer until an item arrives.
//
// The queue is bounded: Add() never blocks on the exporter; an item that
// does not fit is dropped and counted (dropped()). A collector that is down
// or hangs therefore costs the caller one mutex and a bounded amount of
// memory. Shutdown(ctx) exports what is queued until ctx ends, then cancels
// the export in flight, joins the worker and shuts the exporter down.
//
// Safe for concurrent use; Add() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "telemetry/exporter.h"

namespace quorvel::telemetry {

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  Clock::Duration batch_timeout = std::chrono::seconds(5);
  Clock* clock = nullptr;  // null: the real clock
};

template <typename T>
class BatchProcessor {
 public:
  BatchProcessor(std::shared_ptr<Exporter<T>> exporter, BatchOptions options);
  ~BatchProcessor();
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Queues `item`; drops it when the queue is full or after Shutdown.
  void Add(T item);
  // Returns once everything queued before the call was exported, or when
  // ctx ends (its error).
  Error ForceFlush(const Context& ctx);
  // Idempotent; the first call's result, later calls return no error.
  Error Shutdown(const Context& ctx);

  uint64_t dropped() const;
  uint64_t exported() const;
  // Export calls that failed (their batches are lost).
  uint64_t failed_exports() const;

 private:
  void Run();
  // REQUIRES: mu_ held.
  bool BatchReady() const;

  std::shared_ptr<Exporter<T>> exporter_;
  BatchOptions options_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;           // GUARDED_BY(mu_)
  CancelFunc wake_;               // GUARDED_BY(mu_): ends the worker's current wait
  Clock::SteadyTime batch_due_{};  // GUARDED_BY(mu_): when a partial batch leaves
  uint64_t enqueued_ = 0;         // GUARDED_BY(mu_): items accepted so far
  uint64_t handled_ = 0;          // GUARDED_BY(mu_): items exported or lost to a failed export
  uint64_t flush_target_ = 0;     // GUARDED_BY(mu_)
  bool stopping_ = false;         // GUARDED_BY(mu_)
  bool worker_done_ = false;      // GUARDED_BY(mu_)
  bool shut_down_ = false;        // GUARDED_BY(mu_)
  uint64_t dropped_ = 0;          // GUARDED_BY(mu_)
  uint64_t exported_ = 0;         // GUARDED_BY(mu_)
  uint64_t failed_exports_ = 0;   // GUARDED_BY(mu_)

  Context life_;  // cancelled when Shutdown gives up: aborts the export in flight
  CancelFunc end_life_;
  std::thread worker_;
};

extern template class BatchProcessor<SpanData>;
extern template class BatchProcessor<LogData>;

}  // namespace quorvel::telemetry
