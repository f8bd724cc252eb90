// ParseMediaType splits a Content-Type (or similar) header value into its
// media type, lower-cased, and its parameters, with the grammar of RFC 2045 /
// RFC 7231: a type/subtype pair of tokens followed by "; name=value" pairs
// whose value is a token or a quoted string. The registration command uses
// it to tell JSON answers from plain-text messages.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::registration {

struct MediaType {
  std::string type;                           // e.g. "application/json"
  std::map<std::string, std::string> params;  // names lower-cased
};

// Fails for an empty or malformed type, a parameter without "=value", an
// invalid parameter value or a repeated parameter name. Trailing semicolons
// are allowed.
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace quorvel::registration
