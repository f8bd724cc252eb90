// ResolveHost looks a host name up through the system resolver (the C
// library's, so /etc/hosts and nsswitch apply) and returns every address it
// has, IPv4 and IPv6, in the resolver's order. An address literal is
// returned as is, without a lookup.
//
// The lookup runs asynchronously (getaddrinfo_a) so the wait ends when the
// context is done; a lookup already under way in the C library cannot always
// be abandoned, and then the call still waits for it before returning the
// context's error. Safe to call from many threads at once.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"

namespace quorvel::ntp {

// Errors read "lookup <host>: <reason>" (for example "no such host").
Result<std::vector<IPAddress>> ResolveHost(const Context& ctx, const std::string& host);

}  // namespace quorvel::ntp
