// TracerouteParser turns the traceroute program's output lines into hop
// records. Lines go in through an input queue, records come out through an
// output queue (10 of each); the parser's own task takes the lines in order,
// looks up the AS number and host name of every responder, and closes the
// output once the input is closed and drained. Continuation lines (a line
// that starts with an address) inherit the last hop number seen.
//
// Owned by one trace (or a test). Send/Close may be called from one producer
// thread, Read from one consumer thread, at the same time. The destructor
// stops the task and joins it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "netpath/bounded_queue.h"
#include "netpath/name_lookup.h"
#include "netpath/traceroute_line.h"

namespace quorvel::netpath {

class TracerouteParser {
 public:
  static constexpr size_t kQueueSize = 10;

  // Starts the parser's task. Its waits (full output queue, lookups) end
  // when `ctx` is done. A null `lookup` means DefaultNameLookup().
  explicit TracerouteParser(const Context& ctx = Context::Background(),
                            std::shared_ptr<NameLookup> lookup = nullptr);
  ~TracerouteParser();
  TracerouteParser(const TracerouteParser&) = delete;
  TracerouteParser& operator=(const TracerouteParser&) = delete;

  // Queues one output line, waiting while the input queue is full. False
  // when the parser no longer takes lines.
  bool Send(std::string line);
  // No more lines; the task closes the output after the last one.
  void Close();
  // The next record; none when the output is closed and drained, or the
  // parser's context is done.
  std::optional<TraceRouteLine> Read();
  // As Read(), and none as soon as `ctx` is done too.
  std::optional<TraceRouteLine> Read(const Context& ctx);
  // Puts a record of the caller's own (the runner's error record) into the
  // output queue, between the parsed ones.
  bool Emit(TraceRouteLine record);

  // Parses one line on the calling thread, handing each record to `emit`
  // (records of earlier responders go out before a later field fails).
  // Updates the remembered hop number. Used by the task; public so the
  // line rules can be checked directly.
  void ParseLine(std::string_view line, const std::function<void(TraceRouteLine)>& emit);

 private:
  void Run();

  // A child of the caller's context, cancelled by the destructor so that a
  // lookup in flight ends at once.
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<NameLookup> lookup_;
  BoundedQueue<std::string> input_{kQueueSize};
  BoundedQueue<TraceRouteLine> output_{kQueueSize};
  // The last hop number read; only the task (or a direct ParseLine caller)
  // touches it.
  int hop_ = 0;
  std::thread task_;
};

// The same as constructing one: a parser whose task is already running.
std::unique_ptr<TracerouteParser> NewTracerouteParser(const Context& ctx = Context::Background(),
                                                      std::shared_ptr<NameLookup> lookup = nullptr);

}  // namespace quorvel::netpath
