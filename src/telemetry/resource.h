// The resource that describes this process in every export, built in this
// order: OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME, the SDK's own
// description, the process, the operating system, the container ID (from the
// control groups), the host, service.version and, when given, environment.
// A key set again later replaces the earlier value in its first position.
//
// The variables come from `env`; /proc is read at the call. Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "telemetry/otel_env.h"
#include "telemetry/span_data.h"

namespace quorvel::telemetry {

struct ResourceResult {
  Resource resource;
  // Set when a detector could not contribute (the resource is partial);
  // the caller warns and goes on.
  Error partial;
};

Result<ResourceResult> BuildResource(const OtelEnv& env, const std::string& environment);

// The container ID in the text of /proc/self/cgroup: the 64-hex-digit ID of
// the last matching line (docker, containerd, CRI-O, podman layouts), or "".
std::string ContainerIdFromCgroup(std::string_view cgroup_text);
// The arguments in the text of /proc/self/cmdline (each ends in a NUL; an
// empty argument stays an empty string).
std::vector<std::string> CommandArgs(std::string_view cmdline);
// OTEL_RESOURCE_ATTRIBUTES: "k=v,k2=v2", percent-decoded; a malformed
// member is an error (the valid members are still returned).
Resource ParseResourceAttributes(std::string_view text, Error* err);

}  // namespace quorvel::telemetry
