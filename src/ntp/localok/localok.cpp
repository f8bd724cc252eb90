#include "ntp/localok/localok.h"

#include <condition_variable>
#include <mutex>

#include "common/logger.h"
#include "common/tracing.h"
#include "messages/ip.h"
#include "ntp/localok/resolver.h"

namespace quorvel::ntp {
namespace {

struct LocalCheckMetrics {
  metrics::GaugeVec up;
  metrics::GaugeVec time;
};

// Hosts that have (or had) series, per protocol, each with a flag telling
// whether the current run checked it. Entries are never removed. Shared by
// every checker of the protocol; `mu` is held for a whole run.
struct SeenHosts {
  std::mutex mu;
  std::map<std::string, bool> seen;
};

SeenHosts& SeenHostsFor(bool isv4) {
  static SeenHosts v4;
  static SeenHosts v6;
  return isv4 ? v4 : v6;
}

// Registered once per process, on the registry of the first checker, and
// shared by the IPv4 and IPv6 checkers (their "ip_version" labels differ).
const LocalCheckMetrics& RegisterMetricsOnce(metrics::Registry& registry) {
  static std::mutex mu;
  static std::optional<LocalCheckMetrics> registered;
  std::lock_guard lock(mu);
  if (!registered) {
    LocalCheckMetrics m;
    auto up = registry.NewGaugeVec("local_check_up", "", {"host", "ip_version"});
    auto time = registry.NewGaugeVec("local_check_time", "", {"host", "ip_version"});
    if (up.ok()) {
      m.up = *up;
    } else {
      log::Setup().Error("could not register metric", {{"name", "local_check_up"}, {"err", up.error()}});
    }
    if (time.ok()) {
      m.time = *time;
    } else {
      log::Setup().Error("could not register metric", {{"name", "local_check_time"}, {"err", time.error()}});
    }
    registered = std::move(m);
  }
  return *registered;
}

}  // namespace

std::unique_ptr<LocalOK> NewLocalOK(const checkconfig::ConfigGetter& source, metrics::Registry registry,
                                    LocalOKDeps deps) {
  std::shared_ptr<const checkconfig::Config> cfg = source.GetConfig();
  if (!cfg || !cfg->IP.IsValid()) return nullptr;
  const LocalCheckMetrics& families = RegisterMetricsOnce(registry);
  return std::make_unique<LocalOK>(std::move(cfg), std::move(deps), families.up, families.time);
}

LocalOK::LocalOK(std::shared_ptr<const checkconfig::Config> cfg, LocalOKDeps deps, metrics::GaugeVec up,
                 metrics::GaugeVec time)
    : cfg_(std::move(cfg)),
      isv4_(cfg_->IP.Is4()),
      deps_(std::move(deps)),
      checker_(deps_.checker != nullptr ? *deps_.checker : ProcessChecker()),
      clock_(deps_.clock != nullptr ? *deps_.clock : RealClock()),
      up_(std::move(up)),
      time_(std::move(time)) {
  if (!deps_.resolve) deps_.resolve = ResolveHost;
}

bool LocalOK::Check(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (last_check_ && clock_.Now() < *last_check_ + kCacheLifetime && !StepSinceVerdict()) return last_status_;
  }
  // Staleness is not tested again once the exclusive lock is held: two
  // callers that both found the verdict stale run two checks in turn.
  std::unique_lock lock(mu_);
  const log::Logger logger = log::FromContext(ctx);
  // The verdict judged the clock as it was; every sample since measures
  // the clock the step made.
  if (last_check_ && clock_.Now() < *last_check_ + kCacheLifetime) {
    if (std::optional<Clock::Duration> step = StepSinceVerdict()) {
      logger.WarnContext(ctx, "host clock stepped since the local clock check; checking again",
                         {{"step", *step}, {"ip_version", IPVersionLabel()}});
    }
  }
  const ClockReading started = ReadClocks(clock_);
  bool verdict = RunCheck(ctx);
  const ClockReading ended = ReadClocks(clock_);
  if (std::optional<Clock::Duration> step = StepBetween(started, ended)) {
    // Some hosts were judged against the clock before the step, some after:
    // no verdict, and the next call checks again.
    logger.WarnContext(ctx, "host clock stepped during the local clock check; no verdict",
                       {{"step", *step}, {"ip_version", IPVersionLabel()}});
    last_check_.reset();
    last_status_ = false;
    return false;
  }
  last_check_ = clock_.Now();
  last_status_ = verdict;
  verdict_clocks_ = ended;
  return verdict;
}

std::optional<Clock::Duration> LocalOK::StepSinceVerdict() const {
  return StepBetween(verdict_clocks_, ReadClocks(clock_));
}

std::chrono::nanoseconds LocalOK::NextCheckIn() const {
  std::shared_lock lock(mu_);
  if (!last_check_ || StepSinceVerdict()) return std::chrono::nanoseconds(0);
  auto left = *last_check_ + kCacheLifetime - clock_.Now();
  return left > Clock::Duration(0) ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                   : std::chrono::nanoseconds(0);
}

// REQUIRES: mu_ held exclusively.
bool LocalOK::RunCheck(const Context& parent) {
  trace::StartOptions span_options;
  span_options.kind = trace::SpanKind::kInternal;
  auto [ctx, span] = trace::Start(parent, "localcheck-update", span_options);
  trace::SpanEnder end_span(span);
  const log::Logger logger = log::FromContext(ctx);

  if (cfg_->BaseChecks.empty()) {
    logger.WarnContext(ctx, "did not get NTP BaseChecks from API; no localok configuration available");
    return false;
  }

  const std::vector<std::string> hosts = cfg_->BaseChecks;
  SeenHosts& seen_hosts = SeenHostsFor(isv4_);
  std::lock_guard seen_lock(seen_hosts.mu);
  for (auto& [name, seen] : seen_hosts.seen) seen = false;

  std::vector<NamedIP> checks;
  for (const std::string& host : hosts) {
    auto addresses = deps_.resolve(ctx, host);
    if (!addresses.ok()) {
      logger.WarnContext(ctx, "dns lookup failed", {{"host", host}, {"err", addresses.error()}});
      continue;
    }
    for (const IPAddress& ip : *addresses) {
      const bool v4 = ip.Is4() || ip.Is4In6();
      if (v4 != isv4_) continue;
      checks.push_back({host, v4 ? ip.Unmap() : ip});
      break;
    }
  }
  const int n = static_cast<int>(checks.size());

  const std::string ip_version = IPVersionLabel();

  // The host checks run at the same time, their starts spaced out on the
  // clock; each finished one is judged here, in the order they finish.
  struct Finished {
    size_t k;
    CheckResult result;
    Clock::WallTime at;
  };
  // ctx is a structured binding, which clang 14 cannot capture: named anew.
  const Context& run_ctx = ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Finished> finished;  // guarded by mu
  std::shared_ptr<const checkconfig::Config> cfg = cfg_;
  std::vector<Error> results(checks.size());
  size_t judged = 0;
  auto judge = [&](Finished& f) {
    const NamedIP& host = checks[f.k];
    Error err = SanityCheckHost(f.result);
    if (err) {
      logger.WarnContext(run_ctx, "local-check failure", {{"server", host.Name}, {"ip", host.IP.String()}, {"err", err.message()}});
    }
    const double at_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(f.at.time_since_epoch()).count());
    (void)time_.Set({host.Name, ip_version}, at_seconds);
    (void)up_.Set({host.Name, ip_version}, err ? 0 : 1);
    results[f.k] = err;
    ++judged;
  };
  // Judges what has finished so far; with `all`, waits for every check.
  auto judge_finished = [&](bool all) {
    std::vector<Finished> taken;
    do {
      {
        std::unique_lock lock(mu);
        if (all) cv.wait(lock, [&] { return !finished.empty(); });
        taken.swap(finished);
      }
      for (Finished& f : taken) judge(f);
      taken.clear();
    } while (all && judged < checks.size());
  };
  for (size_t k = 0; k < checks.size(); ++k) {
    seen_hosts.seen[checks[k].Name] = true;
    if (k > 0) {
      (void)clock_.Sleep(run_ctx, kStartSpacing);
      judge_finished(false);
    }
    CheckRequest request;
    request.ctx = run_ctx;
    request.ip = checks[k].IP;
    request.cfg = cfg;
    request.span_attributes = {{"name", checks[k].Name}};
    checker_.Start(std::move(request), [&, k](CheckResult result) {
      const Clock::WallTime at = clock_.WallNow();
      std::lock_guard lock(mu);
      finished.push_back({k, std::move(result), at});
      cv.notify_one();
    });
  }
  if (!checks.empty()) judge_finished(true);

  int failures = 0;
  for (const Error& err : results) {
    if (!err) continue;
    ++failures;
    span->RecordError(err);
  }

  for (const auto& [name, seen] : seen_hosts.seen) {
    if (seen) continue;
    up_.DeleteLabelValues({name, ip_version});
    time_.DeleteLabelValues({name, ip_version});
  }

  const int threshold = n - (n + 2) / 2;
  logger.InfoContext(ctx, "local-check", {{"failures", failures}, {"threshold", threshold}, {"hosts", n}});
  const bool verdict = failures <= threshold;
  if (!verdict) {
    span->AddEvent("exception", {{"exception.message", "too many failures"},
                                 {"failures", failures},
                                 {"failure_threshold", threshold}});
    span->SetError("too many failures");
  }
  return verdict;
}

Error LocalOK::SanityCheckHost(const CheckResult& result) {
  if (result.error) return result.error;
  if (!result.status) return Error::New("no status from check");
  if (messages::AbsoluteOffset(*result.status) > kMaxOffset) {
    return Error::New("offset too large: " + log::FormatDuration(messages::FromProtoDuration(result.status->offset())));
  }
  if (result.status->leap() == 3) return Error::New("NotInSync");
  return Error();
}

}  // namespace quorvel::ntp
