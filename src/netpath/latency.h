// Latency is one probe result of a traceroute hop: the round-trip time the
// traceroute program printed, and "*" for a probe without answer or the
// program's "!" annotation (such as !H or !N) that followed the time.
//
// A plain value type; safe to copy and share.
#pragma once

#include <string>

namespace quorvel::netpath {

struct Latency {
  // Milliseconds as printed; 0 when the probe got no answer.
  double Ms = 0;
  // Empty for a plain answer, "*" for a lost probe, or the "!" annotation.
  std::string Error;

  // "5.123", "12.345 !H", or the annotation alone when there is no time
  // ("*").
  std::string String() const;

  friend bool operator==(const Latency&, const Latency&) = default;
};

}  // namespace quorvel::netpath
