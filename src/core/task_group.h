// TaskGroup runs tasks on their own threads under one derived context. The
// first task that fails cancels that context (so its siblings stop), and Wait()
// returns that first error after every task has been joined.
//
// Owned by the code that creates it; Go() and Wait() may be called from any
// thread. The destructor cancels and joins whatever is still running, so no
// task outlives its group.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace quorvel {

class TaskGroup {
 public:
  using Task = std::function<Error(const Context& ctx)>;

  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled by the first failure, by Cancel(), or when
  // the parent is done.
  const Context& context() const { return ctx_; }

  void Go(Task task);
  // Joins every task started so far and returns the first error (empty when
  // all succeeded). Tasks may still be added afterwards.
  Error Wait();
  void Cancel();

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  Error first_error_;
};

}  // namespace quorvel
