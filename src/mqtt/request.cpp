/*
 * Decodes what a request carries: the address in an "ntp" payload and the trace parent in the user
 * properties. DecodeNTPRequest checks the size and then drives NTPRequestReader, whose callbacks
 * track the nesting depth and stop the parse by returning false with a reason in error.
 * ExtractTraceContext looks up one property and passes it to ParseTraceParent, which checks the
 * fixed layout before decoding any hex. Bad input comes back as an Error or an invalid context.
 */
#include "mqtt/request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace quorvel::mqtt {

// Compares keys exactly, including case, and returns the first of repeated keys. An absent key and
// an empty value look the same to the caller.
std::string FirstUserProperty(const Message& message, const std::string& key) {
  for (const auto& [k, v] : message.user_properties) {
    if (k == key) return v;
  }
  return std::string();
}

namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // matter too: std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Streams through the document keeping only the depth and the top-level
// "IP" member, so neither nesting nor size builds anything in memory.
class NTPRequestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string ip;
  std::string error;

  bool null() override { return Scalar("null", [] {}); }
  bool boolean(bool) override { return Scalar("bool", [] {}); }
  bool number_integer(number_integer_t) override { return Scalar("number", [] {}); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number", [] {}); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number", [] {}); }
  bool string(string_t& value) override {
    return Scalar("string", [&] { ip = value; });
  }
  bool binary(binary_t&) override { return Scalar("binary", [] {}); }
  bool start_object(std::size_t) override {
    // Set before Value runs, since Value refuses anything at depth 0 but null unless this flag is
    // up.
    if (depth_ == 0) top_object_ = true;
    if (!Value("object")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Keys deeper down leave in_ip_ alone. In {"a":{"IP":"x"}} the inner key is seen at depth 2,
    // so its text is not taken.
    if (depth_ == 1) in_ip_ = EqualsFold(name, "IP");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Value("array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error = "invalid JSON at offset " + std::to_string(position);
    return false;
  }

 private:
  // A value at the current depth: a scalar is taken only as the top-level
  // "IP" member (text or null).
  template <typename Take>
  bool Scalar(const char* type, Take take) {
    if (!Value(type)) return false;
    // A null passes the check in Value but takes nothing, so ip keeps what it held before.
    if (depth_ == 1 && in_ip_ && std::string_view(type) == "string") take();
    return true;
  }
  bool Value(const char* type) {
    // A top-level null decodes to an empty request, as into a struct.
    if (depth_ == 0 && !top_object_ && std::string_view(type) != "null") {
      error = std::string("cannot decode a JSON ") + type + " into the request (object)";
      return false;
    }
    // For {"IP":5} the depth is 1, in_ip_ is set and the type is "number", so the parse stops here
    // with an error. Objects and arrays under "IP" are refused the same way, before the depth
    // changes.
    if (depth_ == 1 && in_ip_ && std::string_view(type) != "string" && std::string_view(type) != "null") {
      error = std::string("cannot decode a ") + type + " into the IP member (text)";
      return false;
    }
    return true;
  }

  int depth_ = 0;
  bool top_object_ = false;
  bool in_ip_ = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not valid in traceparent
}

// Needs exactly two digits per byte: "4b" gives 4 << 4 | 11 = 75. On failure out may be partly
// written, so callers must drop it.
template <size_t N>
bool DecodeHex(std::string_view text, std::array<uint8_t, N>* out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Result<std::string> DecodeNTPRequest(std::string_view payload) {
  if (payload.size() > kMaxRequestPayload) {
    return Error::New("request payload too large (" + std::to_string(payload.size()) + " bytes)");
  }
  NTPRequestReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(payload.begin(), payload.end(), &reader, nlohmann::json::input_format_t::json,
                                   true, true);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return Error::New(reader.error.empty() ? "invalid JSON" : reader.error);
  return reader.ip;
}

trace::SpanContext ParseTraceParent(std::string_view value) {
  trace::SpanContext sc;
  // version "00": exactly four fields; later versions may append fields.
  if (value.size() < 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') return {};
  std::array<uint8_t, 1> version{}, flags{};
  if (!DecodeHex(value.substr(0, 2), &version) || version[0] == 0xff) return {};
  if (version[0] == 0 && value.size() != 55) return {};
  // A longer value from a later version must separate its extra fields with a dash; they are
  // otherwise ignored.
  if (value.size() > 55 && value[55] != '-') return {};
  if (!DecodeHex(value.substr(3, 32), &sc.trace_id) || !DecodeHex(value.substr(36, 16), &sc.span_id) ||
      !DecodeHex(value.substr(53, 2), &flags)) {
    return {};
  }
  sc.flags = flags[0];
  sc.remote = true;
  if (!sc.IsValid()) return {};
  return sc;
}

// An absent property reads as an empty string, which fails the length test and so yields the
// invalid context.
trace::SpanContext ExtractTraceContext(const Message& message) {
  return ParseTraceParent(FirstUserProperty(message, kTraceParentField));
}

}  // namespace quorvel::mqtt
