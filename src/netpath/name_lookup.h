// NameLookup is what a trace asks about every responder address: its
// autonomous system number and its host names. The DNS implementation is
// DnsNameLookup (netinfo.h); tests hand in fakes so that parsing can be
// checked without a resolver.
//
// Implementations must be safe for concurrent use: the two lookups of a hop
// run at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::netpath {

class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // The AS number of `address` (IP text); 0 without error when the zone
  // has no record for it.
  virtual Result<uint32_t> GetASN(const Context& ctx, std::string_view address) = 0;
  // The host names of `address` from reverse lookup, without trailing dots.
  virtual Result<std::vector<std::string>> GetNames(const Context& ctx, std::string_view address) = 0;
};

}  // namespace quorvel::netpath
