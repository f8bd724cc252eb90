// StdLoggerish adapts the structured logger for libraries that expect a
// printf-style logger (the MQTT client's log callback): every line becomes
// one record whose message is the adapter's key and whose `msg` attribute is
// the library's text.
//
// Immutable after creation; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/logger.h"

namespace quorvel::log {

class StdLoggerish {
 public:
  StdLoggerish(std::string key, bool debug, Logger logger);

  // One record with `msg` = the values as a list ("[a b c]").
  void Println(const std::vector<Value>& values) const;
  // One record with `msg` = the formatted text.
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // An error record with `msg` = the formatted text; then the process ends
  // at once with status 1: stdio streams are flushed, but no destructor or
  // exit handler runs (other threads may still be using what they would
  // destroy). Safe to call from any thread.
  [[noreturn]] void Fatalf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  void Emit(Level level, Value msg) const;

  std::string key_;
  Level level_;
  Logger logger_;
};

// `logger` null means the process logger (Setup()). With `debug` the records
// are written at debug level, otherwise at info.
StdLoggerish NewStdLog(std::string key, bool debug, std::optional<Logger> logger = std::nullopt);

}  // namespace quorvel::log
