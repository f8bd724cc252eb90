// LocalOK decides whether the local clock can be trusted for one protocol
// (IPv4 or IPv6): it measures the base-check reference servers of the
// checking configuration with CheckHost and passes when strictly more than
// half of them agree with the local clock to within 10 ms (leap indicator not
// 3). A verdict stands for 3 minutes, unless the host's wall clock is
// stepped meanwhile: then the next Check runs anew, and a run that a step
// falls into gives no verdict to keep (false). Each run also updates the per-host
// metric families "local_check_up" and "local_check_time" and deletes the
// series of hosts it no longer checks.
//
// One checker per protocol, owned by that protocol's monitor loop; it keeps
// the Config snapshot it was created with, so a changed configuration means a
// new checker. The hosts known to have series are remembered per protocol
// for the whole process, not per checker, so that the first run of a new
// checker deletes the series of hosts dropped from the base-check list. Check and NextCheckIn are safe to
// call from several threads: a cached verdict is read under a shared lock,
// a run holds the exclusive lock, so readers wait for a running check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "checkconfig/config.h"
#include "checkconfig/configger.h"
#include "core/clock.h"
#include "core/clock_step.h"
#include "core/context.h"
#include "metrics/registry.h"
#include "ntp/checker.h"

namespace quorvel::ntp {

// What a checker talks to. Null members take the real ones: the process's
// measurement engines (ProcessChecker), ResolveHost, RealClock().
struct LocalOKDeps {
  Checker* checker = nullptr;  // measures the reference servers; must outlive the checker
  std::function<Result<std::vector<IPAddress>>(const Context&, const std::string& host)> resolve;
  // Times the cache and the spacing of the host checks' starts, and stamps
  // "local_check_time". Must outlive the checker.
  Clock* clock = nullptr;
};

class LocalOK {
 public:
  static constexpr std::chrono::minutes kCacheLifetime{3};
  static constexpr std::chrono::milliseconds kMaxOffset{10};  // exactly 10 ms passes
  static constexpr std::chrono::milliseconds kStartSpacing{20};

  // True when the local clock is fine for this protocol. Errors never leave
  // it; they are logged and counted as failures.
  bool Check(const Context& ctx);
  // Time left until the cached verdict expires; zero when it has, when the
  // host's clock was stepped since, or when no check has run yet.
  std::chrono::nanoseconds NextCheckIn() const;

  // Use NewLocalOK; `up` and `time` are the shared metric families.
  LocalOK(std::shared_ptr<const checkconfig::Config> cfg, LocalOKDeps deps, metrics::GaugeVec up,
          metrics::GaugeVec time);

 private:
  struct NamedIP {
    std::string Name;
    IPAddress IP;
  };

  bool RunCheck(const Context& ctx);
  // REQUIRES: mu_ held. The step of the wall clock since the verdict's
  // check, if it was stepped.
  std::optional<Clock::Duration> StepSinceVerdict() const;
  static Error SanityCheckHost(const CheckResult& result);
  std::string IPVersionLabel() const { return isv4_ ? "v4" : "v6"; }

  const std::shared_ptr<const checkconfig::Config> cfg_;
  const bool isv4_;
  LocalOKDeps deps_;
  Checker& checker_;
  Clock& clock_;
  const metrics::GaugeVec up_;
  const metrics::GaugeVec time_;

  mutable std::shared_mutex mu_;
  std::optional<Clock::SteadyTime> last_check_;
  bool last_status_ = false;
  // The clocks as the verdict's check ended.
  ClockReading verdict_clocks_;
};

// A checker bound to the current configuration of `source`; null when there
// is none or its IP is absent. The metric families are registered on the
// registry of the first call in the process; later checkers reuse them.
std::unique_ptr<LocalOK> NewLocalOK(const checkconfig::ConfigGetter& source, metrics::Registry registry,
                                    LocalOKDeps deps = {});

}  // namespace quorvel::ntp
