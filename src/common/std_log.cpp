#include "common/std_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace quorvel::log {

namespace {
std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}
}  // namespace

StdLoggerish::StdLoggerish(std::string key, bool debug, Logger logger)
    : key_(std::move(key)), level_(debug ? Level::kDebug : Level::kInfo), logger_(std::move(logger)) {}

void StdLoggerish::Emit(Level level, Value msg) const {
  logger_.Log(Context::Background(), level, key_, {Attr("msg", std::move(msg))});
}

void StdLoggerish::Println(const std::vector<Value>& values) const { Emit(level_, Value::List(values)); }

void StdLoggerish::Printf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(level_, std::move(text));
}

void StdLoggerish::Fatalf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(Level::kError, std::move(text));
  // Other threads may still be running and using static objects, so no
  // destructor or exit handler may run: flush what stdio holds (the record
  // is out already) and end the process at once.
  std::fflush(nullptr);
  ::_exit(1);
}

StdLoggerish NewStdLog(std::string key, bool debug, std::optional<Logger> logger) {
  return StdLoggerish(std::move(key), debug, logger ? *logger : Setup());
}

}  // namespace quorvel::log
