// ExponentialBackoff yields the waits between retries: each wait is the
// current interval spread at random by +/- RandomizationFactor, the interval
// then grows by Multiplier up to MaxInterval, and the sequence ends (kStop)
// once the elapsed time plus the next wait would exceed MaxElapsedTime (zero
// means never). Reset() starts again from InitialInterval.
//
// Not safe for concurrent use: each retry loop owns its own instance. The
// clock and the random source are injectable so tests get exact sequences.
#pragma once

#include <chrono>
#include <functional>
#include <random>

#include "core/clock.h"
#include "core/error.h"

namespace quorvel {

class ExponentialBackoff {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kStop = Duration(-1);

  struct Settings {
    Duration initial_interval = std::chrono::milliseconds(500);
    double multiplier = 1.5;
    double randomization_factor = 0.5;
    Duration max_interval = std::chrono::seconds(60);
    Duration max_elapsed_time = std::chrono::minutes(15);
  };

  // `random` returns values uniformly in [0, 1); by default a seeded PRNG.
  explicit ExponentialBackoff(Settings settings, Clock& clock = RealClock(),
                              std::function<double()> random = nullptr);

  Duration NextBackOff();
  void Reset();
  Duration CurrentInterval() const { return current_; }
  Duration ElapsedTime() const;

 private:
  Settings settings_;
  Clock& clock_;
  std::function<double()> random_;
  Duration current_;
  Clock::SteadyTime start_;
};

// Runs `op` until it succeeds, returns a permanent error (see Permanent()),
// the backoff stops, or `ctx` is done. The first attempt starts at once.
// Returns the last attempt's error when the backoff stops, and ctx.Cause()
// when the context ends a wait.
template <typename T>
Result<T> Retry(const Context& ctx, ExponentialBackoff& backoff, Clock& clock,
                const std::function<Result<T>()>& op);

// Marks an error that must not be retried; Retry returns its cause.
Error Permanent(const Error& err);
bool IsPermanent(const Error& err);
Error PermanentCause(const Error& err);

template <typename T>
Result<T> Retry(const Context& ctx, ExponentialBackoff& backoff, Clock& clock,
                const std::function<Result<T>()>& op) {
  backoff.Reset();
  for (;;) {
    if (ctx.Done()) return ctx.Cause();
    Result<T> result = op();
    if (result.ok()) return result;
    if (IsPermanent(result.error())) return PermanentCause(result.error());
    auto wait = backoff.NextBackOff();
    if (wait == ExponentialBackoff::kStop) return result.error();
    if (clock.Sleep(ctx, wait)) return ctx.Cause();
  }
}

}  // namespace quorvel
