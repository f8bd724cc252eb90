/*
 * Copies the matching process variables into a map once; lookups and later changes touch only that
 * map.
 */
#include "telemetry/otel_env.h"

#include <unistd.h>

namespace quorvel::telemetry {

OtelEnv OtelEnv::FromProcess() {
  OtelEnv env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.rfind("OTEL_", 0) != 0) continue;
    // The first '=' ends the name, so "OTEL_X=a=b" gives the value "a=b"; emplace keeps the first
    // of duplicate names.
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::string OtelEnv::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void OtelEnv::Set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

}  // namespace quorvel::telemetry
