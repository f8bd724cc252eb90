/*
 * Runs a child process with its standard streams on pipes and turns its output and ending into a
 * SubprocessResult. Start and Fork both go through Launch, which prepares the environment, forks,
 * feeds standard input and hands back an object holding the pid and two read ends. From then on
 * Pump moves pipe data into out_ and err_, Reap collects the exit status once, and the waiting
 * methods alternate the two until a deadline. The child reports its own setup failures as text on
 * standard error and status 127, so a program that can't be executed still counts as a successful
 * Start.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace quorvel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Setting -1 makes a second call harmless and tells Pump that this stream has ended.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Writes all of `data`; used in the child only.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Leaves through _exit so that the forked copy runs none of the test process's exit handlers.
[[noreturn]] void ChildFail(const char* what) {
  char msg[512];
  int n = std::snprintf(msg, sizeof msg, "subprocess: %s: %s\n", what, std::strerror(errno));
  if (n > 0) WriteAll(2, msg, static_cast<size_t>(n));
  _exit(127);
}

// Builds the list in one pass over the base and one over the changes, where a later value for a
// name replaces the earlier one in its old position. Base A=1, B=2 with changes A removed and C=3
// gives B=2, C=3.
std::vector<std::string> BuildEnv(const SubprocessOptions& o) {
  std::vector<std::string> base;
  if (o.env) {
    base = *o.env;
  } else {
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
  }
  // Keep the order of first appearance, apply changes by name.
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  std::map<std::string, size_t> index;
  auto set = [&](const std::string& name, std::optional<std::string> value) {
    auto it = index.find(name);
    if (it == index.end()) {
      index[name] = entries.size();
      entries.emplace_back(name, std::move(value));
    } else {
      entries[it->second].second = std::move(value);
    }
  };
  for (const auto& kv : base) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [name, value] : o.env_changes) set(name, value);
  std::vector<std::string> out;
  for (const auto& [name, value] : entries) {
    // A removed name is still in entries without a value and is skipped here; an empty value is
    // kept as "NAME=".
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace

std::string SubprocessResult::Describe() const {
  // Tested first because a child killed at the limit normally carries signal 9 as well.
  if (timed_out) return "timed out";
  if (exited) return "exit " + std::to_string(exit_code);
  if (term_signal) return "signal " + std::to_string(term_signal);
  return "not started";
}

Result<std::unique_ptr<Subprocess>> Subprocess::Start(SubprocessOptions options) {
  if (options.argv.empty()) return Error::New("subprocess: empty argv");
  return Launch(options, nullptr);
}

Result<std::unique_ptr<Subprocess>> Subprocess::Fork(std::function<int()> body, SubprocessOptions options) {
  return Launch(options, &body);
}

Result<std::unique_ptr<Subprocess>> Subprocess::Launch(const SubprocessOptions& o, const std::function<int()>* body) {
  // Everything the child needs is prepared before fork().
  std::vector<std::string> env = BuildEnv(o);
  // These pointers refer to the strings in env, which must stay unchanged until the exec.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = o.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec removes the original pipe ends from the new program, while the dup2 copies on 0,
  // 1 and 2 stay open. An inherited write end of in_pipe would keep the program from ever seeing
  // the end of its input.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]), close(in_pipe[1]);
    return Error::New(std::string("pipe: ") + std::strerror(errno));
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]), close(in_pipe[1]), close(out_pipe[0]), close(out_pipe[1]);
    return Error::New(std::string("pipe: ") + std::strerror(errno));
  }

  // Text still buffered at the fork would exist in both processes, and a Fork child would flush
  // its copy into the captured output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return Error::New(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The child: default signal dispositions and an empty mask, so the
    // child sees signals as a freshly started program would.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) ChildFail("dup2");
    // A group of its own, numbered like the pid, lets kill(-pid_) reach descendants too.
    setpgid(0, 0);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) ChildFail("chdir");
    if (o.child_setup && o.child_setup() != 0) ChildFail("child setup");
    if (body) {
      // Run the function as the whole program of this process.
      environ = envp.data();
      // Only the low 8 bits reach the parent, so a return value of 256 reads as 0. The flush is
      // needed because _exit skips stdio buffers.
      int status = (*body)();
      std::fflush(nullptr);
      _exit(status);
    }
    if (argv_store[0].find('/') == std::string::npos) {
      // execvp takes both $PATH and the environment from environ, so a changed PATH decides which
      // program is found.
      environ = envp.data();
      execvp(argv[0], argv.data());
    } else {
      execve(argv[0], argv.data(), envp.data());
    }
    ChildFail("exec");
  }

  // While the parent held these write ends, Pump would never see the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Small inputs fit the pipe; larger ones are written while the child runs.
  if (!o.stdin_data.empty()) {
    // A child may exit without reading its input. With SIGPIPE ignored the write fails and the
    // loop drops the rest, instead of the signal ending the test.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const char* p = o.stdin_data.data();
    size_t n = o.stdin_data.size();
    while (n > 0) {
      ssize_t w = write(in_pipe[1], p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    sigaction(SIGPIPE, &old, nullptr);
  }
  close(in_pipe[1]);

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  // Pump reads until nothing is left, which would block on an ordinary descriptor.
  fcntl(p->out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(p->err_fd_, F_SETFL, O_NONBLOCK);
  return p;
}

Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    // The child leads its own process group; take anything it started too.
    kill(-pid_, SIGKILL);
    // Covers a child that has not yet reached setpgid, when no such group exists.
    kill(pid_, SIGKILL);
    Reap(true);
  }
  CloseFd(&out_fd_);
  CloseFd(&err_fd_);
}

Error Subprocess::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (reaped_) return Error();
  if (kill(pid_, sig) != 0) return Error::New(std::string("kill: ") + std::strerror(errno));
  return Error();
}

bool Subprocess::Pump(std::chrono::milliseconds slice) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(slice.count()));
  // A timeout counts as still open; callers keep their own deadlines.
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    int* fd = fds[i].fd == out_fd_ ? &out_fd_ : &err_fd_;
    std::string* sink = fds[i].fd == out_fd_ ? &out_ : &err_;
    char buf[8192];
    for (;;) {
      ssize_t got = read(*fd, buf, sizeof buf);
      if (got > 0) {
        sink->append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) CloseFd(fd);
      if (got < 0 && errno == EINTR) continue;
      break;  // EAGAIN or closed
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Subprocess::Reap(bool block) {
  if (reaped_) return true;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

bool Subprocess::WaitForText(const std::string* stream, std::string_view text, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    // Looking before checking the clock lets text already read succeed even with a zero limit.
    if (stream->find(text) != std::string::npos) return true;
    if (Clock::now() >= end) return false;
    bool open = Pump(std::chrono::milliseconds(20));
    if (!open && Reap(false)) return stream->find(text) != std::string::npos;
    if (!open) {
      // Pipes closed but the child still runs: nothing more will come.
      return false;
    }
  }
}

bool Subprocess::WaitForStderr(std::string_view text, std::chrono::milliseconds limit) {
  return WaitForText(&err_, text, limit);
}

bool Subprocess::WaitForStdout(std::string_view text, std::chrono::milliseconds limit) {
  return WaitForText(&out_, text, limit);
}

SubprocessResult Subprocess::Wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!Reap(false)) {
    if (Clock::now() >= end) {
      timed_out_ = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      Reap(true);
      break;
    }
    // With both pipes closed Pump returns at once, so the loop would spin without the sleep.
    if (!Pump(std::chrono::milliseconds(20))) {
      // Output closed; poll the exit in small steps.
      usleep(5000);
    }
  }
  auto drain_end = Clock::now() + std::chrono::seconds(1);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_end) Pump(std::chrono::milliseconds(20));

  SubprocessResult r;
  r.timed_out = timed_out_;
  if (WIFEXITED(status_)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    r.term_signal = WTERMSIG(status_);
  }
  r.out = out_;
  r.err = err_;
  return r;
}

// When Start fails, Describe() on the result says "not started".
SubprocessResult RunSubprocess(SubprocessOptions options, std::chrono::milliseconds limit) {
  auto p = Subprocess::Start(std::move(options));
  if (!p.ok()) {
    SubprocessResult r;
    r.err = p.error().message();
    return r;
  }
  return (*p)->Wait(limit);
}

}  // namespace quorvel::testing
