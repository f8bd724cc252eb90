// The deployment environment facts the state object needs, in one place.
#include "state/app_config_impl.h"

namespace quorvel::state {

std::string EnvName(depenv::DeploymentEnvironment env) { return depenv::String(env); }

bool EnvDefined(depenv::DeploymentEnvironment env) { return env != depenv::DeploymentEnvironment::kUndefined; }

std::string EnvAPIHost(depenv::DeploymentEnvironment env) { return depenv::APIHost(env); }

}  // namespace quorvel::state
