// SplitHostPort splits a network address of the form "host:port" or
// "[host]:port" (IPv6 literals) into host and port text, and ParseAddrPort
// turns such an address into an IP address and a port number. The
// registration uses them on the remote address of each connection.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/ip_address.h"

namespace quorvel::registration {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
Result<std::pair<IPAddress, uint16_t>> ParseAddrPort(std::string_view address);

}  // namespace quorvel::registration
