// ChildProcess runs a program as a child with posix_spawnp: the arguments go
// to the program as they are (no shell), its standard output is a pipe the
// owner reads, standard input and error are /dev/null, no other file
// descriptor of the agent is inherited, and its environment is only what
// the owner hands it (never the agent's own, which holds credentials). Kill() may come from any thread (a
// context's cancellation) at any time: the child is only reaped after the
// kill path has been shut, so a signal can never hit a recycled process id.
//
// Owned by one runner. Kill() is safe from any thread; the other members are
// for the owner's thread. The destructor kills and reaps a child still
// running, so no zombie outlives the object.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvel::netpath {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv[0]` (looked up through the agent's PATH) with `argv` and
  // `environment` ("NAME=value" entries) as its whole environment.
  Error Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  // The read end of the child's standard output; -1 before Start.
  int stdout_fd() const { return stdout_fd_; }
  // Closes the read end (the child then gets SIGPIPE on its next write).
  void CloseStdout();
  // Sends SIGKILL unless the child has already been waited for.
  void Kill();
  // Waits for the child to end and reaps it. Empty for exit status 0;
  // otherwise "exit status N" or "signal: killed" (and the other signal
  // names).
  Error Wait();
  pid_t pid() const { return pid_; }

 private:
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;  // guarded by mu_
  int stdout_fd_ = -1;
};

}  // namespace quorvel::netpath
