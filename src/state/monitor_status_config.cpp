#include "state/monitor_status_config.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json_nesting.h"
#include "state/json_members.h"

namespace quorvel::state {

namespace {

using json = json_members::json;
using json_members::ForEachMember;

constexpr std::string_view kDocument = "config answer";

Error WrongKind(const std::string& member, const char* want, const json& got) {
  return json_members::WrongKind(kDocument, member, want, got);
}

Error DecodeString(const std::string& member, const json& value, std::string* out) {
  return json_members::DecodeString(kDocument, member, value, out);
}

Error DecodeStatus(const std::string& member, const json& value, MonitorStatus* out) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return WrongKind(member, "object", value);
  return ForEachMember(value, {"status", "ip"}, [&](std::string_view name, const json& v) {
    return name == "status" ? DecodeString(member + ".status", v, &out->Status)
                            : DecodeString(member + ".ip", v, &out->IP);
  });
}

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters, as error messages show offending input.
std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

Result<IPConfig> ValidateOne(const MonitorStatus& status, bool v4) {
  IPConfig out;
  if (status.IP.empty()) return out;  // no address: not live, whatever the status says
  Result<IPAddress> ip = IPAddress::Parse(status.IP);
  if (!ip.ok()) {
    return Error::WithCause("error parsing " + std::string(v4 ? "IPv4" : "IPv6") + " address " +
                                Quote(status.IP) + ": " + ip.error().message(),
                            ip.error());
  }
  if (v4 && !ip->Is4()) return Error::New("expected IPv4 address, got " + ip->String());
  if (!v4 && ip->Is4()) return Error::New("expected IPv6 address, got " + ip->String());
  out.Status = status.Status;
  out.IP = *ip;
  return out;
}

}  // namespace

Result<MonitorStatusConfig> DecodeMonitorStatusConfig(std::string_view body) {
  json doc;
  if (Error err = CheckJsonNesting(body)) return Error::Wrap("config answer: invalid JSON", err);
  try {
    // One JSON value; whatever follows it is not looked at.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const json::exception& e) {
    return Error::New(std::string("config answer: invalid JSON: ") + e.what());
  }
  MonitorStatusConfig out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return WrongKind("top level", "object", doc);
  Error err = ForEachMember(doc, {"name", "tls_name", "ipv4", "ipv6", "tls"},
                            [&](std::string_view name, const json& v) -> Error {
                              if (name == "name") return DecodeString("name", v, &out.Name);
                              if (name == "tls_name") return DecodeString("tls_name", v, &out.TLSName);
                              if (name == "ipv4") return DecodeStatus("ipv4", v, &out.IPv4);
                              if (name == "ipv6") return DecodeStatus("ipv6", v, &out.IPv6);
                              if (v.is_null()) return Error();
                              if (!v.is_object()) return WrongKind("tls", "object", v);
                              return ForEachMember(v, {"key", "cert"}, [&](std::string_view n, const json& t) {
                                return n == "key" ? DecodeString("tls.key", t, &out.TLS.Key)
                                                  : DecodeString("tls.cert", t, &out.TLS.Cert);
                              });
                            });
  if (err) return err;
  return out;
}

Result<ValidatedAddresses> ValidateMonitorAddresses(const MonitorStatusConfig& config) {
  ValidatedAddresses out;
  Result<IPConfig> v4 = ValidateOne(config.IPv4, true);
  if (!v4.ok()) return v4.error();
  Result<IPConfig> v6 = ValidateOne(config.IPv6, false);
  if (!v6.ok()) return v6.error();
  out.IPv4 = *v4;
  out.IPv6 = *v6;
  return out;
}

}  // namespace quorvel::state
