// IPVersion restricts the dialing of one HTTP request to IPv4 or IPv6. It
// travels in the request's Context, so a caller that owns one client can send
// each request over the protocol it wants (the registration does, to reach the
// service once from each of the monitor's addresses). The choice applies to
// new connections only: an idle pooled connection of the other family is not
// reused for a restricted request, but callers that switch protocol should
// still close idle connections first.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include "core/context.h"

namespace quorvel::api {

enum class IPVersion : int {
  kAny = 0,  // IPVersionAny: whatever the HTTP layer resolves
  k4 = 1,    // IPVersion4: IPv4 only
  k6 = 2,    // IPVersion6: IPv6 only
};
inline constexpr IPVersion IPVersionAny = IPVersion::kAny;
inline constexpr IPVersion IPVersion4 = IPVersion::k4;
inline constexpr IPVersion IPVersion6 = IPVersion::k6;

// The IPVersion stored in `ctx`, IPVersionAny when there is none.
IPVersion GetIPVersionFromContext(const Context& ctx);
// A child of `ctx` whose requests dial with `version`.
Context WithIPVersion(const Context& ctx, IPVersion version);

}  // namespace quorvel::api
