/*
 * Cuts an address at its last colon and turns the two halves into an IP address and a port number.
 * SplitHostPort checks only the shape and hands back the port text as it stands, even when empty.
 * ParseAddrPort builds on that split and then checks both halves.
 */
#include "registration/host_port.h"

namespace quorvel::registration {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(address) + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]" this return keeps the address[close + 1] read below inside the text.
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:80" close is 4 and colon is 5; in
    // "[::1]:80:90" colon is 8, which gives "too many colons".
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    // An IPv6 address without brackets, such as "::1:80", is refused because its port can't be
    // told from its last group.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

Result<std::pair<IPAddress, uint16_t>> ParseAddrPort(std::string_view address) {
  Result<std::pair<std::string, std::string>> parts = SplitHostPort(address);
  if (!parts.ok()) return parts.error();
  Result<IPAddress> ip = IPAddress::Parse(parts->first);
  if (!ip.ok()) return ip.error();
  const std::string& port = parts->second;
  // At most five digits get through, so std::stoul can neither throw nor overflow; 65536 passes
  // here and fails the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return Error::New("invalid port \"" + port + "\" parsing \"" + std::string(address) + "\"");
  unsigned long value = std::stoul(port);
  if (value > 65535)
    return Error::New("invalid port \"" + port + "\" parsing \"" + std::string(address) + "\"");
  return std::make_pair(*ip, static_cast<uint16_t>(value));
}

}  // namespace quorvel::registration
