// The build-information metric: a gauge vector "<name>_build_info" with one
// series, set to 1, whose labels tell which build is running (version with
// short revision, build time, commit time, full revision).
//
// Register once per registry (a second registration fails). Safe from any
// thread.
#pragma once

#include <string>

#include "common/version.h"
#include "core/error.h"
#include "metrics/registry.h"

namespace quorvel::metrics {

// The metric name: `name` with "-" turned into "_", then "_build_info";
// plain "build_info" for an empty name.
std::string BuildInfoMetricName(const std::string& name);

// Registers the metric for this binary's build.
Error RegisterMetric(const std::string& name, Registry& registry);
// The same for a given build (for tests).
Error RegisterMetric(const std::string& name, Registry& registry, const version::Info& info,
                     const std::string& build_time);

}  // namespace quorvel::metrics
