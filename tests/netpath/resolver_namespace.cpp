/*
 * Runs the current test a second time in a child process whose /etc/resolv.conf names the test DNS
 * server, leaving the file of the parent's system untouched. The parent writes a temporary
 * resolv.conf, starts its own binary through unshare with a filter for this one test, and waits.
 * Two environment variables tell the child which file to bind mount and which namespace it must
 * have left. Only the child gets true; the parent reports the child's failure as its own.
 */
#include "netpath/resolver_namespace.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/testnet.h"

extern char** environ;

namespace quorvel::netpath::testing {
namespace {

constexpr char kResolvEnv[] = "QUORVEL_NETPATH_TEST_RESOLV_CONF";
constexpr char kParentNsEnv[] = "QUORVEL_NETPATH_PARENT_MNT_NS";

// The link text identifies the namespace; it is empty if the link can't be read.
std::string MountNamespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
}

bool RunInChild() {
  const char* resolv = std::getenv(kResolvEnv);
  const char* parent_ns = std::getenv(kParentNsEnv);
  if (parent_ns == nullptr || MountNamespace() == parent_ns || MountNamespace().empty()) {
    ADD_FAILURE() << "not in a mount namespace of its own; refusing to touch /etc/resolv.conf";
    return false;
  }
  // A second call in the same process must not stack another mount.
  static bool mounted = false;
  if (!mounted) {
    if (mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind mount of " << resolv << ": " << std::strerror(errno);
      return false;
    }
    mounted = true;
  }
  return true;
}

}  // namespace

bool InTestResolverNamespace() {
  if (std::getenv(kResolvEnv) != nullptr) return RunInChild();

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  char dir_template[] = "/tmp/quorvel-netpath-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return false;
  }
  std::string dir = dir_template;
  std::string resolv = dir + "/resolv.conf";
  {
    // The inner block closes the file, so its content is written out before the child starts.
    std::ofstream out(resolv);
    out << "nameserver " << ::quorvel::testing::kDnsServer << "\n";
  }

  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Private propagation keeps the child's bind mount from reaching the parent's namespace.
  std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", "--",
                                   self, filter};
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kResolvEnv) + "=" + resolv);
  env_strings.push_back(std::string(kParentNsEnv) + "=" + MountNamespace());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data());
  int status = 0;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The child mounts this file, so it may go only after the child has ended.
  std::filesystem::remove_all(dir, ec);
  if (rc != 0) {
    ADD_FAILURE() << "starting unshare: " << std::strerror(rc);
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed inside the mount namespace (its output is above), status " << status;
  // False even on success, because the child has already run the test body.
  return false;
}

}  // namespace quorvel::netpath::testing
