// Inside the metrics library only: a registry's families as prometheus-cpp
// values, for the HTTP exposer. Safe from any thread.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

#include "metrics/registry.h"

namespace quorvel::metrics::internal {

// Every family of `registry`, sorted by name; families that fail to gather
// are left out.
std::vector<prometheus::MetricFamily> PrometheusFamilies(const Registry& registry);

}  // namespace quorvel::metrics::internal
