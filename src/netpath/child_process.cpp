/*
 * Runs one external program with its standard output on a pipe, and ends and reaps it. Start
 * spawns the child and keeps the read end of the pipe, Kill may come from another thread while
 * Wait blocks, and the destructor does whatever of this is still due. The mutex and `reaped_`
 * together make sure that Kill signals the process id only while it still belongs to this child.
 */
#include "netpath/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/system_error.h"

namespace quorvel::netpath {
namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

// Kill comes first because Wait would otherwise block until the program ended by itself. For a
// child already reaped, Kill does nothing and Wait returns an error that is ignored.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    (void)Wait();
  }
  CloseStdout();
}

Error ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  if (argv.empty()) return Error::New("no program given");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order added, so this copy must precede the closing of descriptors from
  // 3 up. The copy on descriptor 1 does not inherit close-on-exec and stays open in the program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the agent (sockets, state files) leaks into the child, even
  // descriptors that some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The agent may block signals for its signal watcher; the child starts
  // with an empty mask and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or a reader would never see the end of the output after
  // the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return SystemError("starting " + argv[0], rc);
  }
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    reaped_ = false;
  }
  stdout_fd_ = fds[0];
  return {};
}

void ChildProcess::CloseStdout() {
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    // Makes a second call harmless: the number may by then belong to another open file.
    stdout_fd_ = -1;
  }
}

void ChildProcess::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

Error ChildProcess::Wait() {
  if (pid_ <= 0) return Error::New("process not started");
  if (reaped_) return Error::New("wait: process already waited for");
  // Wait for the end without reaping, so the id stays ours while Kill() can
  // still run; then shut Kill() out and reap.
  siginfo_t info{};
  int rc;
  do {
    // This long wait runs without the lock, so Kill can still take it and end the child.
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int status = 0;
  {
    std::lock_guard lock(mu_);
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Set even when waitpid failed, so that Kill no longer signals this id.
    reaped_ = true;
    if (r < 0) return SystemError("wait", errno);
  }
  // Exit code 0 gives an empty Error and code 3 gives "exit status 3"; a child ended by Kill gives
  // "signal: killed".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + SignalName(WTERMSIG(status)));
  return Error::New("wait: unexpected status " + std::to_string(status));
}

}  // namespace quorvel::netpath
