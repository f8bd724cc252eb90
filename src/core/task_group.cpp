#include "core/task_group.h"

#include <system_error>

#include "core/system_error.h"

namespace quorvel {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  // Only joins here: an owner that wants the first error calls Wait() itself.
  (void)Wait();
}

void TaskGroup::Go(Task task) {
  std::unique_lock lock(mu_);
  try {
    threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    if (err) {
      bool first = false;
      {
        std::lock_guard inner(mu_);
        if (first_error_.ok()) {
          first_error_ = err;
          first = true;
        }
      }
      if (first) cancel_(err);
    }
  });
  } catch (const std::system_error& e) {
    // No thread could be made (the process is at its thread limit): the
    // task counts as failed, like any task that could not do its work.
    Error err = SystemError("could not start a task", e);
    bool first = first_error_.ok();
    if (first) first_error_ = err;
    lock.unlock();
    if (first) cancel_(err);
  }
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return first_error_;
      joining.swap(threads_);
    }
    for (auto& t : joining) t.join();
  }
}

void TaskGroup::Cancel() { cancel_(Error()); }

}  // namespace quorvel
