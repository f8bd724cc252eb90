/*
 * Publishes the running build as a labelled gauge; the short RegisterMetric fills in this binary's
 * details and hands over to the long one.
 */
#include "metrics/build_info.h"

#include <algorithm>

namespace quorvel::metrics {

// "my-app" gives "my_app_build_info".
std::string BuildInfoMetricName(const std::string& name) {
  if (name.empty()) return "build_info";
  std::string out = name;
  std::replace(out.begin(), out.end(), '-', '_');
  return out + "_build_info";
}

Error RegisterMetric(const std::string& name, Registry& registry) {
  return RegisterMetric(name, registry, version::CurrentInfo(), version::BuildTime());
}

Error RegisterMetric(const std::string& name, Registry& registry, const version::Info& info,
                     const std::string& build_time) {
  auto vec = registry.NewGaugeVec(BuildInfoMetricName(name),
                                  "Build information including version, build time, and git revision",
                                  {"version", "buildtime", "gittime", "git"});
  if (!vec.ok()) return vec.error();
  // Values pair with the label names by position, so keep both lists in step: buildtime takes
  // `build_time`, while gittime takes `info.BuildTime`.
  return vec->Set({info.Version + "/" + info.GitRevShort, build_time, info.BuildTime, info.GitRev}, 1);
}

}  // namespace quorvel::metrics
