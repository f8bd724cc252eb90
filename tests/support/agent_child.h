// Helpers for tests that start the agent binary: the environment the test
// was given, and the set-up that runs in the agent's child before exec.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvel::testing {

// The value of an environment variable of the test, or "" when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs in the agent's child: a private mount namespace with an empty tmpfs
// over /etc/default, so the machine's defaults file is never read. Does
// nothing when not root (the defaults file is then left as it is).
inline int IsolateDefaults() {
  if (geteuid() != 0) return 0;
  if (unshare(CLONE_NEWNS) != 0) return 1;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
  if (mount("tmpfs", "/etc/default", "tmpfs", 0, "mode=0755,size=1m") != 0) return 1;
  return 0;
}

}  // namespace quorvel::testing
