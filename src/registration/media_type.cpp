/*
 * Parses a header value from left to right with small helpers that advance a string_view through
 * the caller's text. ParseMediaType first checks the part before the first semicolon as
 * type/subtype, then reads one parameter per loop turn. The first error ends the parse, and no
 * partial result is returned.
 */
#include "registration/media_type.h"

#include <cctype>

namespace quorvel::registration {
namespace {

bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) == std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up must pass
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SkipSpace(std::string_view* v) {
  size_t i = 0;
  while (i < v->size() && std::isspace(static_cast<unsigned char>((*v)[i]))) ++i;
  v->remove_prefix(i);
}

std::string_view TrimSpace(std::string_view v) {
  SkipSpace(&v);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// Takes the longest token prefix of *v.
std::string_view ConsumeToken(std::string_view* v) {
  size_t i = 0;
  while (i < v->size() && IsTokenChar((*v)[i])) ++i;
  // The token points into the caller's text, so it stays valid after *v moves on. It is empty when
  // *v doesn't start with a token character, and then *v doesn't move.
  std::string_view token = v->substr(0, i);
  v->remove_prefix(i);
  return token;
}

// A token, or a quoted string with its backslash escapes resolved. Returns
// false when *v starts with neither.
bool ConsumeValue(std::string_view* v, std::string* out) {
  if (v->empty()) return false;
  // *v and *out change only on success. An empty quoted string is a valid value, while an empty
  // token is not.
  if ((*v)[0] != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return false;
    *out = std::string(token);
    return true;
  }
  std::string value;
  for (size_t i = 1; i < v->size(); ++i) {
    char c = (*v)[i];
    if (c == '"') {
      v->remove_prefix(i + 1);
      *out = std::move(value);
      return true;
    }
    // The byte after a backslash is taken literally, so an escaped quote doesn't end the string:
    // "a\"b" yields a"b. A backslash as the last byte has nothing to escape, and the string then
    // counts as unterminated.
    if (c == '\\' && i + 1 < v->size()) {
      value.push_back((*v)[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;  // unterminated
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view rest = value;
  size_t semicolon = rest.find(';');
  // Without a semicolon the count is npos, and substr takes the whole value.
  std::string_view base = TrimSpace(rest.substr(0, semicolon));
  rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon);

  // The check consumes a copy, so base stays whole for the result.
  std::string_view check = base;
  std::string_view type = ConsumeToken(&check);
  if (type.empty()) return Error::New("mime: no media type");
  if (check.empty() || check[0] != '/') return Error::New("mime: expected slash after first token");
  check.remove_prefix(1);
  if (ConsumeToken(&check).empty()) return Error::New("mime: expected token after slash");
  // base is already trimmed, so what is left here is real content, as in "text/plain x".
  if (!check.empty()) return Error::New("mime: unexpected content after media subtype");

  MediaType result;
  result.type = Lower(base);
  while (!rest.empty()) {
    SkipSpace(&rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return Error::New("mime: invalid media parameter");
    std::string_view param = rest.substr(1);
    SkipSpace(&param);
    std::string_view name = ConsumeToken(&param);
    if (name.empty()) {
      // Only semicolons and blanks left: a trailing ";" is tolerated.
      if (TrimSpace(rest.substr(1)).find_first_not_of(';') == std::string_view::npos) break;
      return Error::New("mime: invalid media parameter");
    }
    SkipSpace(&param);
    if (param.empty() || param[0] != '=') return Error::New("mime: invalid media parameter");
    param.remove_prefix(1);
    SkipSpace(&param);
    std::string param_value;
    if (!ConsumeValue(&param, &param_value)) return Error::New("mime: invalid media parameter");
    std::string key = Lower(name);
    // Names are compared after lower-casing, so "Charset=a; charset=b" is a duplicate.
    if (result.params.count(key) != 0) return Error::New("mime: duplicate parameter name");
    result.params.emplace(std::move(key), std::move(param_value));
    // rest moves on only past a complete parameter, at least ";", a name and "=", so each turn
    // shortens it and the loop ends.
    rest = param;
  }
  return result;
}

}  // namespace quorvel::registration
