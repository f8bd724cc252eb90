// OtelEnv holds the OTEL_* environment variables that configure telemetry
// (endpoints, protocols, headers, TLS files, exporters, resource), read once
// into a plain value. The set-up reads its settings from such a value and
// fills in its own defaults there, never in the process environment: a
// setenv while other threads may call getenv can crash the process.
//
// A plain value; FromProcess reads the environment at the call and
// requires that nothing changes the environment concurrently (the program
// sets variables only at start-up, before any thread starts).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::telemetry {

class OtelEnv {
 public:
  // Every variable of the process whose name begins with "OTEL_".
  static OtelEnv FromProcess();

  // The value, or "" when the variable is not set.
  std::string Get(std::string_view name) const;
  void Set(std::string name, std::string value);

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quorvel::telemetry
