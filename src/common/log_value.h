// Value and Attr are the typed key/value attributes of a log record, rendered
// by the logfmt handler: strings, numbers, booleans, durations (Go-style short
// text such as 1.5s), times (RFC 3339 with milliseconds), errors (their
// message), anything with a String() method (addresses, ULIDs), lists and
// groups. Plain values; safe to copy.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace quorvel::log {

struct Attr;

class Value {
 public:
  enum class Kind { kNull, kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kError, kList, kGroup };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}  // NOLINT
  Value(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}  // NOLINT
  template <typename T>
    requires std::is_integral_v<T> && std::is_signed_v<T> && (!std::is_same_v<T, bool>) &&
             (!std::is_same_v<T, char>)
  Value(T v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  template <typename T>
    requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
  Value(T v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  Value(double d) : kind_(Kind::kFloat), float_(d) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(std::chrono::system_clock::time_point t)  // NOLINT
      : kind_(Kind::kTime),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}
  Value(const Error& e) : kind_(e ? Kind::kError : Kind::kNull), str_(e.message()) {}  // NOLINT
  template <typename T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Value(const T& v) : kind_(Kind::kString), str_(v.String()) {}  // NOLINT
  Value(const std::vector<std::string>& list);  // NOLINT

  static Value Group(std::vector<Attr> attrs);
  static Value List(std::vector<Value> items);

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return int_ != 0; }
  const std::vector<Attr>& group() const;
  const std::vector<Value>& list() const;

  // The unquoted text form.
  std::string Render() const;

 private:
  Kind kind_ = Kind::kNull;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  // Shared so that Value stays copyable while Attr is still incomplete here.
  std::shared_ptr<const std::vector<Attr>> group_;
  std::vector<Value> list_;
};

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

// Go-style duration text: "0s", "1.5s", "2m3s", "150ms", "12µs", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// RFC 3339 with exactly three fractional digits, in the local zone ("Z" for UTC).
std::string FormatTimeMillis(std::chrono::system_clock::time_point t);
// RFC 3339 with nanoseconds, trailing zeros removed, local zone.
std::string FormatTimeNanos(std::chrono::system_clock::time_point t);

}  // namespace quorvel::log
