// ScriptedChecker is the test double of the measurement seam (ntp::Checker):
// each server address has a scripted result (an answer, a failure, a
// refusal, or a check that lasts until its context ends) and a delay on a
// clock, and every check started is recorded. For tests of what callers do
// with results (batches, the local clock check, on-demand requests); what a
// check measures is the engine's, tested against a scripted NTP server.
//
// Safe from any thread. Checks without a delay finish inside Start, on the
// caller's thread; delayed ones when the clock reaches their time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "messages/ip.h"
#include "ntp/check_host.h"
#include "ntp/checker.h"
#include "ntp/query_socket.h"

namespace quorvel::testing {

struct ScriptedCheck {
  // An answered check: its status is made from this record.
  std::optional<ntp::Response> response;
  // The check's error; without a response a failed check, whose status says
  // NoResponse unless the error is a local one (ntp::ErrLocalResource()).
  Error error;
  bool refused = false;      // no status at all (a refused address)
  bool until_ended = false;  // finishes only when its context ends, with its error
  Clock::Duration delay{0};  // on the checker's clock

  static ScriptedCheck Answer(std::chrono::nanoseconds offset = std::chrono::microseconds(200), int leap = 0,
                              int stratum = 2) {
    ScriptedCheck c;
    c.response.emplace();
    c.response->Stratum = static_cast<uint8_t>(stratum);
    c.response->Leap = static_cast<uint8_t>(leap);
    c.response->ClockOffset = offset;
    c.response->RTT = std::chrono::milliseconds(1);
    return c;
  }
  static ScriptedCheck Failure(Error err) {
    ScriptedCheck c;
    c.error = std::move(err);
    return c;
  }
  static ScriptedCheck Timeout() { return Failure(Error::Network("network", Error::New("i/o timeout"))); }
  static ScriptedCheck Local() {
    return Failure(Error::WithCause("local: dial udp: too many open files", ntp::ErrLocalResource()));
  }
};

class ScriptedChecker final : public ntp::Checker {
 public:
  struct Call {
    Context ctx;
    IPAddress ip;
    int32_t samples = 0;
    std::vector<trace::Attribute> span_attributes;
  };

  // `clock` times delays and stamps answers; null: RealClock().
  explicit ScriptedChecker(Clock* clock = nullptr) : clock_(clock != nullptr ? *clock : RealClock()) {}

  void Script(const IPAddress& ip, ScriptedCheck check) {
    std::lock_guard lock(mu_);
    scripts_[ip.String()] = std::move(check);
  }
  // For every address without a script of its own; at first an answer.
  void Default(ScriptedCheck check) {
    std::lock_guard lock(mu_);
    default_ = std::move(check);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Checked() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.ip.String());
    return out;
  }

  // Called with each request as its check starts, on the caller's thread
  // (for a test that looks at what a running check is given).
  void OnStart(std::function<void(const ntp::CheckRequest&)> hook) {
    std::lock_guard lock(mu_);
    on_start_ = std::move(hook);
  }

  void Start(ntp::CheckRequest request, ntp::CheckDone done) override {
    std::function<void(const ntp::CheckRequest&)> on_start;
    {
      std::lock_guard lock(mu_);
      on_start = on_start_;
    }
    if (on_start) on_start(request);
    ScriptedCheck script;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({request.ctx, request.ip, request.cfg ? request.cfg->Samples : 0, request.span_attributes});
      auto it = scripts_.find(request.ip.String());
      script = it != scripts_.end() ? it->second : default_;
    }
    if (script.until_ended) {
      auto shared_done = std::make_shared<ntp::CheckDone>(std::move(done));
      auto result = std::make_shared<ntp::CheckResult>(Failed(request.ip, Error(), request.arena));
      Context ctx = request.ctx;
      std::lock_guard lock(mu_);
      registrations_.push_back(ctx.OnCancel([ctx, shared_done, result] {
        result->error = ctx.Err();
        result->status->set_no_response(true);
        result->status->set_error(result->error.message());
        (*shared_done)(std::move(*result));
      }));
      return;
    }
    ntp::CheckResult result = Make(request.ip, script, request.arena);
    if (script.delay <= Clock::Duration::zero()) {
      done(std::move(result));
      return;
    }
    auto shared = std::make_shared<ntp::CheckResult>(std::move(result));
    clock_.CallAt(clock_.Now() + script.delay,
                  [done = std::move(done), shared] { done(std::move(*shared)); });
  }

 private:
  static ntp::CheckResult Failed(const IPAddress& ip, const Error& err, google::protobuf::Arena* arena) {
    ntp::CheckResult r;
    r.status.reset(google::protobuf::Arena::CreateMessage<monitor::v2::ServerStatus>(arena));
    messages::SetIP(r.status.get(), ip);
    r.status->set_no_response(!err.Is(ntp::ErrLocalResource()));
    r.status->set_error(err.message());
    r.error = err;
    return r;
  }
  ntp::CheckResult Make(const IPAddress& ip, const ScriptedCheck& script, google::protobuf::Arena* arena) const {
    if (script.refused) {
      ntp::CheckResult r;
      r.error = script.error;
      return r;
    }
    if (!script.response) return Failed(ip, script.error, arena);
    ntp::CheckResult r;
    r.status = ntp::ntpResponseToApiStatus(ip, *script.response, clock_.WallNow(), arena);
    r.response = script.response;
    r.error = script.error;
    return r;
  }

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, ScriptedCheck> scripts_;            // guarded by mu_
  ScriptedCheck default_ = ScriptedCheck::Answer();         // guarded by mu_
  std::vector<Call> calls_;                                 // guarded by mu_
  std::vector<CancelRegistration> registrations_;           // guarded by mu_
  std::function<void(const ntp::CheckRequest&)> on_start_;  // guarded by mu_
};

}  // namespace quorvel::testing
