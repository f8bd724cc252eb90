// Reading JSON documents the way the state file and the configuration answer
// are read: members matched by name regardless of case, in document order,
// unknown members ignored, and a member of the wrong kind reported as
// "<document>: <member>: expected <kind>, got <kind>".
//
// Stateless helpers; safe from any thread.
#pragma once

#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::state::json_members {

// Objects keep their members in document order (plain nlohmann::json sorts
// them by name), so of two members whose names differ only in case the later
// one in the document wins.
using json = nlohmann::ordered_json;

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

inline std::string KindName(const json& value) { return value.is_number() ? "number" : value.type_name(); }

// `document` names what is being read ("state file", "config answer").
inline Error WrongKind(std::string_view document, const std::string& member, const char* want, const json& got) {
  return Error::New(std::string(document) + ": " + member + ": expected " + want + ", got " + KindName(got));
}

// Members of `object` in document order, each handed to `field` with its
// canonical name when it matches one of `names` regardless of case.
template <typename F>
Error ForEachMember(const json& object, std::initializer_list<const char*> names, F field) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (const char* name : names) {
      if (EqualFold(it.key(), name)) {
        if (Error err = field(std::string_view(name), it.value())) return err;
        break;
      }
    }
  }
  return Error();
}

// A string member; null leaves `out` as it was.
inline Error DecodeString(std::string_view document, const std::string& member, const json& value,
                          std::string* out) {
  if (value.is_null()) return Error();
  if (!value.is_string()) return WrongKind(document, member, "string", value);
  *out = value.get<std::string>();
  return Error();
}

}  // namespace quorvel::state::json_members
