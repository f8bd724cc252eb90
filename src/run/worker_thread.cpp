#include "run/worker_thread.h"

#include <cstring>
#include <string>
#include <utility>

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
    Join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Result<WorkerThread> WorkerThread::Start(std::function<void()> fn, size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Error::New(std::string("pthread_attr_init: ") + std::strerror(rc));
  }
  if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = static_cast<size_t>(PTHREAD_STACK_MIN);
  if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    pthread_attr_destroy(&attr);
    return Error::New(std::string("pthread_attr_setstacksize: ") + std::strerror(rc));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  WorkerThread worker;
  int rc = pthread_create(&worker.thread_, &attr, Trampoline, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::New(std::string("pthread_create: ") + std::strerror(rc));
  owned.release();  // the thread owns it now
  worker.started_ = true;
  return worker;
}

void WorkerThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace quorvel::run
