// Test doubles for the registration tests: a scripted HTTP transport that
// records every request (with the IP version of its context) and reports a
// remote address through the connection hook and an application state that
// keeps its key in memory (the clock and the log capture are the shared ones
// of tests/support). One test thread drives each of them.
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

class FakeAppConfig : public state::AppConfig {
 public:
  std::string APIKey() const override { return key; }
  state::CertificateDatesResult CertificateDates() const override { return {}; }
  state::CertificateValidity CheckCertificateValidity(const Context&) const override { return {}; }
  depenv::DeploymentEnvironment Env() const override { return env; }
  bool HaveCertificate() const override { return have_certificate; }
  state::IPConfig IPv4() const override { return v4; }
  state::IPConfig IPv6() const override { return v6; }
  Result<bool> LoadAPIAppConfig(const Context& ctx) override {
    ++http_tests;
    if (on_http_test) return on_http_test(ctx);
    return false;
  }
  Result<bool> LoadAPIAppConfigWithCertificateRequest(const Context& ctx) override {
    ++certificate_requests;
    load_had_deadline = ctx.Deadline().has_value();
    if (load_error) return load_error;
    return true;
  }
  Error Manager(const Context&, metrics::Registry&) override { return Error(); }
  std::string ServerName() const override { return ""; }
  Error SetAPIKey(const std::string& k) override {
    stored.push_back(k);
    if (set_error) return set_error;
    key = k;
    return Error();
  }
  std::string TLSName() const override { return ""; }
  state::ConfigChangeWaiter WaitForConfigChange(const Context&) override { return {}; }
  Error WaitUntilCertificatesLoaded(const Context&) override { return Error(); }
  Error WaitUntilConfigured(const Context&) override { return Error(); }
  Error WaitUntilLive(const Context&) override { return Error(); }
  std::string GetAPIKey() const override { return key; }
  Result<api::TlsCertificate> GetCertificate() const override { return Error::New("none"); }
  Result<api::TlsCertificate> GetClientCertificate() const override { return Error::New("none"); }

  std::string key;
  depenv::DeploymentEnvironment env = depenv::DeploymentEnvironment::kTest;
  bool have_certificate = false;
  state::IPConfig v4, v6;
  Error load_error;
  Error set_error;
  int certificate_requests = 0;
  int http_tests = 0;
  std::function<Result<bool>(const Context&)> on_http_test;  // LoadAPIAppConfig; false when empty
  bool load_had_deadline = false;
  std::vector<std::string> stored;  // every SetAPIKey argument
};

using quorvel::testing::CapturedRecord;
using quorvel::testing::CaptureHandler;
using quorvel::testing::InstantClock;

}  // namespace quorvel::registration::testing
