/*
 * Formats a probe result with three decimals; an annotation without a positive time is returned
 * alone.
 */
#include "netpath/latency.h"

#include <cstdio>

namespace quorvel::netpath {

std::string Latency::String() const {
  char buf[64];
  if (Error.empty()) {
    std::snprintf(buf, sizeof buf, "%.3f", Ms);
    return buf;
  }
  if (Ms > 0) {
    std::snprintf(buf, sizeof buf, "%.3f ", Ms);
    return buf + Error;
  }
  return Error;
}

}  // namespace quorvel::netpath
