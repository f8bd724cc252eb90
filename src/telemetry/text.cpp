/*
 * Trims blanks and decodes percent escapes; both decoders share EscapeAt and differ only in what
 * they do when it returns -1.
 */
#include "telemetry/text.h"

namespace quorvel::telemetry {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at in[i] ('%'), or -1 when it is not one.
int EscapeAt(std::string_view in, size_t i) {
  // Two characters must follow the '%': "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it.
  if (i + 2 >= in.size()) return -1;
  int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
  // For "%2F" this is 2 * 16 + 15 = 47, the '/' character.
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    int byte = EscapeAt(in, i);
    // On failure *out keeps what was decoded before the bad escape.
    if (byte < 0) return false;
    *out += static_cast<char>(byte);
    // Skips the two digits, and the loop's ++i skips the '%'. Decoded bytes are not scanned again,
    // so "%2541" gives "%41".
    i += 2;
  }
  return true;
}

std::string PercentDecodeLenient(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    int byte = in[i] == '%' ? EscapeAt(in, i) : -1;
    if (byte < 0) {
      out += in[i];
      continue;
    }
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

}  // namespace quorvel::telemetry
