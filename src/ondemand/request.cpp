/*
 * Reads what a request message carries: the address text in its JSON payload and the trace headers
 * in its user properties. DecodeNTPRequest checks the size, then lets the parser drive
 * NTPRequestReader, whose callbacks pass values through one type check and stop the parse by
 * returning false. ExtractTraceContext hands the propagator a lookup built on FirstUserProperty.
 */
#include "ondemand/request.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "telemetry/propagation.h"

namespace quorvel::mqtt {

// Keys are compared exactly, letter case included. An absent key and a key with an empty value
// give the same result.
std::string FirstUserProperty(const Message& message, const std::string& key) {
  for (const auto& [k, v] : message.user_properties) {
    if (k == key) return v;
  }
  return std::string();
}

namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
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
    // A later matching member overwrites an earlier one, but null takes nothing:
    // {"IP":"x","ip":null} yields "x".
    return Scalar("string", [&] { ip = value; });
  }
  bool binary(binary_t&) override { return Scalar("binary", [] {}); }
  bool start_object(std::size_t) override {
    // Must be set before Value runs, which refuses a non-null value at depth 0 unless this flag is
    // up.
    if (depth_ == 0) top_object_ = true;
    // Checked before the depth grows, so the object is judged as a value of its parent: in
    // {"IP":{}} it is seen at depth 1 and refused.
    if (!Value("object")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Only top-level names change the flag, so the inner member of {"x":{"IP":5}} is ignored. Each
    // further top-level name sets it anew.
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
    // The parser reports syntax errors here instead of throwing; the offset is kept for the
    // message and the input text is left out.
    error = "invalid JSON at offset " + std::to_string(position);
    return false;
  }

 private:
  // A value at the current depth: a scalar is taken only as the top-level
  // "IP" member (text or null).
  template <typename Take>
  bool Scalar(const char* type, Take take) {
    if (!Value(type)) return false;
    if (depth_ == 1 && in_ip_ && std::string_view(type) == "string") take();
    return true;
  }
  bool Value(const char* type) {
    // A top-level null decodes to an empty request, as into a struct.
    if (depth_ == 0 && !top_object_ && std::string_view(type) != "null") {
      error = std::string("cannot decode a JSON ") + type + " into the request (object)";
      return false;
    }
    // Types are checked only for the matching member; other members may hold anything, at any
    // depth.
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

}  // namespace

Result<std::string> DecodeNTPRequest(std::string_view payload) {
  if (payload.size() > kMaxRequestPayload) {
    return Error::New("request payload too large (" + std::to_string(payload.size()) + " bytes)");
  }
  NTPRequestReader reader;
  bool ok = false;
  try {
    // The first flag makes the parse strict, so text after the closing brace fails; the second has
    // comments skipped like whitespace.
    ok = nlohmann::json::sax_parse(payload.begin(), payload.end(), &reader, nlohmann::json::input_format_t::json,
                                   true, true);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  // A refusal by Value or parse_error has left its reason in the reader; the general text covers a
  // stop without one.
  if (!ok) return Error::New(reader.error.empty() ? "invalid JSON" : reader.error);
  return reader.ip;
}

Context ExtractTraceContext(const Context& ctx, const Message& message) {
  return telemetry::Extract(ctx,
                            [&message](std::string_view key) { return FirstUserProperty(message, std::string(key)); });
}

}  // namespace quorvel::mqtt
