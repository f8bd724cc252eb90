// Deployment environments of the central service (development, test,
// production): the enumeration, its text form, its decoding from option
// values and from monitor TLS names, and the per-environment endpoints.
//
// The endpoint values are this deployment's configuration constants and live
// together in depenv.cpp. Plain values and pure functions (APIHost reads the
// environment); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::depenv {

enum class DeploymentEnvironment : uint8_t {
  kUndefined = 0,  // the zero value of a fresh variable
  kDevel = 1,
  kTest = 2,
  kProd = 3,
};

// The DNS suffix under which every environment has its monitor domain.
inline constexpr std::string_view kMonitorDomainSuffix = ".mon.quorvel.example";

// "devel", "test" or "prod".
// REQUIRES: env is defined; the undefined value is an internal fault that
// ends the process with "invalid DeploymentEnvironment".
std::string String(DeploymentEnvironment env);

// Decodes an option or environment value. Exact, case-sensitive matches:
// "devel"/"dev", "test"/"beta", "prod". The empty text leaves *env unchanged
// and is no error; anything else fails with "invalid deployment environment: <text>".
Error UnmarshalText(std::string_view text, DeploymentEnvironment* env);

// $API_HOST when it is non-empty, else the environment's API base URL
// (empty for the undefined value).
std::string APIHost(DeploymentEnvironment env);
// The environment's monitor API base URL (empty for the undefined value).
std::string MonitorAPIHost(DeploymentEnvironment env);
// The management site base URL immediately followed by `path`.
std::string ManageURL(DeploymentEnvironment env, std::string_view path);
// The environment's name followed by kMonitorDomainSuffix, e.g.
// "test.mon.quorvel.example". REQUIRES: env is defined (as for String).
std::string MonitorDomain(DeploymentEnvironment env);

// Derives the environment from a monitor's TLS name such as
// "mon1.test.mon.quorvel.example" (case-insensitive).
Result<DeploymentEnvironment> GetDeploymentEnvironmentFromName(std::string_view name);

}  // namespace quorvel::depenv
