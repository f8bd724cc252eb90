#include "telemetry/batch_processor.h"

#include <type_traits>

#include "core/thread_name.h"
#include "telemetry/record_counts.h"

namespace quorvel::telemetry {

const Error& ErrExporterShutdown() {
  static const Error err = Error::New("exporter is shut down");
  return err;
}

template <typename T>
BatchProcessor<T>::BatchProcessor(std::shared_ptr<Exporter<T>> exporter, BatchOptions options)
    : exporter_(std::move(exporter)),
      options_(options),
      clock_(options.clock ? *options.clock : RealClock()) {
  if (options_.max_batch == 0) options_.max_batch = 1;
  if (options_.max_queue < options_.max_batch) options_.max_queue = options_.max_batch;
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  end_life_ = end;
  worker_ = std::thread([this] {
    SetThreadName(std::is_same_v<T, SpanData> ? "span-exporter" : "log-exporter");
    Run();
  });
}

template <typename T>
BatchProcessor<T>::~BatchProcessor() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // no grace: whatever is still queued at destruction is dropped
  (void)Shutdown(ctx);
}

template <typename T>
bool BatchProcessor<T>::BatchReady() const {
  // A pending flush counts as ready until handled_ catches up. With 1200 items queued and batches
  // of 512, the worker runs rounds of 512, 512 and 176 without sleeping in between.
  return queue_.size() >= options_.max_batch || stopping_ || flush_target_ > handled_;
}

template <typename T>
void BatchProcessor<T>::Add(T item) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue) {
    ++dropped_;
    CountDroppedRecords(1);
    return;
  }
  queue_.push_back(std::move(item));
  ++enqueued_;
  // The first item starts the batch timer; the worker, asleep without one
  // while the queue was empty, is woken to keep it.
  if (queue_.size() == 1) batch_due_ = clock_.Now() + options_.batch_timeout;
  if ((queue_.size() == 1 || queue_.size() >= options_.max_batch) && wake_) wake_();
}

template <typename T>
void BatchProcessor<T>::Run() {
  for (;;) {
    auto [wait_ctx, wake] = WithCancel(life_);
    // With nothing queued the worker sleeps until an item arrives; with a
    // partial batch until its timer is due; otherwise it exports at once.
    bool wait_for_items = false;
    Clock::Duration until_due{0};
    {
      std::lock_guard lock(mu_);
      wake_ = wake;
      if (!BatchReady() && !life_.Done()) {
        if (queue_.empty()) {
          wait_for_items = true;
        } else {
          until_due = batch_due_ - clock_.Now();
        }
      }
    }
    if (wait_for_items || until_due > Clock::Duration::zero()) {
      if (wait_for_items) {
        wait_ctx.Wait();
      } else {
        (void)clock_.Sleep(wait_ctx, until_due);
      }
      {
        std::lock_guard lock(mu_);
        wake_ = nullptr;
      }
      wake();
      continue;  // look again: woken by an item, a full batch, a flush or the timer
    }
    std::vector<T> batch;
    bool stop;
    {
      std::lock_guard lock(mu_);
      wake_ = nullptr;
      stop = stopping_ && (queue_.empty() || life_.Done());
      if (!life_.Done()) {
        size_t n = std::min(queue_.size(), options_.max_batch);
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // What is left waits a whole timeout of its own.
        if (!queue_.empty()) batch_due_ = clock_.Now() + options_.batch_timeout;
      }
    }
    wake();
    if (!batch.empty()) {
      Error err = exporter_->Export(life_, batch);
      std::lock_guard lock(mu_);
      handled_ += batch.size();
      if (err) {
        ++failed_exports_;
        CountDroppedRecords(batch.size());
      } else {
        exported_ += batch.size();
        CountExportedRecords(batch.size());
      }
    }
    {
      std::lock_guard lock(mu_);
      if (life_.Done()) {
        dropped_ += queue_.size();
        CountDroppedRecords(queue_.size());
        handled_ += queue_.size();
        queue_.clear();
      }
      if (handled_ >= flush_target_ || queue_.empty()) cv_.notify_all();
      if (stop || (stopping_ && queue_.empty())) {
        worker_done_ = true;
        cv_.notify_all();
        return;
      }
    }
  }
}

template <typename T>
Error BatchProcessor<T>::ForceFlush(const Context& ctx) {
  // Registered before the lock is taken: the callback runs at once when ctx
  // is already done, and it takes the lock itself.
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (worker_done_) return Error();
  flush_target_ = std::max(flush_target_, enqueued_);
  const uint64_t target = enqueued_;
  if (wake_) wake_();
  cv_.wait(lock, [&] { return handled_ >= target || worker_done_ || ctx.Done(); });
  if (handled_ >= target || worker_done_) return Error();
  return ctx.Err();
}

template <typename T>
Error BatchProcessor<T>::Shutdown(const Context& ctx) {
  Error result;
  {
    CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (shut_down_) return Error();
    shut_down_ = true;
    stopping_ = true;
    if (wake_) wake_();
    cv_.wait(lock, [&] { return worker_done_ || ctx.Done(); });
    if (!worker_done_) result = ctx.Err();
  }
  // Past the deadline: abort the export in flight and drop the rest.
  end_life_();
  // The worker needs mu_ to finish, so the lock must be released before this join.
  if (worker_.joinable()) worker_.join();
  Error exporter_err = exporter_->Shutdown(ctx);
  return Error::Join({result, exporter_err});
}

template <typename T>
uint64_t BatchProcessor<T>::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

template <typename T>
uint64_t BatchProcessor<T>::exported() const {
  std::lock_guard lock(mu_);
  return exported_;
}

template <typename T>
uint64_t BatchProcessor<T>::failed_exports() const {
  std::lock_guard lock(mu_);
  return failed_exports_;
}

// The member definitions live in this source file, so another item type needs its own
// instantiation here.
template class BatchProcessor<SpanData>;
template class BatchProcessor<LogData>;

}  // namespace quorvel::telemetry
