// Fuzzes what the registration command reads from the service's answer:
// the first input line is the Content-Type header, the rest the body. A
// parsed media type is lower case with lower-case parameter names; a body
// that decodes keeps its token out of the masked text that may be logged
// (checked for tokens of the key alphabet that are long enough to mask).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registration/media_type.h"
#include "registration/registration_response.h"

namespace {

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (std::isupper(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool LooksLikeAKey(std::string_view token) {
  if (token.size() < 8) return false;
  for (char c : token) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::registration;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view content_type = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  quorvel::Result<MediaType> type = ParseMediaType(content_type);
  if (type.ok()) {
    if (type->type.empty() || type->type.find('/') == std::string::npos || HasUpper(type->type)) std::abort();
    for (const auto& [name, value] : type->params) {
      if (name.empty() || HasUpper(name)) std::abort();
    }
  }

  const std::string masked = MaskAPIToken(body);
  quorvel::Result<RegistrationResponse> answer = DecodeRegistrationResponse(body);
  if (answer.ok() && LooksLikeAKey(answer->APIToken) && masked.find(answer->APIToken) != std::string::npos) {
    std::abort();
  }
  return 0;
}
