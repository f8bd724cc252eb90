#include "run/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quorvel::run {
namespace {

TEST(WorkerThreadTest, RunsOnASmallStackAndJoins) {
  std::atomic<int> ran{0};
  std::vector<WorkerThread> workers;
  for (int i = 0; i < 64; ++i) {
    auto w = WorkerThread::Start([&] {
      pthread_attr_t attr;
      size_t size = 0;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      if (size <= 2 * WorkerThread::kDefaultStackSize) ++ran;
    });
    ASSERT_TRUE(w.ok()) << w.error().message();
    workers.push_back(std::move(*w));
  }
  for (auto& w : workers) w.Join();
  EXPECT_EQ(ran, 64);
}

TEST(WorkerThreadTest, DestructorAndMoveJoin) {
  std::atomic<bool> done{false};
  {
    auto w = WorkerThread::Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
    });
    ASSERT_TRUE(w.ok());
    WorkerThread moved = std::move(*w);
    EXPECT_FALSE(w->Joinable());
    EXPECT_TRUE(moved.Joinable());
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quorvel::run
