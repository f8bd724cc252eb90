// Traceroute runs the system's traceroute program towards one address and
// delivers its hops as they arrive: a runner task reads the program's output
// line by line into a TracerouteParser, whose records (with AS numbers and
// host names) come out of Read(). The program is started with posix_spawnp
// as "traceroute -q 2 -w 3 -n ADDRESS" (the address one argument of its
// own, never through a shell) with an environment of only PATH and
// LC_ALL=C, and is killed when the context given to
// Start() ends, when the run time limit passes, or when the object is
// destroyed.
//
// Used once: New, Start, then Read or ReadAll until the end. Read/ReadAll
// are for one consumer thread; the destructor kills the program if it still
// runs and joins every task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "netpath/child_process.h"
#include "netpath/name_lookup.h"
#include "netpath/parser.h"
#include "netpath/traceroute_line.h"

namespace quorvel::netpath {

struct TracerouteOptions {
  // Looked up through PATH.
  std::string program = "traceroute";
  // Null means DefaultNameLookup() (DNS through the system resolver).
  std::shared_ptr<NameLookup> lookup;
  // The program is killed after this long even if the caller's context
  // lives on: 30 hops of 2 probes with 3 s each end well before it.
  std::chrono::nanoseconds max_run_time = std::chrono::minutes(3);
  // Times max_run_time; null means RealClock(). Must outlive the trace.
  Clock* clock = nullptr;
};

class Traceroute {
 public:
  // "invalid IP" unless `address` is an IP address; a system error when the
  // parser's task cannot start. The parser's task runs from here on.
  static Result<std::unique_ptr<Traceroute>> New(std::string_view address,
                                                 TracerouteOptions options = {});
  ~Traceroute();
  Traceroute(const Traceroute&) = delete;
  Traceroute& operator=(const Traceroute&) = delete;

  // Starts the program and the runner task. Returns the start error (the
  // program is missing, no pipe, no thread for the runner); nothing is read
  // then. Only the first call starts anything.
  Error Start(const Context& ctx);
  // The next record; none when all records are delivered, when the context
  // given to Start has ended (at once, even with records left), or when
  // Start has not succeeded.
  std::optional<TraceRouteLine> Read();
  // Every record until Read returns none, in arrival order. Failures arrive
  // as records with Err set.
  std::vector<TraceRouteLine> ReadAll();

  const IPAddress& ip() const { return ip_; }

 private:
  Traceroute(IPAddress ip, TracerouteOptions options);
  void Run();

  IPAddress ip_;
  TracerouteOptions options_;
  // The trace's own context: cancelled when the context given to Start or
  // the run time limit ends, and by the destructor. Every wait of the
  // runner, the parser and the lookups ends with it.
  Context ctx_;
  CancelFunc cancel_;
  Context run_ctx_;  // the Start context with the run time limit
  CancelFunc cancel_run_;
  CancelRegistration run_ended_;
  CancelRegistration kill_on_cancel_;
  ChildProcess child_;
  std::unique_ptr<TracerouteParser> trp_;
  bool started_ = false;
  std::thread runner_;
};

}  // namespace quorvel::netpath
