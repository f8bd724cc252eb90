// FakeAppConfig is the application state of the tests that use AppConfig
// from outside the state library (the monitor run, MQTT, setup, api ok). It
// holds everything in memory: the test sets the API key, the certificate
// verdicts and the protocol settings, wakes change waiters and sees what the
// code under test stored and asked for.
//
// The protocol settings, the change waiters and the counters are safe for
// concurrent use; the other public fields are set before the code under test
// starts and read after it has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "state/app_config.h"
#include "support/eventually.h"

namespace quorvel::testing {

class FakeAppConfig : public state::AppConfig {
 public:
  FakeAppConfig() = default;
  FakeAppConfig(state::IPConfig v4, state::IPConfig v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}

  // A registered and certified monitor "mon1" with a valid certificate: the
  // state the monitor command runs with.
  FakeAppConfig& AsRegisteredMonitor() {
    key = "test-key";
    have_certificate = true;
    certificate_validity = {true, {}, {}};
    server_name = "mon1";
    tls_name = "mon1.test.mon.quorvel.example";
    return *this;
  }

  // Replaces the settings and wakes every change waiter.
  void SetProtocols(state::IPConfig v4, state::IPConfig v6) {
    {
      std::lock_guard l(mu_);
      v4_ = std::move(v4);
      v6_ = std::move(v6);
    }
    Notify();
  }
  // Wakes every change waiter.
  void Notify() {
    std::map<uint64_t, CancelFunc> waiters;
    {
      std::lock_guard l(mu_);
      waiters.swap(waiters_);
    }
    for (auto& [id, cancel] : waiters) cancel();
  }
  size_t Waiters() const {
    std::lock_guard l(mu_);
    return waiters_.size();
  }
  bool WaitForWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return Eventually([&] { return Waiters() >= n; }, limit);
  }

  // --- set before the code under test starts ---------------------------------
  std::string key;  // the API key; SetAPIKey replaces it
  depenv::DeploymentEnvironment env = depenv::DeploymentEnvironment::kTest;
  bool have_certificate = false;
  state::CertificateValidity certificate_validity;
  std::string server_name;
  std::string tls_name;
  // Runs after each read of a protocol setting ("v4" or "v6"), outside the
  // lock, so a test can land a change right after a read.
  std::function<void(const std::string& protocol)> after_read;
  // LoadAPIAppConfig; returns false when empty.
  std::function<Result<bool>(const Context&)> on_http_test;
  // LoadAPIAppConfigWithCertificateRequest fails with it when set, else
  // returns `certificate_request_changes`.
  Error load_error;
  bool certificate_request_changes = true;
  Error set_error;  // SetAPIKey fails with it when set
  // Called by WaitUntilLive; by default it returns at once.
  std::function<Error(const Context&)> wait_until_live = [](const Context&) { return Error(); };

  // --- seen by the test ---------------------------------------------------------
  std::atomic<int> manager_starts{0};
  std::atomic<int> certificate_requests{0};
  std::atomic<int> http_tests{0};
  bool load_had_deadline = false;   // of the last certificate request
  std::vector<std::string> stored;  // every SetAPIKey argument

  // --- AppConfig ------------------------------------------------------------------
  std::string APIKey() const override { return key; }
  state::CertificateDatesResult CertificateDates() const override { return {}; }
  state::CertificateValidity CheckCertificateValidity(const Context&) const override {
    return certificate_validity;
  }
  depenv::DeploymentEnvironment Env() const override { return env; }
  bool HaveCertificate() const override { return have_certificate; }
  state::IPConfig IPv4() const override { return Read(v4_, "v4"); }
  state::IPConfig IPv6() const override { return Read(v6_, "v6"); }
  Result<bool> LoadAPIAppConfig(const Context& ctx) override {
    ++http_tests;
    if (on_http_test) return on_http_test(ctx);
    return false;
  }
  Result<bool> LoadAPIAppConfigWithCertificateRequest(const Context& ctx) override {
    ++certificate_requests;
    load_had_deadline = ctx.Deadline().has_value();
    if (load_error) return load_error;
    return certificate_request_changes;
  }
  Error Manager(const Context&, metrics::Registry&) override {
    ++manager_starts;
    return Error();
  }
  // Like the real one, it runs until `ctx` ends.
  Error ReplaceRefusedCertificates(const Context& ctx) override {
    ctx.Wait();
    return Error();
  }
  std::string ServerName() const override { return server_name; }
  Error SetAPIKey(const std::string& k) override {
    stored.push_back(k);
    if (set_error) return set_error;
    key = k;
    return Error();
  }
  std::string TLSName() const override { return tls_name; }
  state::ConfigChangeWaiter WaitForConfigChange(const Context& ctx) override {
    auto [child, cancel] = WithCancel(ctx);
    std::lock_guard l(mu_);
    const uint64_t id = ++next_id_;
    waiters_[id] = cancel;
    // No registry: Cancel() leaves the entry, Notify() clears it.
    return state::ConfigChangeWaiter(child, id, nullptr);
  }
  Error WaitUntilCertificatesLoaded(const Context&) override { return Error(); }
  Error WaitUntilConfigured(const Context&) override { return Error(); }
  Error WaitUntilLive(const Context& ctx) override { return wait_until_live(ctx); }

  // --- api::AuthProvider ------------------------------------------------------------
  std::string GetAPIKey() const override { return key; }
  Result<api::TlsCertificate> GetCertificate() const override { return Error::New("no certificate"); }
  Result<api::TlsCertificate> GetClientCertificate() const override { return Error::New("no certificate"); }

 private:
  state::IPConfig Read(const state::IPConfig& setting, const std::string& protocol) const {
    state::IPConfig copy;
    {
      std::lock_guard l(mu_);
      copy = setting;
    }
    if (after_read) after_read(protocol);
    return copy;
  }

  mutable std::mutex mu_;
  state::IPConfig v4_;
  state::IPConfig v6_;
  std::map<uint64_t, CancelFunc> waiters_;
  uint64_t next_id_ = 0;
};

}  // namespace quorvel::testing
