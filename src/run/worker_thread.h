// WorkerThread is a joinable thread with a small, fixed stack, for work that
// runs in thousands of copies at once (one worker per server of a batch).
// std::thread reserves the process's default stack (8 MiB of address space
// each); these threads reserve kDefaultStackSize, so a batch of 5,000
// servers costs 1.25 GiB of address space instead of 40 GiB. The stacks are
// the worker's own mappings, unmapped at Join: the C library would otherwise
// keep up to 40 MiB of finished threads' stacks, touched pages included,
// resident for reuse long after a large batch.
//
// Owned by the code that starts it; Join() (or the destructor) waits for the
// function to return. Not copyable; one owner thread calls Join.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.h"

namespace quorvel::run {

class WorkerThread {
 public:
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps its per-thread state in the thread-local area,
  // which the C library carves out of the given stack (about 900 KiB).
  static constexpr size_t kDefaultStackSize = 4 * 1024 * 1024;
#else
  // Enough for an NTP check with its logging and protobuf work, also in
  // AddressSanitizer builds (which enlarge frames).
  static constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

  WorkerThread() = default;
  ~WorkerThread() { Join(); }
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `fn` on a new thread. Fails (and runs nothing) when the system
  // refuses a thread, for example at its thread limit.
  static Result<WorkerThread> Start(std::function<void()> fn, size_t stack_size = kDefaultStackSize);

  bool Joinable() const { return started_; }
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
  void* stack_ = nullptr;  // mapping: guard page, then the stack
  size_t mapped_ = 0;
};

}  // namespace quorvel::run
