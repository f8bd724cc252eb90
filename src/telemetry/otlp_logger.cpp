/*
 * Carries log records from the logger to the current LogProvider through two chained handlers. The
 * outer one renders the record to text and makes that the message; the inner one copies the record
 * into a LogData, adds the span of the context and emits it. The provider sits in a mutex-guarded
 * slot and is looked up for each record, so it can be set or cleared while the handlers stay
 * registered. Deriving a handler with attributes or a group derives both halves.
 */
#include "telemetry/otlp_logger.h"

#include <mutex>

#include "common/logfmt.h"
#include "common/tracing.h"
#include "telemetry/log_provider.h"

namespace quorvel::telemetry {

namespace {

std::mutex provider_mu;
// Callers hold provider_mu while they use the returned reference. The slot is not destroyed at
// exit, so a log call from a late static destructor still finds it.
std::shared_ptr<LogProvider>& ProviderSlot() {
  static auto* slot = new std::shared_ptr<LogProvider>();  // lives for the process
  return *slot;
}

// Wraps `attrs` into the groups opened so far, innermost last.
std::vector<log::Attr> InGroups(const std::vector<std::string>& groups, std::vector<log::Attr> attrs) {
  // Goes from the innermost group outwards: with groups a, b and attribute x=1 the first pass
  // gives b{x=1}, the second a{b{x=1}}. With no groups the attributes come back unchanged.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    std::vector<log::Attr> wrapped;
    wrapped.emplace_back(*it, log::Value::Group(std::move(attrs)));
    attrs = std::move(wrapped);
  }
  return attrs;
}

// The log bridge: records to the process-wide LogProvider.
class BridgeHandler : public log::Handler {
 public:
  explicit BridgeHandler(std::string scope) : scope_(std::move(scope)) {}

  // The level plays no part here; with no provider set, the logger can skip the record.
  bool Enabled(const Context&, log::Level) const override { return GetLogProvider() != nullptr; }

  Error Handle(const Context& ctx, const log::Record& record) override {
    // The local shared_ptr keeps the provider alive through Emit() even if another thread clears
    // the slot meanwhile. The slot may also have been cleared since Enabled(), hence the null
    // check.
    auto provider = GetLogProvider();
    if (!provider) return Error();
    LogData d;
    d.scope = scope_;
    d.time = record.time;
    d.observed = std::chrono::system_clock::now();
    d.level = record.level;
    d.body = record.message;
    d.attributes = attrs_;
    // Attributes given after WithGroup() are nested under its name (a
    // kvlist value), as the stderr line shows them dotted.
    if (!record.attrs.empty()) {
      for (auto& a : InGroups(groups_, record.attrs)) d.attributes.push_back(std::move(a));
    }
    auto span = trace::SpanFromContext(ctx)->GetContext();
    // Without a valid span in the context the record goes out with no trace or span ID.
    if (span.IsValid()) d.span = span;
    provider->Emit(std::move(d));
    return Error();
  }

  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    auto h = std::make_shared<BridgeHandler>(*this);
    // Wrapped now, with the groups open at this point, so a group opened later does not move these
    // attributes.
    for (auto& a : InGroups(groups_, attrs)) h->attrs_.push_back(std::move(a));
    return h;
  }

  std::shared_ptr<log::Handler> WithGroup(const std::string& name) const override {
    auto h = std::make_shared<BridgeHandler>(*this);
    if (!name.empty()) h->groups_.push_back(name);
    return h;
  }

 private:
  std::string scope_;
  // Already nested in their groups; Handle() copies them as they are.
  std::vector<log::Attr> attrs_;
  std::vector<std::string> groups_;
};

// Renders a record with the text handler and passes it on with that text as its message. The
// record's attributes stay in place, so they reach the provider both in the text and as structured
// values.
class LogfmtHandler : public log::Handler, public std::enable_shared_from_this<LogfmtHandler> {
 public:
  LogfmtHandler(std::shared_ptr<log::TextHandler> renderer, std::shared_ptr<log::Handler> bridge)
      : renderer_(std::move(renderer)), bridge_(std::move(bridge)) {}

  bool Enabled(const Context& ctx, log::Level level) const override { return bridge_->Enabled(ctx, level); }

  Error Handle(const Context& ctx, const log::Record& record) override {
    // Held until the bridge returns. The mutex is not recursive, so nothing below may log through
    // this same handler.
    std::lock_guard lock(mu_);
    // The buffer is cleared before the bridge is called, so it is empty at each entry unless a
    // previous call was cut short.
    if (!buffer_.empty()) return Error::New("buffer wasn't empty");
    buffer_ = renderer_->Format(record);
    log::Record r = record;
    r.message = buffer_;
    if (!r.message.empty() && r.message.back() == '\n') r.message.pop_back();
    buffer_.clear();
    return bridge_->Handle(ctx, r);
  }

  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    return std::make_shared<LogfmtHandler>(
        std::static_pointer_cast<log::TextHandler>(renderer_->WithAttrs(attrs)), bridge_->WithAttrs(attrs));
  }

  std::shared_ptr<log::Handler> WithGroup(const std::string& name) const override {
    // An empty name opens no group and returns this same handler. shared_from_this() needs the
    // handler to be owned by a shared_ptr, as make_shared arranges.
    if (name.empty()) return std::const_pointer_cast<LogfmtHandler>(shared_from_this());
    return std::make_shared<LogfmtHandler>(
        std::static_pointer_cast<log::TextHandler>(renderer_->WithGroup(name)), bridge_->WithGroup(name));
  }

 private:
  std::shared_ptr<log::TextHandler> renderer_;
  std::shared_ptr<log::Handler> bridge_;
  std::mutex mu_;
  std::string buffer_;  // GUARDED_BY(mu_)
};

}  // namespace

void SetLogProvider(std::shared_ptr<LogProvider> provider) {
  std::lock_guard lock(provider_mu);
  ProviderSlot() = std::move(provider);
}

std::shared_ptr<LogProvider> GetLogProvider() {
  std::lock_guard lock(provider_mu);
  return ProviderSlot();
}

std::shared_ptr<log::Handler> OtlpLogHandler() {
  static const std::shared_ptr<log::Handler> handler = [] {
    log::TextHandlerOptions options;
    // Time and level travel as fields of the record, so the text leaves them out.
    options.with_time = false;
    options.with_level = false;
    // Every level reaches the renderer; the bridge decides.
    options.min_level = [] { return log::Level::kDebug; };
    // The sink does nothing, because LogfmtHandler takes the text from Format().
    auto renderer = std::make_shared<log::TextHandler>(std::move(options), [](const std::string&) {});
    return std::shared_ptr<log::Handler>(
        std::make_shared<LogfmtHandler>(std::move(renderer), std::make_shared<BridgeHandler>("common")));
  }();
  return handler;
}

}  // namespace quorvel::telemetry
