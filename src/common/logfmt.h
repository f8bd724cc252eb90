// The logfmt text format of the agent's log lines, and the handlers built on
// it: `time=... level=... msg=... key=value ...`, one record per line. Values
// and keys are quoted (with backslash escapes) when empty or when they hold a
// blank, "=", a double quote, a control or other non-printable character.
//
// TextHandler serialises its writes and is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/logger.h"

namespace quorvel::log {

bool NeedsQuoting(std::string_view s);
// Double-quoted with escapes (\", \\, \n, \t, \r, \xNN, \uNNNN).
std::string Quote(std::string_view s);
// Appends ` key=value` pairs for `attrs` under `group_prefix` (e.g. "a.b.").
void AppendAttrs(std::string* out, const std::string& group_prefix, const std::vector<Attr>& attrs);

struct TextHandlerOptions {
  bool with_time = true;   // false under systemd, whose journal stamps lines
  bool with_level = true;  // false for the OTLP body rendering
  std::function<Level()> min_level;  // read at every record; null means info
  // Each line starts with the record's syslog priority ("<3>" for an error),
  // for a journal stream (journal_stream.h).
  bool with_priority = false;
};

// Writes records as logfmt lines through `write` (one call per line, with the
// trailing newline).
class TextHandler : public Handler {
 public:
  using Writer = std::function<void(const std::string& line)>;
  TextHandler(TextHandlerOptions options, Writer write);

  bool Enabled(const Context& ctx, Level level) const override;
  ::quorvel::Error Handle(const Context& ctx, const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override;
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override;

  // The line for `record` without writing it.
  std::string Format(const Record& record) const;

 private:
  TextHandlerOptions options_;
  std::shared_ptr<Writer> write_;
  std::shared_ptr<std::mutex> mu_;
  std::string preformatted_;  // attributes of With(), already rendered
  std::string group_prefix_;
};

// Adds trace correlation before passing records on: baggage members as
// attributes; for a recording span a "log_record" span event, then trace_id
// and span_id attributes, and an error status for error-level records.
class TraceHandler : public Handler {
 public:
  explicit TraceHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}
  bool Enabled(const Context& ctx, Level level) const override { return next_->Enabled(ctx, level); }
  ::quorvel::Error Handle(const Context& ctx, const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override;
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override;

 private:
  std::shared_ptr<Handler> next_;
};

// Hands each record to every enabled handler; errors are joined.
class FanoutHandler : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers) : handlers_(std::move(handlers)) {}
  bool Enabled(const Context& ctx, Level level) const override;
  ::quorvel::Error Handle(const Context& ctx, const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override;
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace quorvel::log
