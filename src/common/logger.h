// The agent's structured logger: levelled records with a message and typed
// attributes, written by handlers. The process logger writes through the
// handler installed with InstallHandler() (frame::Main installs NewProcessHandler
// over standard error: logfmt lines, see logfmt.h); a second handler (the
// OTLP log bridge) can be fanned in with SetupMultiLogger().
//
// Loggers are cheap immutable handles, safe to use from every thread. A logger
// travels down a call chain in the Context (NewContext / FromContext).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_value.h"
#include "core/context.h"

namespace quorvel::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  // REQUIRES: Enabled(ctx, record.level).
  virtual ::quorvel::Error Handle(const Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
  // An empty name returns an equivalent handler.
  virtual std::shared_ptr<Handler> WithGroup(const std::string& name) const = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  // As above, with a context for trace correlation (span events, trace_id).
  void DebugContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void InfoContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void WarnContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void ErrorContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  void Log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const;
  bool Enabled(Level level) const;
  // Whether a record of `level` logged with `ctx` would be written; lets a
  // caller skip building costly attributes.
  bool Enabled(const Context& ctx, Level level) const;

  // A logger whose records carry `attrs` before their own.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;
  Logger WithGroup(const std::string& name) const;

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// Prefix of the debug switch variable: "<prefix>_DEBUG", or "DEBUG" when empty.
// Set once at start, before the first log record.
void SetEnvPrefix(std::string prefix);
std::string DebugVariable();
// True for "1", "t", "T", "TRUE", "true", "True".
bool ParseBoolTrue(std::string_view value);

// The process logger: the multi logger once SetupMultiLogger() has run, else
// the installed handler behind trace correlation (TraceHandler).
Logger Setup();
// The logger carried by `ctx`, or Setup().
Logger FromContext(const Context& ctx);
Context NewContext(const Context& ctx, const Logger& logger);

// Switches the stderr handler's minimum level (e.g. to debug for --debug).
void SetLevel(Level level);
Level CurrentLevel();

// Installs the handler that SetupMultiLogger() fans out to besides stderr
// (the OTLP log bridge). Before one is installed, records for it are dropped.
void SetSecondHandler(std::shared_ptr<Handler> handler);
// Builds (once) the fan-out over the stderr handler and the second handler
// and makes it the process logger.
Logger SetupMultiLogger();

// Receives one rendered line at a time, with its trailing newline.
using LineWriter = std::function<void(const std::string& line)>;

// Writes `line` to standard error. A failed write (the reader of a pipe went
// away: EPIPE) loses this line and nothing else.
void WriteStderr(const std::string& line);

// The handler of the agent's own lines: logfmt through `write`, with a time
// stamp unless INVOCATION_ID says systemd started the process (the journal
// stamps lines itself), with the syslog priority prefix when standard error
// is the journal's stream, at the level of SetLevel(). Reads DebugVariable()
// when built and switches the level to debug when it is true; so the prefix
// is set first.
std::shared_ptr<Handler> NewProcessHandler(LineWriter write);

// Makes `handler` the one the process logger (and the multi logger's first
// member) writes through, and returns the one it replaces. Until a handler is
// installed, and after null is, NewProcessHandler(WriteStderr) built at the
// first record is used. Loggers taken from Setup() before the call keep the
// handler they had, so install before building what logs.
std::shared_ptr<Handler> InstallHandler(std::shared_ptr<Handler> handler);

}  // namespace quorvel::log
