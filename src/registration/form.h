// EncodeForm writes an application/x-www-form-urlencoded body: the fields
// sorted by name, names and values query-escaped (unreserved characters
// kept, space as "+", everything else as %XX). The registration request
// sends the host name and the account this way.
//
// Pure function; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvel::registration {

// Fields with their values; std::map keeps the names sorted.
using Form = std::map<std::string, std::string>;

std::string QueryEscape(std::string_view text);
// "a=x&hostname=h"; empty for an empty form.
std::string EncodeForm(const Form& form);

}  // namespace quorvel::registration
