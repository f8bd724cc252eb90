// Network names of an address over DNS: the autonomous system number from a
// TXT record in an IP-to-ASN zone (the reversed address under the zone, whose
// text starts with the number and a blank, e.g. "64500 | 198.51.100.0/24 |
// ..."), and host names from PTR records. Lookups go through c-ares with the
// system resolver configuration (/etc/resolv.conf, and /etc/hosts for
// reverse names), re-read for every lookup; each lookup is bounded by its own
// time-out and by the caller's context.
//
// DnsNameLookup holds only settings; it is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netpath/name_lookup.h"

namespace quorvel::netpath {

// The IP-to-ASN zone of the deployment; the same zone serves IPv4 and IPv6.
inline constexpr char kDefaultAsnZone[] = "asn.quorvel.example";

struct DnsSettings {
  std::string asn_zone = kDefaultAsnZone;
  // Per query to one server, and the number of rounds over the servers of
  // resolv.conf; these replace resolv.conf's own timeout/attempts options
  // so a dead resolver cannot hold a hop for half a minute.
  std::chrono::milliseconds try_timeout{2000};
  int tries = 2;
  // Upper bound of one lookup, whatever the resolver does.
  std::chrono::milliseconds lookup_timeout{5000};
};

// The reversed form of an address: the four octets last to first for IPv4
// (and IPv4-mapped IPv6), else the 32 lower-case nibbles last to first, joined
// by "."; "could not parse IP" for text that is not an address.
Result<std::string> ReversedAddress(std::string_view address);
// The TXT name asked for `address`: reversed form + "." + zone.
Result<std::string> AsnQueryName(std::string_view address, std::string_view zone);
// The AS number at the start of a TXT record's text ("64500 | ..." -> 64500);
// a text without a blank is parsed whole.
Result<uint32_t> ParseAsnText(std::string_view text);

class DnsNameLookup : public NameLookup {
 public:
  explicit DnsNameLookup(DnsSettings settings = {});

  // "could not lookup asn: %s" when the TXT lookup fails; 0 without error
  // when the name has no TXT record.
  Result<uint32_t> GetASN(const Context& ctx, std::string_view address) override;
  Result<std::vector<std::string>> GetNames(const Context& ctx, std::string_view address) override;

  const DnsSettings& settings() const { return settings_; }

 private:
  DnsSettings settings_;
};

// The process-wide lookup with the default settings.
std::shared_ptr<NameLookup> DefaultNameLookup();
Result<uint32_t> GetASN(const Context& ctx, std::string_view address);
Result<std::vector<std::string>> GetNames(const Context& ctx, std::string_view address);

}  // namespace quorvel::netpath
