// ClockTimeout is a child context that is cancelled when `duration` has
// passed on the given Clock (so a FakeClock drives it in tests), or when its
// parent is done. The owner ends it by destruction, which joins its timer
// thread. Not copyable; the context it hands out may be copied freely.
#pragma once

#include <thread>

#include "core/clock.h"
#include "core/context.h"

namespace quorvel::telemetry {

class ClockTimeout {
 public:
  ClockTimeout(const Context& parent, Clock& clock, Clock::Duration duration);
  ~ClockTimeout();
  ClockTimeout(const ClockTimeout&) = delete;
  ClockTimeout& operator=(const ClockTimeout&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Context timer_ctx_;
  CancelFunc stop_timer_;
  std::thread timer_;
};

}  // namespace quorvel::telemetry
