#include "core/task_group.h"

namespace quorvel {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Go(Task task) {
  std::lock_guard lock(mu_);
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
