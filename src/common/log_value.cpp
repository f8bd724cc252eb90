/*
 * Renders log values as text. Value::Render switches on the kind and hands floats, durations and
 * times to the formatters here, while lists and groups call Render again for each member.
 * Durations and times are both kept as nanosecond counts in int_, and a bool shares that field, so
 * kind_ alone decides how the number is read.
 */
#include "common/log_value.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorvel::log {

Value::Value(const std::vector<std::string>& list) : kind_(Kind::kList) {
  for (const auto& s : list) list_.emplace_back(s);
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

const std::vector<Attr>& Value::group() const {
  static const std::vector<Attr> empty;
  // The static empty vector lets callers take a reference even when no group was ever set.
  return group_ ? *group_ : empty;
}
const std::vector<Value>& Value::list() const { return list_; }

namespace {

// Formats v / 10^prec with trailing zeros of the fraction removed.
std::string Fraction(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the leading zeros that to_string loses: for v = 1050000 and prec = 6 the remainder
    // 50000 becomes "050000", is trimmed to "05" and gives "1.05".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::string FormatFloat(double d) {
  // Must come before the loop below, since NaN never compares equal to itself.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest text that reads back as the same double.
  char buf[64];
  // Tries rising precision until the text parses back: 0.1 stops at 1 digit, 0.25 at 2. Seventeen
  // significant digits are enough for any double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder: -1 ns
  // gives secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  tm local{};
  localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos) {
    // A whole second gets no fraction at all; 500000000 becomes ".5".
    if (frac != 0) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%09" PRId64, frac);
      std::string d = digits;
      while (!d.empty() && d.back() == '0') d.pop_back();
      out += "." + d;
    }
  } else {
    char digits[8];
    // Always three digits, cut rather than rounded: 999999999 ns prints as ".999".
    std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(frac / 1'000'000));
    out += digits;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so hours and minutes are both computed from a positive offset: -12600
  // becomes "-03:30".
  off = std::labs(off);
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Plain -n would overflow for the smallest int64_t; adding 1 before negating and again as
  // unsigned avoids that.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Sub-second: the largest unit that keeps a leading digit.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      // 1500 ns gives "1.5" and the unit.
      out = Fraction(u, 3) + "\u00b5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs_total = u / 1'000'000'000ULL;
    uint64_t frac_ns = u % 1'000'000'000ULL;
    uint64_t hours = secs_total / 3600;
    uint64_t minutes = (secs_total % 3600) / 60;
    uint64_t secs = secs_total % 60;
    // Seconds and nanoseconds are joined again so that Fraction prints both: 90.5 s leaves minutes
    // 1 and secs 30 and ends as "1m30.5s".
    std::string sec_text = Fraction(secs * 1'000'000'000ULL + frac_ns, 9) + "s";
    if (hours > 0) {
      // Zero minutes are still written after hours, so 3600 s is "1h0m0s".
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + sec_text;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + sec_text;
    } else {
      out = sec_text;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatTimeMillis(std::chrono::system_clock::time_point t) { return FormatTime(t, false); }
std::string FormatTimeNanos(std::chrono::system_clock::time_point t) { return FormatTime(t, true); }

std::string Value::Render() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
    case Kind::kError:
      return str_;
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kFloat:
      return FormatFloat(float_);
    case Kind::kBool:
      return int_ ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(int_));
    case Kind::kTime:
      // Goes through duration_cast because the system clock's own duration may be coarser than
      // nanoseconds, and that conversion is not implicit.
      return FormatTimeMillis(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(int_))));
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i > 0) out += " ";
        out += list_[i].Render();
      }
      return out + "]";
    }
    case Kind::kGroup: {
      std::string out = "{";
      const auto& members = group();
      // Members keep their stored order, as in "{a:1 b:2}"; an empty group gives "{}".
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += " ";
        out += members[i].key + ":" + members[i].value.Render();
      }
      return out + "}";
    }
  }
  // Each case above returns, so only a kind_ outside them gets here.
  return "";
}

}  // namespace quorvel::log
