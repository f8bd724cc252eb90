// Test doubles for the registration tests: a scripted HTTP transport that
// records every request (with the IP version of its context) and reports a
// remote address through the connection hook (the application state, the
// clock and the log capture are the shared ones of tests/support). One test
// thread drives each of them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "api/ip_version.h"
#include "state/app_config.h"
#include "support/capture_handler.h"
#include "support/fake_app_config.h"
#include "support/instant_clock.h"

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

using ::quorvel::testing::CapturedRecord;
using ::quorvel::testing::CaptureHandler;
using ::quorvel::testing::FakeAppConfig;
using ::quorvel::testing::InstantClock;

}  // namespace quorvel::registration::testing
