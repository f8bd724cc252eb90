/*
 * Gives the liveness monitor one callback per pool engine, which reads that engine's progress
 * afresh on each call.
 */
#include "run/engine_watch.h"

#include <string>

namespace quorvel::run {

void WatchEngines(service::Liveness& liveness, const ntp::EnginePool& pool) {
  for (size_t i = 0; i < pool.size(); ++i) {
    // `i` is copied because the callback outlives this loop; index 0 is named "measurement engine
    // 1".
    liveness.Watch("measurement engine " + std::to_string(i + 1), kEngineProgressBound, [&pool, i] {
      const ntp::EngineProgress progress = pool.Progress(i);
      return service::WorkProgress{progress.turns, progress.busy};
    });
  }
}

}  // namespace quorvel::run
