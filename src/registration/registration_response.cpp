#include "registration/registration_response.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <vector>

#include "core/json_nesting.h"

namespace quorvel::registration {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// nlohmann's messages start with "[json.exception.<kind>.<id>] ".
std::string JsonErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what[0] == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "invalid registration response: " + std::string(what);
}

// The end (one past the closing quote) of the string literal starting at
// body[start] == '"', or npos when it is not terminated.
size_t LiteralEnd(std::string_view body, size_t start) {
  for (size_t i = start + 1; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> DecodeLiteral(std::string_view literal) {
  try {
    nlohmann::json value = nlohmann::json::parse(literal);
    if (value.is_string()) return value.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

size_t SkipSpace(std::string_view body, size_t i) {
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  return i;
}

}  // namespace

Result<RegistrationResponse> DecodeRegistrationResponse(std::string_view body) {
  // ordered_json keeps the document order, so that of two members whose
  // names differ only in case the later one wins.
  nlohmann::ordered_json doc;
  if (Error err = CheckJsonNesting(body)) return Error::Wrap("invalid registration response", err);
  try {
    doc = nlohmann::ordered_json::parse(body);
  } catch (const std::exception& e) {
    return Error::New(JsonErrorText(e));
  }
  RegistrationResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Error::New(std::string("invalid registration response: expected an object, got ") +
                      doc.type_name());
  }
  struct Member {
    std::string_view name;
    std::string* field;
  };
  const Member members[] = {{"URL", &out.URL}, {"Status", &out.Status}, {"APIToken", &out.APIToken}};
  for (const auto& [name, value] : doc.items()) {
    for (const Member& m : members) {
      if (!EqualFoldASCII(name, m.name)) continue;
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Error::New("invalid registration response: member " + std::string(m.name) +
                          " is a " + value.type_name() + ", not a string");
      }
      *m.field = value.get<std::string>();
      break;
    }
  }
  return out;
}

std::string MaskAPIToken(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::vector<std::string> masked;  // raw texts of the masked values
  size_t copied = 0;                // body[0, copied) is already in `out`
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      ++i;
      continue;
    }
    size_t end = LiteralEnd(body, i);
    if (end == std::string_view::npos) break;
    size_t after = SkipSpace(body, end);
    bool is_key = after < body.size() && body[after] == ':';
    if (!is_key) {
      i = end;
      continue;
    }
    std::optional<std::string> name = DecodeLiteral(body.substr(i, end - i));
    size_t value_start = SkipSpace(body, after + 1);
    if (!name || !EqualFoldASCII(*name, "APIToken") || value_start >= body.size() ||
        body[value_start] != '"') {
      i = after + 1;
      continue;
    }
    size_t value_end = LiteralEnd(body, value_start);
    // An unterminated value (a cut-off body) is masked to the end.
    size_t content_end = value_end == std::string_view::npos ? body.size() : value_end - 1;
    out.append(body.substr(copied, value_start + 1 - copied));
    out.append(kMaskedToken);
    masked.emplace_back(body.substr(value_start + 1, content_end - value_start - 1));
    copied = content_end;
    if (value_end == std::string_view::npos) break;
    i = value_end;
  }
  out.append(body.substr(copied));

  // The same key elsewhere in the body (say, echoed inside another member)
  // would still give it away. Very short values are left alone: replacing
  // every "a" of a body helps nobody.
  for (const std::string& raw : masked) {
    if (raw.size() < 8) continue;
    for (size_t pos = out.find(raw); pos != std::string::npos; pos = out.find(raw, pos)) {
      out.replace(pos, raw.size(), kMaskedToken);
      pos += kMaskedToken.size();
    }
  }
  return out;
}

}  // namespace quorvel::registration
