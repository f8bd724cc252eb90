// Sets environment variables for one test and restores them afterwards.
// Every OTEL_* variable the telemetry code reads is cleared first, so the
// machine's environment never leaks into a test. Single-threaded use only.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quorvel::telemetry::testing {

// Keeps a snapshot of the process environment that grows as variables are touched: each change
// made through the class saves the old value before it calls setenv or unsetenv, and the
// destructor plays the snapshot back. A listed variable that the code under test sets itself is
// undone too, because the constructor has already saved its name.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : kOtelVariables) Unset(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset before, so it is removed again; a variable
    // that was set but empty is put back as empty.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  static constexpr const char* kOtelVariables[] = {
      "OTEL_EXPORTER_OTLP_ENDPOINT",     "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT",
      "OTEL_EXPORTER_OTLP_PROTOCOL",     "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL",
      "OTEL_EXPORTER_OTLP_HEADERS",      "OTEL_EXPORTER_OTLP_TRACES_HEADERS",  "OTEL_EXPORTER_OTLP_LOGS_HEADERS",
      "OTEL_EXPORTER_OTLP_TIMEOUT",      "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",  "OTEL_EXPORTER_OTLP_LOGS_TIMEOUT",
      "OTEL_EXPORTER_OTLP_COMPRESSION",  "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_LOGS_COMPRESSION",
      "OTEL_EXPORTER_OTLP_CERTIFICATE",  "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "OTEL_EXPORTER_OTLP_CLIENT_KEY",
      "OTEL_EXPORTER_OTLP_INSECURE",     "OTEL_TRACES_EXPORTER",               "OTEL_LOGS_EXPORTER",
      "OTEL_SERVICE_NAME",               "OTEL_RESOURCE_ATTRIBUTES"};

  void Save(const std::string& name) {
    // The first save wins. After Set("X", "a") and Set("X", "b") the map still holds the value
    // from before the scope, not "a".
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // The text is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvel::telemetry::testing
