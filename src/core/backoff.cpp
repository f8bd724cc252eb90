/*
 * Computes randomised, growing retry waits against an injected clock, and marks errors that must
 * end a retry loop. NextBackOff() draws a wait from the current interval, then grows the interval
 * for the next call.
 */
#include "core/backoff.h"

#include <mutex>

namespace quorvel {

namespace {
double DefaultRandom() {
  // The engine changes with each draw and is shared by all instances using the default source,
  // hence the lock.
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

ExponentialBackoff::ExponentialBackoff(Settings settings, Clock& clock,
                                       std::function<double()> random)
    : settings_(settings), clock_(clock), random_(random ? std::move(random) : DefaultRandom) {
  Reset();
}

void ExponentialBackoff::Reset() {
  current_ = settings_.initial_interval;
  start_ = clock_.Now();
}

ExponentialBackoff::Duration ExponentialBackoff::ElapsedTime() const {
  return std::chrono::duration_cast<Duration>(clock_.Now() - start_);
}

ExponentialBackoff::Duration ExponentialBackoff::NextBackOff() {
  const Duration elapsed = ElapsedTime();
  const double current = static_cast<double>(current_.count());
  const double delta = settings_.randomization_factor * current;
  const double low = current - delta;
  const double high = current + delta;
  // With an interval of 500 ms and a factor of 0.5 the range is 250 to 750 ms; a draw of 0.5 gives
  // 500 ms.
  const Duration next(static_cast<Duration::rep>(low + random_() * (high - low)));

  // Grow the interval, capped at the maximum.
  if (static_cast<double>(current_.count()) >=
      static_cast<double>(settings_.max_interval.count()) / settings_.multiplier) {
    // With the defaults the threshold is 60 s / 1.5, so an interval of 40 s or more goes straight
    // to 60 s.
    current_ = settings_.max_interval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(current * settings_.multiplier));
  }

  if (settings_.max_elapsed_time != Duration::zero() &&
      elapsed + next > settings_.max_elapsed_time) {
    return kStop;
  }
  return next;
}

Error Permanent(const Error& err) {
  // Keeps the original error as the cause, which PermanentCause() hands back.
  return Error::Typed(ErrorKind::kPermanent, 0, err.message(), err);
}

bool IsPermanent(const Error& err) { return err.kind() == ErrorKind::kPermanent; }

Error PermanentCause(const Error& err) { return IsPermanent(err) ? err.cause() : err; }

}  // namespace quorvel
