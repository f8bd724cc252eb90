// WatchEngines puts the measurement engines under the watchdog: each engine
// of the pool becomes a worker watched by the run's Liveness, so that an
// engine that holds checks but whose loop has stopped turning (a completion
// that blocks, a wait that never ends) stops the pings as a wedged protocol
// loop does. An idle engine is never wedged, and watching creates no checks
// and no spans: the engine counts its own loop turns.
//
// The pool must outlive the Liveness (the process's pool lives for ever).
#pragma once

#include <chrono>

#include "ntp/engine.h"
#include "service/liveness.h"

namespace quorvel::run {

// How long a busy engine may go without a turn of its loop. Every check
// holds a timer (a query time-out, the spacing between samples: seconds),
// so a working engine turns far more often.
inline constexpr std::chrono::minutes kEngineProgressBound{2};

// Watches every engine of `pool`, named "measurement engine 1", "... 2".
void WatchEngines(service::Liveness& liveness, const ntp::EnginePool& pool);

}  // namespace quorvel::run
