// ServiceReporter keeps the service manager and the operator informed while
// the monitor runs: on a thread of its own it refreshes the STATUS= line,
// sends watchdog pings only while every Liveness heartbeat keeps its promise
// (a wedged loop stops them, and the service manager restarts the agent),
// and rewrites the status file. READY=1 is sent by Ready() once the monitor
// works, or by the reporter itself when start-up has waited kReadyGrace for
// something only the operator or the service can give (a registration, a
// certificate, an activation), so that `systemctl start` does not wait for
// an administrator; STATUS= then says what is missing.
//
// Owned by the monitor command; the RunStatus and Liveness it reads must
// outlive it. Ready(), Stopping() and the destructor are called from the
// command's threads; the destructor stops and joins the thread and removes
// the status file.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "service/liveness.h"
#include "service/run_status.h"
#include "service/status_file.h"

namespace quorvel::service {

// How often the status line and the status file are refreshed (the
// watchdog's half interval when that is shorter).
inline constexpr std::chrono::seconds kStatusRefresh{5};
// How long start-up may wait for the operator or the service before the
// monitor reports itself ready (with a status line that says what it waits
// for); well inside the service manager's start time-out.
inline constexpr std::chrono::seconds kReadyGrace{15};

struct ReporterOptions {
  Clock* clock = nullptr;  // RealClock()
  // The status file to keep current; empty: none.
  std::string status_path;
  StatusFileContent identity;  // pid, env and version of the file
  // The watchdog interval the service manager asked for (WatchdogInterval()).
  std::optional<std::chrono::microseconds> watchdog;
  // What start-up waits for now ("waiting for registration", ...), or empty
  // when it waits for nothing outside the agent.
  std::function<std::string()> waiting_for;
};

class ServiceReporter {
 public:
  ServiceReporter(RunStatus& status, Liveness& liveness, ReporterOptions options, log::Logger logger);
  ~ServiceReporter();
  ServiceReporter(const ServiceReporter&) = delete;
  ServiceReporter& operator=(const ServiceReporter&) = delete;

  Error Start();
  // The monitor works: READY=1 (once) and the phase "running".
  void Ready();
  // An orderly stop has begun: STOPPING=1 and the phase "stopping".
  void Stopping();

 private:
  void Loop(const Context& ctx);
  void Tick();
  void SendReady();

  RunStatus& status_;
  Liveness& liveness_;
  ReporterOptions options_;
  log::Logger logger_;
  Clock& clock_;
  const Clock::SteadyTime started_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};

  // Reporter thread only.
  std::string last_line_;
  bool wedged_logged_ = false;
  bool file_failed_logged_ = false;

  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace quorvel::service
