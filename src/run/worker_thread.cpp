/*
 * Start maps one region per thread, guard page first and stack above it, and passes the function
 * to the new thread through a heap pointer. Join waits for the thread and then unmaps the region.
 * started_ and stack_ record separately what is still owed, a pthread_join and an munmap, so a
 * worker that was moved from or failed to start owes neither and its destructor does nothing.
 */
#include "run/worker_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/system_error.h"

namespace quorvel::run {

namespace {

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(WorkerThread&& other) noexcept { *this = std::move(other); }

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // The target's own thread must end and its stack be unmapped before the fields are
    // overwritten, so assigning over a running worker blocks until its function returns.
    Join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
    stack_ = std::exchange(other.stack_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

Result<WorkerThread> WorkerThread::Start(std::function<void()> fn, size_t stack_size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = static_cast<size_t>(PTHREAD_STACK_MIN);
  // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 5 * 4096 = 20480.
  stack_size = (stack_size + page - 1) / page * page;

  WorkerThread worker;
  worker.mapped_ = stack_size + page;
  void* mem = ::mmap(nullptr, worker.mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
  if (mem == MAP_FAILED) return SystemError("mmap thread stack", errno);
  worker.stack_ = mem;
  // The lowest page stays inaccessible: an overflow faults instead of
  // writing into a neighbour.
  if (::mprotect(mem, page, PROT_NONE) != 0) {
    // errno is captured before munmap, which may overwrite it.
    Error err = SystemError("mprotect stack guard", errno);
    ::munmap(mem, worker.mapped_);
    // Cleared so that the destructor's Join does not unmap the region a second time.
    worker.stack_ = nullptr;
    return err;
  }

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    ::munmap(mem, worker.mapped_);
    worker.stack_ = nullptr;
    return SystemError("pthread_attr_init", rc);
  }
  pthread_attr_setstack(&attr, static_cast<char*>(mem) + page, stack_size);
  // If pthread_create fails, owned still frees the function; after success Trampoline's unique_ptr
  // deletes it.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  int rc = pthread_create(&worker.thread_, &attr, Trampoline, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::munmap(mem, worker.mapped_);
    worker.stack_ = nullptr;
    return SystemError("pthread_create", rc);
  }
  owned.release();  // the thread owns it now
  worker.started_ = true;
  return worker;
}

void WorkerThread::Join() {
  if (started_) {
    pthread_join(thread_, nullptr);
    started_ = false;
  }
  // Unmapping has to follow pthread_join, as the thread runs on this memory until it ends.
  if (stack_ != nullptr) {
    ::munmap(stack_, mapped_);
    stack_ = nullptr;
  }
}

}  // namespace quorvel::run
