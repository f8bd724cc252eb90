/*
 * A background thread runs Tick periodically: until the service is ready it takes the phase from
 * waiting_for, then it sends changed status text and watchdog pings and rewrites the status file.
 * Ready and Stopping send their messages at once instead of waiting for a Tick, and the exchanged
 * flags keep each message to one sending. The destructor ends the thread before it removes the
 * file.
 */
#include "service/service_reporter.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/system_error.h"
#include "service/notify.h"

namespace quorvel::service {

ServiceReporter::ServiceReporter(RunStatus& status, Liveness& liveness, ReporterOptions options, log::Logger logger)
    : status_(status),
      liveness_(liveness),
      options_(std::move(options)),
      logger_(std::move(logger)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      started_(clock_.Now()) {}

ServiceReporter::~ServiceReporter() {
  // Cancelling has to come before the join, or the loop would not end. The file goes last, since a
  // Tick still running could write it again.
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
  // A status file without a monitor behind it would mislead the reader.
  if (!options_.status_path.empty()) ::unlink(options_.status_path.c_str());
}

Error ServiceReporter::Start() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  try {
    thread_ = std::thread([this, ctx = ctx] { Loop(ctx); });
  } catch (const std::system_error& e) {
    return SystemError("could not start the service reporter", e);
  }
  return Error();
}

void ServiceReporter::Ready() {
  status_.SetPhase("running");
  SendReady();
}

void ServiceReporter::SendReady() {
  if (ready_.exchange(true)) return;
  Notify("READY=1\n" + StatusAssignment(StatusLine(status_.Snapshot(), clock_.WallNow())));
}

void ServiceReporter::Stopping() {
  if (stopping_.exchange(true)) return;
  status_.SetPhase("stopping");
  Notify("STOPPING=1\n" + StatusAssignment("stopping"));
}

void ServiceReporter::Loop(const Context& ctx) {
  Clock::Duration period = kStatusRefresh;
  // The service manager wants a ping at least every interval; twice per
  // interval leaves room for a late wake-up.
  if (options_.watchdog) period = std::min<Clock::Duration>(period, *options_.watchdog / 2);
  // The first Tick runs before any sleep. With a watchdog interval of 10 s the period is at most 5
  // s, and a true return from Sleep ends the loop.
  do {
    Tick();
  } while (!clock_.Sleep(ctx, period));
}

void ServiceReporter::Tick() {
  if (!ready_.load() && !stopping_.load() && options_.waiting_for) {
    const std::string waiting = options_.waiting_for();
    if (!waiting.empty()) {
      status_.SetPhase(waiting);
      // After kReadyGrace the service is reported ready although it still waits, and the phase
      // keeps the waiting text. A later Ready() then only changes the phase, and the next Tick
      // sends the new line.
      if (clock_.Now() - started_ >= kReadyGrace) SendReady();
    }
  }

  const RunSnapshot snapshot = status_.Snapshot();
  const std::string line = StatusLine(snapshot, clock_.WallNow());
  std::string message;
  if (line != last_line_) {
    message = StatusAssignment(line);
    last_line_ = line;
  }

  if (options_.watchdog) {
    const std::vector<std::string> overdue = liveness_.Overdue();
    if (overdue.empty()) {
      // The newline joins both assignments into one message.
      if (!message.empty()) message += "\n";
      message += "WATCHDOG=1";
      // Once progress resumes, pings do too, and a later stall is logged again.
      wedged_logged_ = false;
    } else if (!wedged_logged_) {
      // No more pings: the service manager restarts the agent once the
      // watchdog interval has passed.
      logger_.Error("no progress, stopping watchdog pings", {{"loops", overdue}});
      wedged_logged_ = true;
    }
  }
  if (!message.empty()) Notify(message);

  if (options_.status_path.empty()) return;
  StatusFileContent content = options_.identity;
  content.updated = clock_.WallNow();
  content.run = snapshot;
  if (Error err = WriteStatusFile(options_.status_path, content)) {
    // Logs once per run of failures; a successful write re-arms the warning.
    if (!file_failed_logged_) logger_.Warn("could not write the status file", {{"err", err}});
    file_failed_logged_ = true;
  } else {
    file_failed_logged_ = false;
  }
}

}  // namespace quorvel::service
