// SetupInputs is what the setup command takes from the root options of the
// command line (the application state, the deployment environment, the
// state directory, the --ipv4/--ipv6 switches) and from its own options
// (--hostname, --account). SetupEnvironment holds the parts of the outside
// world the command touches, so tests can replace them: the clock behind
// every wait, standard output, the system host name and the HTTP client.
//
// Plain records, filled by the caller before Run and not changed during it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "common/depenv.h"
#include "core/clock.h"
#include "core/error.h"
#include "state/app_config.h"

namespace quorvel::registration {

// The state directory of the packaged service (StateDirectory= of its unit).
inline constexpr char kServiceStateDir[] = "/var/lib/quorvel-agent";

struct SetupInputs {
  std::shared_ptr<state::AppConfig> Config;  // REQUIRES: not null
  depenv::DeploymentEnvironment DeployEnv = depenv::DeploymentEnvironment::kUndefined;
  std::string StateDir;  // absolute; only echoed in the closing hint
  bool IPv4 = true;
  bool IPv6 = true;
  std::string Hostname;  // --hostname; empty: the system host name
  std::string Account;   // --account / -a
};

struct SetupEnvironment {
  Clock* clock = nullptr;                                // RealClock() when null
  std::function<void(std::string_view)> write_stdout;    // standard output, flushed, when empty
  std::function<Result<std::string>()> system_hostname;  // gethostname() when empty
  std::function<Result<api::HttpClient>()> make_client;  // CreateIPVersionAwareClient when empty

  // This environment with every empty member replaced by the real one.
  SetupEnvironment WithDefaults() const;
};

}  // namespace quorvel::registration
