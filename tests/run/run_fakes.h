// Fakes for the monitor run's unit tests: a scripted MonitorServiceClient
// that records every request, the shared FakeAppConfig (tests/support), a
// local clock check with a set verdict, and the shared CaptureHandler for
// logs. All are safe for
// concurrent use; the test owns them and must outlive the code under test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/monitor_service.h"
#include "common/logger.h"
#include "core/context.h"
#include "run/local_check.h"
#include "state/app_config.h"
#include "support/capture_handler.h"
#include "support/eventually.h"
#include "support/fake_app_config.h"

namespace quorvel::run::testing {

namespace v2 = monitor::v2;

// --- logs -------------------------------------------------------------------

// The shared log capture; LoggingContext() gives a context that writes into
// a new one.
using quorvel::testing::CapturedRecord;
using quorvel::testing::CaptureHandler;
using quorvel::testing::LoggingContext;

// --- monitor API --------------------------------------------------------------

// Each method answers from its queue of scripted answers; an empty queue
// gives the default (GetConfig: `config`; GetServers: an empty batch;
// SubmitResults: ok). Requests are recorded in arrival order.
class FakeMonitorService : public api::MonitorServiceClient {
 public:
  using ConfigAnswer = std::function<Result<v2::GetConfigResponse>(const Context&)>;
  using ServersAnswer = std::function<Result<v2::GetServersResponse>(const Context&)>;
  using SubmitAnswer = std::function<Result<v2::SubmitResultsResponse>(const Context&, const v2::SubmitResultsRequest&)>;

  v2::GetConfigResponse config;

  void QueueConfig(ConfigAnswer a) { std::lock_guard l(mu_); config_q_.push_back(std::move(a)); }
  void QueueServers(ServersAnswer a) { std::lock_guard l(mu_); servers_q_.push_back(std::move(a)); }
  void QueueSubmit(SubmitAnswer a) { std::lock_guard l(mu_); submit_q_.push_back(std::move(a)); }
  void QueueBatch(v2::GetServersResponse r) {
    QueueServers([r](const Context&) -> Result<v2::GetServersResponse> { return r; });
  }
  void SetDefaultServers(ServersAnswer a) { std::lock_guard l(mu_); default_servers_ = std::move(a); }

  Result<api::Response<v2::GetConfigResponse>> GetConfig(
      const Context& ctx, const api::Request<v2::GetConfigRequest>& req) const override {
    ConfigAnswer a;
    {
      std::lock_guard l(mu_);
      config_requests_.push_back(req.msg);
      if (!config_q_.empty()) { a = config_q_.front(); config_q_.pop_front(); }
    }
    Result<v2::GetConfigResponse> r = a ? a(ctx) : Result<v2::GetConfigResponse>(CurrentConfig());
    if (!r.ok()) return r.error();
    return api::Response<v2::GetConfigResponse>{*r, {}, {}};
  }
  Result<api::Response<v2::GetServersResponse>> GetServers(
      const Context& ctx, const api::Request<v2::GetServersRequest>& req) const override {
    ServersAnswer a;
    {
      std::lock_guard l(mu_);
      servers_requests_.push_back(req.msg);
      if (!servers_q_.empty()) { a = servers_q_.front(); servers_q_.pop_front(); }
      else a = default_servers_;
      cv_.notify_all();
    }
    Result<v2::GetServersResponse> r = a ? a(ctx) : Result<v2::GetServersResponse>(v2::GetServersResponse());
    if (!r.ok()) return r.error();
    return api::Response<v2::GetServersResponse>{*r, {}, {}};
  }
  Result<api::Response<v2::SubmitResultsResponse>> SubmitResults(
      const Context& ctx, const api::Request<v2::SubmitResultsRequest>& req) const override {
    SubmitAnswer a;
    {
      std::lock_guard l(mu_);
      submits_.push_back(req.msg);
      if (!submit_q_.empty()) { a = submit_q_.front(); submit_q_.pop_front(); }
      cv_.notify_all();
    }
    if (!a) {
      v2::SubmitResultsResponse ok;
      ok.set_ok(true);
      return api::Response<v2::SubmitResultsResponse>{ok, {}, {}};
    }
    auto r = a(ctx, req.msg);
    if (!r.ok()) return r.error();
    return api::Response<v2::SubmitResultsResponse>{*r, {}, {}};
  }

  std::vector<v2::GetConfigRequest> ConfigRequests() const { std::lock_guard l(mu_); return config_requests_; }
  std::vector<v2::GetServersRequest> ServersRequests() const { std::lock_guard l(mu_); return servers_requests_; }
  std::vector<v2::SubmitResultsRequest> Submits() const { std::lock_guard l(mu_); return submits_; }
  bool WaitForServersRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return servers_requests_.size() >= n; });
  }
  bool WaitForSubmits(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return submits_.size() >= n; });
  }
  void SetConfig(const v2::GetConfigResponse& c) { std::lock_guard l(mu_); config = c; }

 private:
  v2::GetConfigResponse CurrentConfig() const { std::lock_guard l(mu_); return config; }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::deque<ConfigAnswer> config_q_;
  mutable std::deque<ServersAnswer> servers_q_;
  mutable std::deque<SubmitAnswer> submit_q_;
  ServersAnswer default_servers_;
  mutable std::vector<v2::GetConfigRequest> config_requests_;
  mutable std::vector<v2::GetServersRequest> servers_requests_;
  mutable std::vector<v2::SubmitResultsRequest> submits_;
};

// --- application state --------------------------------------------------------

using ::quorvel::testing::FakeAppConfig;

// --- local clock check --------------------------------------------------------

class FakeLocalCheck : public LocalClockCheck {
 public:
  struct Shared {
    std::atomic<bool> ok{true};
    std::atomic<int> checks{0};
    std::atomic<int64_t> next_check_in_ns{0};
    std::atomic<int> created{0};
  };
  explicit FakeLocalCheck(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool Check(const Context&) override {
    ++s_->checks;
    return s_->ok;
  }
  std::chrono::nanoseconds NextCheckIn() const override { return std::chrono::nanoseconds(s_->next_check_in_ns); }

  static NewLocalCheckFunc Factory(std::shared_ptr<Shared> s) {
    return [s](const checkconfig::ConfigGetter& source, metrics::Registry) -> std::unique_ptr<LocalClockCheck> {
      if (!source.GetConfig()) return nullptr;
      ++s->created;
      return std::make_unique<FakeLocalCheck>(s);
    };
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace quorvel::run::testing
