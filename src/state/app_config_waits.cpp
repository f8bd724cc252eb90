// Readiness waits: API key, certificate, live status.
#include <ctime>

#include "common/owner_hint.h"
#include "common/tracing.h"
#include "core/backoff.h"
#include "state/app_config_impl.h"

namespace quorvel::state {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Bounds of one wait's backoff: the first interval and the cap that growing intervals stop at.
struct Schedule {
  nanoseconds initial;
  nanoseconds maximum;
};
constexpr Schedule kNoKeySchedule{seconds(30), minutes(5)};
constexpr Schedule kUnauthorizedSchedule{minutes(10), hours(4)};
constexpr Schedule kCertificateSchedule{seconds(4), minutes(2)};
constexpr Schedule kLiveSchedule{seconds(60), minutes(20)};

// Interval growth is shared by all schedules; only the bounds differ. Before the 10% jitter,
// kNoKeySchedule gives 30 s, 45 s, 67.5 s and so on, up to 5 minutes.
ExponentialBackoff NewBackoff(const Schedule& schedule, Clock& clock, const std::function<double()>& random) {
  ExponentialBackoff::Settings settings;
  settings.initial_interval = schedule.initial;
  settings.multiplier = 1.5;
  settings.randomization_factor = 0.1;
  settings.max_interval = schedule.maximum;
  settings.max_elapsed_time = nanoseconds::zero();  // never stops
  return ExponentialBackoff(settings, clock, random);
}

// Turns the stop marker into the schedule's maximum, so callers can sleep on the result without
// checking for it. `schedule` must be the one `backoff` was built from.
nanoseconds Next(ExponentialBackoff& backoff, const Schedule& schedule) {
  nanoseconds wait = backoff.NextBackOff();
  return wait == ExponentialBackoff::kStop ? schedule.maximum : wait;
}

// Used for log output only; the sleeps take the exact value. With minutes, 90 s gives (90 + 30) /
// 60 = 2, while 89 s gives 1.
template <typename Unit>
nanoseconds RoundTo(nanoseconds d) {
  const auto unit = std::chrono::duration_cast<nanoseconds>(Unit(1)).count();
  const auto count = d.count();
  const auto rounded = (count + unit / 2) / unit * unit;  // half away from zero; waits are positive
  return nanoseconds(rounded);
}

// Local wall-clock time without a date. The text takes 8 characters plus the terminator, so the
// 16-byte buffer is enough.
std::string ClockText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
  return buffer;
}

}  // namespace

// Returns no error both when a key is present and when the context ends, so callers must check
// their context before relying on the key. An unauthorized load is retried on its own slower
// schedule; any other load error ends the wait.
Error appConfig::WaitUntilAPIKey(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilAPIKey");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);
  if (!APIKey().empty()) return Error();

  ExponentialBackoff no_key = NewBackoff(kNoKeySchedule, *clock_, random_);
  ExponentialBackoff unauthorized = NewBackoff(kUnauthorizedSchedule, *clock_, random_);
  // Points at the backoff in use. Each one keeps its own progress, so switching between them does
  // not restart the other.
  ExponentialBackoff* current = &no_key;
  std::optional<Clock::SteadyTime> last_unauthorized;
  const std::string command =
      log::AsStateDirOwner(dir_, "quorvel-agent setup --env " + EnvName(env_) + " --state-dir '" + dir_ + "'");

  for (int attempt = 0;; ++attempt) {
    if (Error err = Load(ctx)) {
      if (!err.Is(ErrUnauthorized())) {
        logger.Info("load failed", {{"err", err}});
        return err;
      }
      last_unauthorized = clock_->Now();
      current = &unauthorized;
    } else {
      if (!APIKey().empty()) return Error();
      // A load that succeeds without a key does not leave the slow schedule at once: after an
      // unauthorized answer at 10:00, one at 10:40 stays on it and one at 11:10 returns to the
      // no-key schedule.
      if (!last_unauthorized || clock_->Now() - *last_unauthorized > hours(1)) current = &no_key;
    }

    const bool is_unauthorized = current == &unauthorized;
    const nanoseconds wait = Next(*current, is_unauthorized ? kUnauthorizedSchedule : kNoKeySchedule);
    if (is_unauthorized) {
      logger.Debug("API key unauthorized, waiting before retry",
                   {{"wait_time", RoundTo<minutes>(wait)},
                    {"next_retry", ClockText(clock_->WallNow() +
                                             std::chrono::duration_cast<std::chrono::system_clock::duration>(wait))}});
    } else if (attempt == 0 || wait >= minutes(2)) {
      // Logged on the first attempt, then only once waits have grown to two minutes, which keeps
      // the short early retries quiet.
      logger.Warn("no API key, please run quorvel-agent setup",
                  {{"cmd", command}, {"wait_time", RoundTo<seconds>(wait)}});
      if (attempt == 0 && stdin_is_terminal_()) write_stdout_("\nSetup API key with:\n\n    " + command + "\n\n");
    }

    ConfigChangeWaiter waiter = WaitForConfigChange(ctx);
    (void)clock_->Sleep(waiter.context(), wait);  // woken early by a change or the end of ctx, read below
    const bool context_ended = ctx.Done();
    // The end of ctx also ends the waiter's context, so it is ruled out first; only then does a
    // finished waiter mean a config change.
    const bool fired = !context_ended && waiter.Done();
    waiter.Cancel();
    if (context_ended) return Error();  // the caller looks at its context
    if (fired) {
      logger.Debug("config change detected, checking for API key");
      // Only the backoff in use restarts, so if the next load brings no key either, the wait after
      // it is short again.
      current->Reset();
    }
  }
}

// Here an unauthorized load goes back to the caller, while other load errors are retried, the
// reverse of WaitUntilAPIKey. An ended context is reported as its error.
Error appConfig::WaitUntilCertificatesLoaded(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilCertificatesLoaded");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);
  if (HaveCertificate()) {
    const CertificateValidity validity = CheckCertificateValidity(ctx);
    if (validity.valid && !validity.err) {
      logger.Debug("certificates are already loaded and valid");
      return Error();
    }
  }
  ExponentialBackoff backoff = NewBackoff(kCertificateSchedule, *clock_, random_);
  logger.Info("waiting for certificates to be loaded");
  for (;;) {
    if (Error err = Load(ctx)) {
      if (err.Is(ErrUnauthorized())) {
        logger.Warn("authorization error while loading certificates", {{"err", err}});
        return err;
      }
      logger.Info("load failed while waiting for certificates", {{"err", err}});
    }
    // Looked at even after a failed load, since a usable certificate may be installed regardless.
    if (HaveCertificate()) {
      const CertificateValidity validity = CheckCertificateValidity(ctx);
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
    // Before jitter the waits run 4, 6, 9, 13.5, 20.3 and 30.4 s, so about the sixth is the first
    // one announced.
    if (wait >= seconds(30)) {
      logger.Info("still waiting for certificates to be loaded", {{"wait_time", RoundTo<seconds>(wait)}});
    }
    if (clock_->Sleep(ctx, wait) || ctx.Done()) {
      logger.Debug("WaitUntilCertificatesLoaded context done, exiting");
      return ctx.Err();
    }
  }
}

// Runs until ctx ends, sleeping until a refusal is flagged and then fetching a replacement. After
// a failed replacement it goes back to waiting for the next refusal.
void appConfig::ReplaceRefusedCertificates(const Context& ctx) {
  const log::Logger logger = log::FromContext(ctx);
  for (;;) {
    auto [woken, wake] = WithCancel(ctx);
    bool pending = false;
    {
      // Reading the flag and publishing the wake-up under one lock leaves no gap in which a
      // refusal could be flagged with nobody to wake.
      std::lock_guard guard(refusal_mu_);
      pending = refusal_pending_;
      if (!pending) refusal_wake_ = wake;
    }
    if (!pending) woken.Wait();
    {
      std::lock_guard guard(refusal_mu_);
      refusal_wake_ = nullptr;
      pending = refusal_pending_;
      // Taken before the replacement starts, so a refusal flagged meanwhile stays pending and the
      // next round handles it without sleeping.
      refusal_pending_ = false;
    }
    // Also called when nothing waited, to release this round's child context.
    wake();
    if (ctx.Done()) return;
    if (!pending) continue;
    // The refused certificate counts as missing, so the wait fetches with
    // a certificate request on its schedule until a new one is installed.
    if (Error err = WaitUntilCertificatesLoaded(ctx); err && !ctx.Done()) {
      logger.Warn("could not replace the refused certificate", {{"err", err}});
    }
  }
}

Error appConfig::WaitUntilConfigured(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilConfigured");
  trace::SpanEnder ender(span);
  if (Error err = WaitUntilAPIKey(ctx)) return err;
  // Reached with an ended context too, because the first wait reports that as no error; this wait
  // then returns the context's error unless a valid certificate is already loaded.
  return WaitUntilCertificatesLoaded(ctx);
}

// No error does not prove the monitor is live: a context that ends during the loop gives the same
// result. One live address family is enough.
Error appConfig::WaitUntilLive(const Context& parent) {
  auto [ctx, span] = trace::Start(parent, "monitor.WaitUntilLive");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);
  if (Error err = WaitUntilConfigured(ctx)) return err;

  auto live = [this] {
    std::shared_lock guard(mu_);
    return state_.Data.IPv4.IsLive() || state_.Data.IPv6.IsLive();
  };
  if (live()) return Error();

  ExponentialBackoff backoff = NewBackoff(kLiveSchedule, *clock_, random_);
  logger.Info("waiting for monitor status to be testing or active");
  for (;;) {
    ConfigChangeWaiter waiter = WaitForConfigChange(ctx);
    const nanoseconds wait = Next(backoff, kLiveSchedule);
    (void)clock_->Sleep(waiter.context(), wait);  // woken early by a change or the end of ctx, read below
    if (ctx.Done()) {
      waiter.Cancel();
      logger.Info("WaitUntilLive context done, exiting");
      return Error();
    }
    if (waiter.Done()) {
      logger.Debug("config change detected, checking live status");
      waiter.Cancel();
      // A change skips the reload and only rereads the state below; if it is still not live, waits
      // restart from about a minute.
      backoff.Reset();
    } else {
      logger.Debug("activation check timeout, reloading config", {{"wait_time", RoundTo<minutes>(wait)}});
      waiter.Cancel();
      if (Error err = Load(ctx)) {
        if (err.Is(ErrUnauthorized())) {
          logger.Warn("authorization error during live check, will retry", {{"err", err}});
          // Skips the live check and keeps the backoff growing, so repeated unauthorized answers
          // are spaced up to about 20 minutes apart.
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
