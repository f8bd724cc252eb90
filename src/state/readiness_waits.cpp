// Readiness waits: API key, certificate, live status.
#include "state/readiness_waits.h"

#include <ctime>

#include "common/logger.h"
#include "common/owner_hint.h"
#include "common/tracing.h"
#include "core/backoff.h"
#include "state/state_errors.h"

namespace quorvel::state {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Schedule {
  nanoseconds initial;
  nanoseconds maximum;
};
constexpr Schedule kNoKeySchedule{seconds(30), minutes(5)};
constexpr Schedule kUnauthorizedSchedule{minutes(10), hours(4)};
constexpr Schedule kCertificateSchedule{seconds(4), minutes(2)};
constexpr Schedule kLiveSchedule{seconds(60), minutes(20)};

ExponentialBackoff NewBackoff(const Schedule& schedule, Clock& clock, const std::function<double()>& random) {
  ExponentialBackoff::Settings settings;
  settings.initial_interval = schedule.initial;
  settings.multiplier = 1.5;
  settings.randomization_factor = 0.1;
  settings.max_interval = schedule.maximum;
  settings.max_elapsed_time = nanoseconds::zero();  // never stops
  return ExponentialBackoff(settings, clock, random);
}

nanoseconds Next(ExponentialBackoff& backoff, const Schedule& schedule) {
  nanoseconds wait = backoff.NextBackOff();
  return wait == ExponentialBackoff::kStop ? schedule.maximum : wait;
}

template <typename Unit>
nanoseconds RoundTo(nanoseconds d) {
  const auto unit = std::chrono::duration_cast<nanoseconds>(Unit(1)).count();
  const auto count = d.count();
  const auto rounded = (count + unit / 2) / unit * unit;  // half away from zero; waits are positive
  return nanoseconds(rounded);
}

std::string ClockText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
  return buffer;
}

}  // namespace

ReadinessWaits::ReadinessWaits(AppConfig& state, Clock& clock, ReadinessWaitsOptions options)
    : state_(state), clock_(clock), options_(std::move(options)) {}

Error ReadinessWaits::WaitUntilAPIKey(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilAPIKey");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);
  if (!state_.APIKey().empty()) return Error();

  ExponentialBackoff no_key = NewBackoff(kNoKeySchedule, clock_, options_.random);
  ExponentialBackoff unauthorized = NewBackoff(kUnauthorizedSchedule, clock_, options_.random);
  ExponentialBackoff* current = &no_key;
  std::optional<Clock::SteadyTime> last_unauthorized;
  const std::string command =
      log::AsStateDirOwner(options_.state_dir, "quorvel-agent setup --env " + depenv::String(state_.Env()) +
                                                   " --state-dir '" + options_.state_dir + "'");

  for (int attempt = 0;; ++attempt) {
    if (Error err = options_.reload(ctx)) {
      if (!err.Is(ErrUnauthorized())) {
        logger.Info("load failed", {{"err", err}});
        return err;
      }
      last_unauthorized = clock_.Now();
      current = &unauthorized;
    } else {
      if (!state_.APIKey().empty()) return Error();
      if (!last_unauthorized || clock_.Now() - *last_unauthorized > hours(1)) current = &no_key;
    }

    const bool is_unauthorized = current == &unauthorized;
    const nanoseconds wait = Next(*current, is_unauthorized ? kUnauthorizedSchedule : kNoKeySchedule);
    if (is_unauthorized) {
      logger.Debug("API key unauthorized, waiting before retry",
                   {{"wait_time", RoundTo<minutes>(wait)},
                    {"next_retry", ClockText(clock_.WallNow() +
                                             std::chrono::duration_cast<std::chrono::system_clock::duration>(wait))}});
    } else if (attempt == 0 || wait >= minutes(2)) {
      logger.Warn("no API key, please run quorvel-agent setup",
                  {{"cmd", command}, {"wait_time", RoundTo<seconds>(wait)}});
      if (attempt == 0 && options_.stdin_is_terminal()) options_.write_stdout("\nSetup API key with:\n\n    " + command + "\n\n");
    }

    ConfigChangeWaiter waiter = state_.WaitForConfigChange(ctx);
    (void)clock_.Sleep(waiter.context(), wait);  // woken early by a change or the end of ctx, read below
    const bool context_ended = ctx.Done();
    const bool fired = !context_ended && waiter.Done();
    waiter.Cancel();
    if (context_ended) return Error();  // the caller looks at its context
    if (fired) {
      logger.Debug("config change detected, checking for API key");
      current->Reset();
    }
  }
}

Error ReadinessWaits::WaitUntilCertificatesLoaded(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilCertificatesLoaded");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);
  if (state_.HaveCertificate()) {
    const CertificateValidity validity = state_.CheckCertificateValidity(ctx);
    if (validity.valid && !validity.err) {
      logger.Debug("certificates are already loaded and valid");
      return Error();
    }
  }
  ExponentialBackoff backoff = NewBackoff(kCertificateSchedule, clock_, options_.random);
  logger.Info("waiting for certificates to be loaded");
  for (;;) {
    if (Error err = options_.reload(ctx)) {
      if (err.Is(ErrUnauthorized())) {
        logger.Warn("authorization error while loading certificates", {{"err", err}});
        return err;
      }
      logger.Info("load failed while waiting for certificates", {{"err", err}});
    }
    if (state_.HaveCertificate()) {
      const CertificateValidity validity = state_.CheckCertificateValidity(ctx);
      if (validity.err) {
        logger.Debug("certificate validity check failed, will retry", {{"err", validity.err}});
      } else if (validity.valid) {
        logger.Debug("certificates are loaded and valid");
        return Error();
      } else {
        logger.Debug("certificate is loaded but not valid, will retry");
      }
    }
    const nanoseconds wait = Next(backoff, kCertificateSchedule);
    if (wait >= seconds(30)) {
      logger.Info("still waiting for certificates to be loaded", {{"wait_time", RoundTo<seconds>(wait)}});
    }
    if (clock_.Sleep(ctx, wait) || ctx.Done()) {
      logger.Debug("WaitUntilCertificatesLoaded context done, exiting");
      return ctx.Err();
    }
  }
}

Error ReadinessWaits::WaitUntilConfigured(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilConfigured");
  trace::SpanEnder ender(span);
  if (Error err = WaitUntilAPIKey(ctx)) return err;
  return WaitUntilCertificatesLoaded(ctx);
}

Error ReadinessWaits::WaitUntilLive(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilLive");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);
  if (Error err = WaitUntilConfigured(ctx)) return err;

  auto live = [this] { return state_.IPv4().IsLive() || state_.IPv6().IsLive(); };
  if (live()) return Error();

  ExponentialBackoff backoff = NewBackoff(kLiveSchedule, clock_, options_.random);
  logger.Info("waiting for monitor status to be testing or active");
  for (;;) {
    ConfigChangeWaiter waiter = state_.WaitForConfigChange(ctx);
    const nanoseconds wait = Next(backoff, kLiveSchedule);
    (void)clock_.Sleep(waiter.context(), wait);  // woken early by a change or the end of ctx, read below
    if (ctx.Done()) {
      waiter.Cancel();
      logger.Info("WaitUntilLive context done, exiting");
      return Error();
    }
    if (waiter.Done()) {
      logger.Debug("config change detected, checking live status");
      waiter.Cancel();
      backoff.Reset();
    } else {
      logger.Debug("activation check timeout, reloading config", {{"wait_time", RoundTo<minutes>(wait)}});
      waiter.Cancel();
      if (Error err = options_.reload(ctx)) {
        if (err.Is(ErrUnauthorized())) {
          logger.Warn("authorization error during live check, will retry", {{"err", err}});
          continue;
        }
        logger.Info("load failed", {{"err", err}});
        return err;
      }
    }
    if (live()) {
      logger.Info("monitor is now live");
      return Error();
    }
  }
}

}  // namespace quorvel::state
