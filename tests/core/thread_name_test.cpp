#include "core/thread_name.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace quorvel {
namespace {

// The names of all threads of this process, as top and perf read them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

// Runs `name` on a fresh thread and returns the process's thread names while
// that thread is still alive.
std::multiset<std::string> NamesWhileRunning(const std::string& name) {
  std::promise<void> named, done;
  std::thread t([&] {
    SetThreadName(name);
    named.set_value();
    done.get_future().wait();
  });
  named.get_future().wait();
  std::multiset<std::string> names = ThreadNames();
  done.set_value();
  t.join();
  return names;
}

TEST(ThreadNameTest, NamesOnlyTheCallingThread) {
  std::multiset<std::string> names = NamesWhileRunning("loop-v4");
  EXPECT_EQ(names.count("loop-v4"), 1u);
  // The test's own thread keeps its name.
  std::ifstream self("/proc/thread-self/comm");
  std::string own;
  std::getline(self, own);
  EXPECT_NE(own, "loop-v4");
  EXPECT_EQ(ThreadNames().count("loop-v4"), 0u);  // gone with its thread
}

TEST(ThreadNameTest, LongNamesAreCutToWhatTheKernelKeeps) {
  std::multiset<std::string> names = NamesWhileRunning("config-manager-reload");
  EXPECT_EQ(names.count("config-manager-"), 1u);  // 15 bytes
}

}  // namespace
}  // namespace quorvel
