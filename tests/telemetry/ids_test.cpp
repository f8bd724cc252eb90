#include "telemetry/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace quorvel::telemetry {
namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Enough IDs to run through the per-thread pool several times, so refills
// and the boundary between two fills are covered.
TEST(Ids, NonZeroAndDistinctAcrossRefills) {
  std::set<std::array<uint8_t, 8>> spans;
  std::set<std::array<uint8_t, 16>> traces;
  for (int i = 0; i < 3000; ++i) {
    auto s = NewSpanId();
    auto t = NewTraceId();
    EXPECT_FALSE(AllZero(s));
    EXPECT_FALSE(AllZero(t));
    spans.insert(s);
    traces.insert(t);
  }
  EXPECT_EQ(spans.size(), 3000u);
  EXPECT_EQ(traces.size(), 3000u);
}

TEST(Ids, ThreadsNeverShareBytes) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<std::vector<std::array<uint8_t, 8>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(NewSpanId());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::array<uint8_t, 8>> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A forked child must not hand out the IDs its parent's pool still holds.
TEST(Ids, ForkedChildDrawsFreshBytes) {
  (void)NewTraceId();  // the pool is filled and partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto id = NewTraceId();
    ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  auto parent = NewTraceId();
  std::array<uint8_t, 16> child{};
  ssize_t n = read(fds[0], child.data(), child.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, static_cast<ssize_t>(child.size()));
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace quorvel::telemetry
