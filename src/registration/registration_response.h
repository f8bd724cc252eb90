// The JSON answer of the service's registration endpoint, and the masked
// form of a response body that may be logged.
//
// DecodeRegistrationResponse reads one JSON object whose string members URL,
// Status and APIToken are matched without regard to the letter case of their
// names (a later duplicate wins); other members are ignored, absent or null
// ones stay empty, and a member of another type is an error.
//
// MaskAPIToken hides the value of every member named APIToken (any letter
// case, escaped names included) in the raw body text, so the debug record of
// an accepted registration never carries the monitor's API key. It works on
// the text itself and also masks bodies that are not valid JSON.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::registration {

struct RegistrationResponse {
  std::string URL;
  std::string Status;
  std::string APIToken;
};

Result<RegistrationResponse> DecodeRegistrationResponse(std::string_view body);

// The placeholder written instead of a token.
inline constexpr std::string_view kMaskedToken = "***";
std::string MaskAPIToken(std::string_view body);

}  // namespace quorvel::registration
