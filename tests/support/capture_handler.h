// CaptureHandler is a log handler that keeps every record (with the attributes
// of its logger and the group path it was logged under) for assertions, and
// each record's line as the agent's text handler writes it (debug level up,
// without time stamps), for assertions on what an operator reads.
// ContextLogCapture wraps one in a context for code that logs through it;
// ProcessLogCapture installs one as the process logger's handler, for code
// that logs through log::Setup().
// Copies made by WithAttrs and WithGroup share the records of the original,
// so a test keeps the handler it installed and reads what every derived
// logger wrote. Safe for concurrent use; WaitFor lets a test wait for a
// record that another thread writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logfmt.h"
#include "common/logger.h"
#include "core/context.h"

namespace quorvel::testing {

struct CapturedRecord {
  std::string group;  // "a.b" for nested groups
  log::Level level;
  std::string message;
  std::vector<log::Attr> attrs;

  // The value of `key`, or null when absent.
  const log::Value* Find(const std::string& key) const {
    for (const auto& a : attrs)
      if (a.key == key) return &a.value;
    return nullptr;
  }
  // The rendered value of `key`, or std::nullopt when absent.
  std::optional<std::string> Get(const std::string& key) const {
    if (const log::Value* v = Find(key)) return v->Render();
    return std::nullopt;
  }
};

class CaptureHandler : public log::Handler {
 public:
  // Keeps records of every level, or with `min_level` only those at or above
  // the level it returns at each record.
  explicit CaptureHandler(std::function<log::Level()> min_level = nullptr)
      : min_level_(std::move(min_level)),
        shared_(std::make_shared<Shared>()),
        text_(std::make_shared<log::TextHandler>(
            log::TextHandlerOptions{.with_time = false, .with_level = true, .min_level = [] { return log::Level::kDebug; }},
            [shared = shared_](const std::string& line) {
              std::lock_guard<std::mutex> lock(shared->mu);
              shared->lines.push_back(line);
            })) {}

  bool Enabled(const Context&, log::Level level) const override {
    return !min_level_ || static_cast<int>(level) >= static_cast<int>(min_level_());
  }
  Error Handle(const Context& ctx, const log::Record& r) override {
    CapturedRecord record{group_, r.level, r.message, attrs_};
    record.attrs.insert(record.attrs.end(), r.attrs.begin(), r.attrs.end());
    if (text_->Enabled(ctx, r.level)) (void)text_->Handle(ctx, r);
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->records.push_back(std::move(record));
    shared_->changed.notify_all();
    return Error();
  }
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    h->text_ = text_->WithAttrs(attrs);
    return h;
  }
  std::shared_ptr<log::Handler> WithGroup(const std::string& name) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    if (!name.empty()) h->group_ = group_.empty() ? name : group_ + "." + name;
    h->text_ = text_->WithGroup(name);
    return h;
  }

  // Every record, in order.
  std::vector<CapturedRecord> Records() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->records;
  }
  // The records with `message`, in order.
  std::vector<CapturedRecord> With(const std::string& message) const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    std::vector<CapturedRecord> out;
    for (const auto& r : shared_->records)
      if (r.message == message) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& message) const { return With(message).size(); }
  // The messages of all records, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.message);
    return out;
  }
  // Waits (in real time, at most `limit`) until `message` has been logged
  // `n` times; false when it has not.
  bool WaitFor(const std::string& message, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(shared_->mu);
    return shared_->changed.wait_for(lock, limit, [&] {
      size_t count = 0;
      for (const auto& r : shared_->records) count += r.message == message;
      return count >= n;
    });
  }
  // The rendered lines ("level=INFO msg=... key=value\n"), in order.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->lines;
  }
  // The number of rendered lines that contain every one of `parts`.
  int CountLines(std::initializer_list<std::string> parts) const {
    int n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }
  // All rendered lines, one after the other.
  std::string Text() const {
    std::string out;
    for (const auto& line : Lines()) out += line;
    return out;
  }
  // One line per record ("LEVEL message key=value ..."), for failure output.
  std::string Dump() const {
    std::string out;
    for (const auto& r : Records()) {
      out += std::string(log::LevelName(r.level)) + " " + r.message;
      for (const auto& a : r.attrs) out += " " + a.key + "=" + a.value.Render();
      out += "\n";
    }
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<CapturedRecord> records;
    std::vector<std::string> lines;
  };
  std::function<log::Level()> min_level_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<log::Handler> text_;  // renders into shared_->lines
  std::string group_;
  std::vector<log::Attr> attrs_;
};

// The process logger's level (log::SetLevel), for a capture that keeps what
// the agent's standard error would show.
inline log::Level ProcessLevel() { return log::CurrentLevel(); }

// A child of `parent` whose logger writes into a new CaptureHandler.
inline std::pair<Context, std::shared_ptr<CaptureHandler>> LoggingContext(
    const Context& parent = Context::Background()) {
  auto handler = std::make_shared<CaptureHandler>();
  return {log::NewContext(parent, log::Logger(handler)), handler};
}

// The searches over a capture's lines that ContextLogCapture and
// ProcessLogCapture share.
class LogCaptureQueries {
 public:
  const CaptureHandler& handler() const { return *handler_; }
  std::vector<std::string> Lines() const { return handler_->Lines(); }
  // Number of lines containing every one of `parts`.
  int Count(std::initializer_list<std::string> parts) const { return handler_->CountLines(parts); }
  bool Has(std::initializer_list<std::string> parts) const { return Count(parts) > 0; }
  std::string All() const { return handler_->Text(); }

 protected:
  explicit LogCaptureQueries(std::shared_ptr<CaptureHandler> handler) : handler_(std::move(handler)) {}
  std::shared_ptr<CaptureHandler> handler_;
};

// A CaptureHandler with the contexts that log into it, for tests that hand a
// context to the code under test and assert on the lines it logged. Safe for
// concurrent use.
class ContextLogCapture : public LogCaptureQueries {
 public:
  // Every level, or with `min_level` as CaptureHandler's (ProcessLevel: the
  // lines the agent's standard error shows).
  explicit ContextLogCapture(std::function<log::Level()> min_level = nullptr)
      : LogCaptureQueries(std::make_shared<CaptureHandler>(std::move(min_level))) {}
  // A child of `parent` whose logger writes into this capture.
  Context context(const Context& parent = Context::Background()) const {
    return log::NewContext(parent, log::Logger(handler_));
  }
};

// For its lifetime, a CaptureHandler is the process logger's handler
// (log::InstallHandler, the call the program's entry makes), at the level
// the process logger has (log::SetLevel), as the agent's standard error
// would be; the handler before it comes back at the end. Only one may exist
// at a time. Loggers taken from log::Setup() before it was made keep
// writing where they did.
class ProcessLogCapture : public LogCaptureQueries {
 public:
  ProcessLogCapture()
      : LogCaptureQueries(std::make_shared<CaptureHandler>(ProcessLevel)), previous_(log::InstallHandler(handler_)) {}
  ~ProcessLogCapture() { log::InstallHandler(std::move(previous_)); }
  ProcessLogCapture(const ProcessLogCapture&) = delete;
  ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;

 private:
  std::shared_ptr<log::Handler> previous_;
};

}  // namespace quorvel::testing
