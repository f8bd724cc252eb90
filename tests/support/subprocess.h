// Subprocess runs a child process for a test and collects what it writes:
// either a program (Start: fork + exec) or a function of the test binary
// itself (Fork: the function runs in the forked child and its return value is
// the exit status, so a test can run real process-wide code, signal masks
// and environment included, without disturbing the test process).
//
// Standard output and standard error are captured separately through pipes
// and read while waiting, so a chatty child never blocks; standard input is
// fed from `stdin_data` (or /dev/null). Every wait is bounded by a time
// limit. The destructor kills (SIGKILL) and reaps a child that is still
// running, so no child outlives its test.
//
// Typical use:
//   quorvel::testing::SubprocessOptions o;
//   o.argv = {binary, "version"};
//   o.env_changes = {{"HOME", "/tmp/h"}, {"XDG_CONFIG_HOME", std::nullopt}};
//   auto r = quorvel::testing::RunSubprocess(o, std::chrono::seconds(10));
//   EXPECT_EQ(r.exit_code, 0) << r.err;
// or, for signals:
//   auto p = Subprocess::Start(o);               // Result<unique_ptr<Subprocess>>
//   (*p)->WaitForStderr("ready", 5s);
//   (*p)->Signal(SIGTERM);
//   auto r = (*p)->Wait(10s);
//
// A Subprocess object is used by one thread. Fork() must be called while the
// test process has a single thread (the usual case for GoogleTest), since
// only the calling thread exists in the child.
//
// Link: target_link_libraries(<test> PRIVATE quorvel_test_subprocess) and
// #include "support/subprocess.h".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvel::testing {

struct SubprocessOptions {
  // Start(): argv[0] is the program; a path, or a name looked up in $PATH
  // when it holds no "/". Ignored by Fork().
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value" entries); unset: the test
  // process's environment.
  std::optional<std::vector<std::string>> env;
  // Applied on top of that environment, in order: a value sets the
  // variable, std::nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  // Working directory of the child; empty: the test's.
  std::string cwd;
  // Written to the child's standard input, which is then closed.
  std::string stdin_data;
  // Runs in the child after the redirections and before exec (or the
  // function of Fork()). Keep to plain system calls (unshare, mount, open,
  // write). A non-zero result ends the child with status 127 and a message
  // on its standard error.
  std::function<int()> child_setup;
};

struct SubprocessResult {
  bool exited = false;    // ended through exit(); exit_code is valid
  int exit_code = -1;
  int term_signal = 0;    // the signal that ended it, when !exited
  bool timed_out = false; // the limit passed; the child was killed
  std::string out;        // everything it wrote to standard output
  std::string err;        // everything it wrote to standard error

  // "exit 0", "signal 15", "timed out" for failure messages.
  std::string Describe() const;
};

class Subprocess {
 public:
  static Result<std::unique_ptr<Subprocess>> Start(SubprocessOptions options);
  static Result<std::unique_ptr<Subprocess>> Fork(std::function<int()> body, SubprocessOptions options = {});

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !reaped_; }

  // Sends `sig` to the child (no-op once it has been reaped).
  Error Signal(int sig);

  // Reads output until `text` has appeared on standard error (or standard
  // output), the child ends, or `limit` passes. True when it appeared.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit);
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit);

  // Waits for the child to end, reading its output; after `limit` it is
  // killed and the result says timed_out. Output is read to the end (at
  // most one more second once the child has gone, in case a grandchild
  // holds the pipes open).
  SubprocessResult Wait(std::chrono::milliseconds limit);

  // What has been read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Subprocess() = default;
  static Result<std::unique_ptr<Subprocess>> Launch(const SubprocessOptions& options,
                                                    const std::function<int()>* body);
  // Reads whatever is available within `slice`; false when both pipes are closed.
  bool Pump(std::chrono::milliseconds slice);
  bool Reap(bool block);
  bool WaitForText(const std::string* stream, std::string_view text, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool timed_out_ = false;
  std::string out_;
  std::string err_;
};

// Start() and Wait(limit) in one call. A failure to start is reported as a
// result with exited == false and the reason in err.
SubprocessResult RunSubprocess(SubprocessOptions options, std::chrono::milliseconds limit);

}  // namespace quorvel::testing
