/*
 * A thread sleeps on the clock and cancels the handed-out context if the sleep ends without an
 * error; a done parent or the destructor ends the sleep early.
 */
#include "telemetry/clock_timeout.h"

namespace quorvel::telemetry {

ClockTimeout::ClockTimeout(const Context& parent, Clock& clock, Clock::Duration duration) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  auto [timer_ctx, stop] = WithCancel(ctx_);
  timer_ctx_ = timer_ctx;
  stop_timer_ = stop;
  timer_ = std::thread([this, &clock, duration] {
    if (!clock.Sleep(timer_ctx_, duration)) cancel_();
  });
}

ClockTimeout::~ClockTimeout() {
  stop_timer_();
  if (timer_.joinable()) timer_.join();
  cancel_();
}

}  // namespace quorvel::telemetry
