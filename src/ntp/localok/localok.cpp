#include "ntp/localok/localok.h"

#include <mutex>
#include <system_error>
#include <thread>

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
      clock_(deps_.clock != nullptr ? *deps_.clock : RealClock()),
      up_(std::move(up)),
      time_(std::move(time)) {
  if (!deps_.check_host) {
    deps_.check_host = [](const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                          std::vector<trace::Attribute> attrs) { return CheckHost(ctx, ip, cfg, std::move(attrs)); };
  }
  if (!deps_.resolve) deps_.resolve = ResolveHost;
}

bool LocalOK::Check(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (last_check_ && clock_.Now() < *last_check_ + kCacheLifetime) return last_status_;
  }
  // Staleness is not tested again once the exclusive lock is held: two
  // callers that both found the verdict stale run two checks in turn.
  std::unique_lock lock(mu_);
  bool verdict = RunCheck(ctx);
  last_check_ = clock_.Now();
  last_status_ = verdict;
  return verdict;
}

std::chrono::nanoseconds LocalOK::NextCheckIn() const {
  std::shared_lock lock(mu_);
  if (!last_check_) return std::chrono::nanoseconds(0);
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

  // One worker per host, starts spaced out; each leaves its verdict in its
  // own slot, which is read only after every worker has been joined.
  std::vector<Error> results(checks.size());
  // ctx is a structured binding, which clang 14 cannot capture: named anew.
  auto work = [&, &check_ctx = ctx](size_t k) {
    const NamedIP& host = checks[k];
    Error err = SanityCheckHost(check_ctx, host);
    if (err) {
      logger.WarnContext(ctx, "local-check failure", {{"server", host.Name}, {"ip", host.IP.String()}, {"err", err.message()}});
    }
    const double now_seconds = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count());
    (void)time_.Set({host.Name, ip_version}, now_seconds);
    (void)up_.Set({host.Name, ip_version}, err ? 0 : 1);
    results[k] = err;
  };
  std::vector<std::thread> workers;
  workers.reserve(checks.size());
  for (size_t k = 0; k < checks.size(); ++k) {
    seen_hosts.seen[checks[k].Name] = true;
    if (k > 0) (void)ctx.WaitFor(kStartSpacing);
    try {
      workers.emplace_back(work, k);
    } catch (const std::system_error&) {
      work(k);  // out of threads: check this host on the current one
    }
  }
  for (auto& worker : workers) worker.join();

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

Error LocalOK::SanityCheckHost(const Context& ctx, const NamedIP& host) const {
  CheckResult result = deps_.check_host(ctx, host.IP, *cfg_, {{"name", host.Name}});
  if (result.error) return result.error;
  if (!result.status) return Error::New("no status from check");
  if (messages::AbsoluteOffset(*result.status) > kMaxOffset) {
    return Error::New("offset too large: " + log::FormatDuration(messages::FromProtoDuration(result.status->offset())));
  }
  if (result.status->leap() == 3) return Error::New("NotInSync");
  return Error();
}

}  // namespace quorvel::ntp
