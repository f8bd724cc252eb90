// Helpers for tests that start the agent binary: the environment the test
// was given, the set-up that runs in the agent's child before exec, and the
// check that the child wrote no sanitizer report.
//
// A sanitizer build reports faults that come at exit (a thread still using
// a destroyed static, a leak) after the agent's last record, often with
// the exit status still 0, so a test that runs the agent also looks at its
// standard error: ExpectNoSanitizerReport for a child the test waits for
// itself, RunAgentChild for a run from start to end.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "support/subprocess.h"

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

// The line of `err` that starts a sanitizer report (AddressSanitizer,
// LeakSanitizer, ThreadSanitizer, or an UndefinedBehaviorSanitizer
// "runtime error"), or "" when there is none.
inline std::string SanitizerReport(std::string_view err) {
  for (std::string_view marker : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error: "}) {
    const size_t at = err.find(marker);
    if (at == std::string_view::npos) continue;
    const size_t begin = err.rfind('\n', at);
    const size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(err.substr(from, err.find('\n', at) - from));
  }
  return "";
}

// Fails the test (and goes on) when the agent's standard error `err` holds
// a sanitizer report; the whole output follows the report's first line.
inline void ExpectNoSanitizerReport(std::string_view err) {
  const std::string report = SanitizerReport(err);
  if (!report.empty()) ADD_FAILURE() << "the agent wrote a sanitizer report: " << report << "\n"
                                     << err;
}

// RunSubprocess for the agent, with ExpectNoSanitizerReport on its output.
inline SubprocessResult RunAgentChild(SubprocessOptions options, std::chrono::milliseconds limit) {
  SubprocessResult r = RunSubprocess(std::move(options), limit);
  ExpectNoSanitizerReport(r.err);
  return r;
}

}  // namespace quorvel::testing
