/*
 * Turns logging calls into records, hands them to handlers, and keeps the process-wide logger. A
 * call first asks the logger's handler whether the level is enabled and builds a Record only if it
 * is. The process logger is built on first use under g_mu and passes records through a
 * TraceHandler to the installed handler; once the multi logger exists, it also fans them out to a
 * second handler, held in a slot that can be filled later. The debug variable's prefix must be set
 * before the default handler is built, because building it reads that variable.
 */
#include "common/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/journal_stream.h"
#include "common/logfmt.h"

namespace quorvel::log {

namespace {

const ContextKey<Logger> kLoggerKey{"logger"};

std::mutex g_prefix_mu;
std::string g_env_prefix;  // guarded by g_prefix_mu
// Atomic because SetLevel() may run while other threads log; the level is read without taking
// g_mu.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

std::mutex g_mu;                       // guards the three below
std::shared_ptr<Handler> g_installed;  // null: the default, built on first use
std::shared_ptr<Logger> g_process;     // the installed handler behind a TraceHandler
std::shared_ptr<Logger> g_multi;       // fans out to g_process and the second handler

// Forwards to the installed second handler; drops records until one exists.
class SecondHandlerSlot : public Handler {
 public:
  // The slot is never destroyed, so a record logged while static objects are torn down at exit
  // still finds a valid mutex.
  static SecondHandlerSlot& Get() {
    static auto* slot = new SecondHandlerSlot();  // lives for the process
    return *slot;
  }
  void Set(std::shared_ptr<Handler> h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a copy of the pointer, so the handler runs without mu_ held and stays alive for the
  // call even if Set() replaces it meanwhile.
  std::shared_ptr<Handler> Current() const {
    std::lock_guard lock(mu_);
    return handler_;
  }
  bool Enabled(const Context& ctx, Level level) const override {
    auto h = Current();
    return h && h->Enabled(ctx, level);
  }
  ::quorvel::Error Handle(const Context& ctx, const Record& record) override {
    auto h = Current();
    return h ? h->Handle(ctx, record) : ::quorvel::Error();
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override;
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Handler> handler_;
};

// A derived view of the slot: applies attrs/groups to whichever handler is
// installed at the time of each record.
class DerivedSlot : public Handler {
 public:
  using Step = std::function<std::shared_ptr<Handler>(const std::shared_ptr<Handler>&)>;
  explicit DerivedSlot(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Replays the steps in order on the current handler: With(a), WithGroup("g"), With(b) give
  // h->WithAttrs(a)->WithGroup("g")->WithAttrs(b). Doing this at each record lets a logger derived
  // before SetSecondHandler() reach the handler installed later. The result is null when no
  // handler is installed.
  std::shared_ptr<Handler> Resolve() const {
    auto h = SecondHandlerSlot::Get().Current();
    for (const auto& s : steps_) {
      if (!h) break;
      h = s(h);
    }
    return h;
  }
  // Asks the installed handler itself, so a level check does not pay for rebuilding the derived
  // ones.
  bool Enabled(const Context& ctx, Level level) const override {
    auto h = SecondHandlerSlot::Get().Current();
    return h && h->Enabled(ctx, level);
  }
  ::quorvel::Error Handle(const Context& ctx, const Record& record) override {
    auto h = Resolve();
    return h ? h->Handle(ctx, record) : ::quorvel::Error();
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override {
    auto steps = steps_;
    // The step owns a copy of attrs because it runs at later records, when the caller's vector may
    // be gone. This view keeps its own list; the new one gets the longer copy.
    steps.push_back([attrs](const std::shared_ptr<Handler>& h) { return h->WithAttrs(attrs); });
    return std::make_shared<DerivedSlot>(std::move(steps));
  }
  std::shared_ptr<Handler> WithGroup(const std::string& name) const override {
    if (name.empty()) return std::make_shared<DerivedSlot>(steps_);
    auto steps = steps_;
    steps.push_back([name](const std::shared_ptr<Handler>& h) { return h->WithGroup(name); });
    return std::make_shared<DerivedSlot>(std::move(steps));
  }

 private:
  std::vector<Step> steps_;
};

std::shared_ptr<Handler> SecondHandlerSlot::WithAttrs(const std::vector<Attr>& attrs) const {
  return DerivedSlot({}).WithAttrs(attrs);
}
std::shared_ptr<Handler> SecondHandlerSlot::WithGroup(const std::string& name) const {
  return DerivedSlot({}).WithGroup(name);
}

// REQUIRES: g_mu held.
std::shared_ptr<Logger> MultiOver(const Logger& process) {
  // The second member is a DerivedSlot without steps, not the handler itself, so
  // SetSecondHandler() takes effect on multi loggers already handed out. The first member is fixed
  // here, which is why InstallHandler() has to build the multi logger anew.
  std::vector<std::shared_ptr<Handler>> handlers{process.handler(),
                                                 std::make_shared<DerivedSlot>(std::vector<DerivedSlot::Step>{})};
  return std::make_shared<Logger>(std::make_shared<FanoutHandler>(std::move(handlers)));
}

// REQUIRES: g_mu held.
const Logger& ProcessLoggerLocked() {
  // The returned reference points into g_process, which InstallHandler() resets, so callers must
  // finish with it or copy the Logger before they release g_mu.
  if (!g_process) {
    // Building the default handler takes g_prefix_mu while g_mu is held, so code that holds
    // g_prefix_mu must not call in here.
    if (!g_installed) g_installed = NewProcessHandler(WriteStderr);
    g_process = std::make_shared<Logger>(std::make_shared<TraceHandler>(g_installed));
  }
  return *g_process;
}

// Expects the level check to have been made. The message is copied from the view so that the
// record owns its text.
void Handle(const Logger& logger, const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) {
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  // A failing handler must never take the agent down; there is nowhere
  // better to report it than the line itself.
  (void)logger.handler()->Handle(ctx, r);
}

void Emit(const Logger& logger, const Context& ctx, Level level, std::string_view msg,
          std::vector<Attr> attrs) {
  if (!logger.handler()->Enabled(ctx, level)) return;
  Handle(logger, ctx, level, msg, std::move(attrs));
}

// The attributes are copied only for a record that is written: a disabled
// level (debug, mostly) costs no allocation.
void Emit(const Logger& logger, const Context& ctx, Level level, std::string_view msg,
          std::initializer_list<Attr> attrs) {
  if (!logger.handler()->Enabled(ctx, level)) return;
  Handle(logger, ctx, level, msg, std::vector<Attr>(attrs));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value that is no enumerator, such as static_cast<Level>(2).
  return "INFO";
}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, Context::Background(), Level::kDebug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, Context::Background(), Level::kInfo, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, Context::Background(), Level::kWarn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, Context::Background(), Level::kError, msg, attrs);
}
void Logger::DebugContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, ctx, Level::kDebug, msg, attrs);
}
void Logger::InfoContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, ctx, Level::kInfo, msg, attrs);
}
void Logger::WarnContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, ctx, Level::kWarn, msg, attrs);
}
void Logger::ErrorContext(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Emit(*this, ctx, Level::kError, msg, attrs);
}
void Logger::Log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Emit(*this, ctx, level, msg, std::move(attrs));
}
bool Logger::Enabled(Level level) const { return handler_->Enabled(Context::Background(), level); }
bool Logger::Enabled(const Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return Logger(handler_->WithAttrs(std::vector<Attr>(attrs)));
}
Logger Logger::With(const std::vector<Attr>& attrs) const { return Logger(handler_->WithAttrs(attrs)); }
Logger Logger::WithGroup(const std::string& name) const { return Logger(handler_->WithGroup(name)); }

void SetEnvPrefix(std::string prefix) {
  std::lock_guard lock(g_prefix_mu);
  g_env_prefix = std::move(prefix);
}

std::string DebugVariable() {
  std::lock_guard lock(g_prefix_mu);
  return g_env_prefix.empty() ? "DEBUG" : g_env_prefix + "_DEBUG";
}

bool ParseBoolTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Logger Setup() {
  std::lock_guard lock(g_mu);
  const Logger& process = ProcessLoggerLocked();
  // The returned Logger is copied before the lock is released, so InstallHandler() cannot swap the
  // shared pointers in mid-copy.
  return g_multi ? *g_multi : process;
}

Logger FromContext(const Context& ctx) {
  if (const Logger* l = ctx.Value(kLoggerKey)) return *l;
  return Setup();
}

Context NewContext(const Context& ctx, const Logger& logger) { return WithValue(ctx, kLoggerKey, logger); }

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level CurrentLevel() { return static_cast<Level>(g_level.load()); }

void SetSecondHandler(std::shared_ptr<Handler> handler) { SecondHandlerSlot::Get().Set(std::move(handler)); }

Logger SetupMultiLogger() {
  std::lock_guard lock(g_mu);
  if (!g_multi) g_multi = MultiOver(ProcessLoggerLocked());
  return *g_multi;
}

void WriteStderr(const std::string& line) {
  // The stream is kept usable for the next line after a failed write.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    std::clearerr(stderr);
  }
}

std::shared_ptr<Handler> NewProcessHandler(LineWriter write) {
  const char* debug = std::getenv(DebugVariable().c_str());
  // The variable can only switch debug on: when it is unset or not true, the level stays as
  // SetLevel() left it.
  if (debug && ParseBoolTrue(debug)) g_level.store(static_cast<int>(Level::kDebug));
  const char* invocation = std::getenv("INVOCATION_ID");
  TextHandlerOptions options;
  options.with_time = !(invocation && *invocation);
  options.with_priority = StderrIsJournal();
  // Reads g_level at each call instead of capturing its value, so SetLevel() reaches handlers
  // already built.
  options.min_level = [] { return static_cast<Level>(g_level.load()); };
  return std::make_shared<TextHandler>(std::move(options), std::move(write));
}

std::shared_ptr<Handler> InstallHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(g_mu);
  // Null when nothing was installed and the default has not been built yet.
  std::shared_ptr<Handler> previous = std::move(g_installed);
  g_installed = std::move(handler);
  // Makes ProcessLoggerLocked() wrap the new handler in a fresh TraceHandler. Without the reset,
  // Setup() would keep returning a logger over the old handler, and the multi logger rebuilt below
  // would fan out to it too.
  g_process.reset();
  if (g_multi) g_multi = MultiOver(ProcessLoggerLocked());
  return previous;
}

}  // namespace quorvel::log
