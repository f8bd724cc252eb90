// LocalClockCheck is what the protocol loop asks before every batch: may the
// local clock be trusted, and if not, how long until asking again makes
// sense. The real one is ntp::LocalOK; tests hand in fakes.
//
// One checker per protocol loop, owned by it; implementations must allow
// Check and NextCheckIn from the loop's thread while other loops run their
// own checkers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "checkconfig/configger.h"
#include "core/clock.h"
#include "core/context.h"
#include "metrics/registry.h"

namespace quorvel::run {

class LocalClockCheck {
 public:
  virtual ~LocalClockCheck() = default;
  virtual bool Check(const Context& ctx) = 0;
  virtual std::chrono::nanoseconds NextCheckIn() const = 0;
};

// Builds the checker from the protocol's current configuration; null when
// the source holds no usable configuration.
using NewLocalCheckFunc =
    std::function<std::unique_ptr<LocalClockCheck>(const checkconfig::ConfigGetter& source, metrics::Registry registry)>;

// ntp::LocalOK behind LocalClockCheck, timed by `clock`.
std::unique_ptr<LocalClockCheck> NewLocalOKCheck(const checkconfig::ConfigGetter& source, metrics::Registry registry,
                                                 Clock& clock);

}  // namespace quorvel::run
