#include "netpath/traceroute.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/logger.h"
#include "core/system_error.h"
#include "core/thread_name.h"

namespace quorvel::netpath {
namespace {

constexpr size_t kReadBufferSize = 4096;
// A line longer than this is cut; traceroute lines are under 200 bytes.
constexpr size_t kMaxLineLength = 64 * 1024;

// The program's whole environment: the agent's own holds credentials (an
// exporter's headers, for one) that are no business of a traceroute. PATH
// lets it find what it runs; the C locale keeps its numbers in the form the
// parser reads ("0.051", never "0,051").
std::vector<std::string> ProgramEnvironment() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
          "LC_ALL=C"};
}

}  // namespace

Result<std::unique_ptr<Traceroute>> Traceroute::New(std::string_view address,
                                                    TracerouteOptions options) {
  auto ip = IPAddress::Parse(address);
  if (!ip.ok() || !ip->IsValid()) return Error::New("invalid IP");
  try {
    return std::unique_ptr<Traceroute>(new Traceroute(*ip, std::move(options)));
  } catch (const std::system_error& e) {
    // The parser's task could not be started (thread or memory limit).
    return SystemError("starting the traceroute parser", e);
  }
}

Traceroute::Traceroute(IPAddress ip, TracerouteOptions options)
    : ip_(std::move(ip)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  trp_ = NewTracerouteParser(ctx_, options_.lookup);
}

Traceroute::~Traceroute() {
  // Cancelling kills the program (kill_on_cancel_), which ends the runner's
  // read; the waits of the runner and parser end with the context too.
  cancel_();
  if (runner_.joinable()) runner_.join();
  kill_on_cancel_.Reset();
  run_ended_.Reset();
  if (cancel_run_) cancel_run_();
  trp_.reset();
}

Error Traceroute::Start(const Context& ctx) {
  if (started_) return Error::New("traceroute already started");
  started_ = true;

  Clock& clock = options_.clock ? *options_.clock : RealClock();
  std::tie(run_ctx_, cancel_run_) = WithTimeout(ctx, options_.max_run_time, clock);
  run_ended_ = run_ctx_.OnCancel([this] { cancel_(); });

  Error err = child_.Start({options_.program, "-q", "2", "-w", "3", "-n", ip_.String()}, ProgramEnvironment());
  if (err) {
    started_ = false;  // Read() delivers nothing
    trp_->Close();
    return err;
  }
  kill_on_cancel_ = ctx_.OnCancel([this] { child_.Kill(); });
  try {
    runner_ = std::thread([this] { SetThreadName("traceroute"); Run(); });
  } catch (const std::system_error& e) {
    // Nobody would read the program's output: end it and reap it here.
    kill_on_cancel_.Reset();
    child_.Kill();
    child_.CloseStdout();
    (void)child_.Wait();
    started_ = false;
    trp_->Close();
    return SystemError("starting the traceroute runner", e);
  }
  return {};
}

void Traceroute::Run() {
  auto logger = log::Setup();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  CancelRegistration wake_on_cancel;
  if (wake >= 0) {
    wake_on_cancel = ctx_.OnCancel([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
  }

  // Lines are handed on with their line break; a last line without one is
  // incomplete and dropped.
  char buf[kReadBufferSize];
  std::string line;
  bool overlong = false;
  for (;;) {
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = poll(fds, wake >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logger.Info("Error reading from traceroute pipe: " + SystemErrorText(errno));
      break;
    }
    if (fds[1].revents != 0) break;  // cancelled: the program is being killed
    ssize_t n = read(child_.stdout_fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logger.Info("Error reading from traceroute pipe: " + SystemErrorText(errno));
      break;
    }
    bool stop = false;
    for (ssize_t i = 0; i < n && !stop; i++) {
      char c = buf[i];
      if (line.size() < kMaxLineLength) {
        line += c;
      } else {
        overlong = true;
      }
      if (c != '\n') continue;
      if (overlong) line.back() = '\n';
      overlong = false;
      if (!trp_->Send(std::move(line))) stop = true;
      line.clear();
    }
    if (stop) break;
  }
  wake_on_cancel.Reset();
  if (wake >= 0) close(wake);

  // Closing our end first: a program that still writes gets SIGPIPE
  // instead of blocking on a pipe nobody reads.
  child_.CloseStdout();
  Error exit = child_.Wait();
  if (exit) {
    if (exit.message() != "signal: killed") {
      logger.Info("Error finishing command: " + exit.message());
    }
    TraceRouteLine record;
    record.Err = Error::Wrap("traceroute error", exit);
    trp_->Emit(std::move(record));
  }
  trp_->Close();
}

std::optional<TraceRouteLine> Traceroute::Read() {
  if (!started_) return std::nullopt;
  // The trace's own context is marked done before the kill is sent, so a
  // record queued after the kill (the runner's "signal: killed" record)
  // is never handed out once the caller has cancelled.
  return trp_->Read(ctx_);
}

std::vector<TraceRouteLine> Traceroute::ReadAll() {
  std::vector<TraceRouteLine> lines;
  while (auto line = Read()) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace quorvel::netpath
