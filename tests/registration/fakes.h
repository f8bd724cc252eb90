// Test doubles for the registration tests: a scripted HTTP transport that
// records every request (with the IP version of its context) and reports a
// remote address through the connection hook, the shared FakeAppConfig
// (tests/support), a clock whose waits return at once, and a log
// handler that keeps records. One test thread drives each of them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "api/ip_version.h"
#include "common/logger.h"
#include "core/clock.h"
#include "state/app_config.h"
#include "support/fake_app_config.h"

namespace quorvel::registration::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string content_type = "application/json";  // "" sends no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Remote address reported to the connection hook; empty: by IP version
  // ("127.0.0.1:443" for IPv4, "[::1]:443" for IPv6 and for any).
  std::string remote_addr;
  Error error;  // a transport error instead of a response
};

ScriptedAnswer Json(const std::string& body, int status = 200);
ScriptedAnswer Pending(const std::string& url = "");

struct SentRequest {
  api::HttpRequest request;
  api::IPVersion ip_version = api::IPVersionAny;
  // CloseIdleConnections() was called since the previous request.
  bool idle_closed_before = false;
};

class FakeTransport : public api::HttpTransport {
 public:
  Result<api::HttpResponse> RoundTrip(const Context& ctx, const api::HttpRequest& request) override;
  void CloseIdleConnections() override {
    ++close_idle_calls;
    closed_since_last_ = true;
  }

  std::deque<ScriptedAnswer> script;
  // Answer used once the script is empty.
  ScriptedAnswer fallback = Json(R"({"Status":"completed"})");
  std::vector<SentRequest> sent;
  int close_idle_calls = 0;

 private:
  bool closed_since_last_ = false;
};

// Sleep records the duration and returns at once (or the context's error);
// on_sleep runs first, e.g. to cancel the run at the n-th wait.
class InstantClock : public Clock {
 public:
  SteadyTime Now() const override { return steady_; }
  WallTime WallNow() const override { return wall; }
  Error Sleep(const Context& ctx, Duration d) override {
    sleeps.push_back(d);
    if (on_sleep) on_sleep(sleeps.size());
    steady_ += d;
    return ctx.Err();
  }
  std::vector<Duration> sleeps;
  std::function<void(size_t)> on_sleep;
  WallTime wall{std::chrono::milliseconds(1'700'000'000'123)};

 private:
  SteadyTime steady_{std::chrono::hours(1000)};
};

using ::quorvel::testing::FakeAppConfig;

struct CapturedRecord {
  log::Level level;
  std::string message;
  std::vector<log::Attr> attrs;
  // The rendered value of `key`, or std::nullopt when absent.
  std::optional<std::string> Get(const std::string& key) const;
};

class CaptureHandler : public log::Handler {
 public:
  CaptureHandler() : records_(std::make_shared<Shared>()) {}
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override;
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override;
  std::shared_ptr<log::Handler> WithGroup(const std::string&) const override {
    return std::make_shared<CaptureHandler>(*this);
  }
  std::vector<CapturedRecord> Records() const;
  // The records with `message`, in order.
  std::vector<CapturedRecord> Find(const std::string& message) const;
  // The messages of all records, in order.
  std::vector<std::string> Messages() const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Shared> records_;
  std::vector<log::Attr> attrs_;
};

}  // namespace quorvel::registration::testing
