/*
 * Renders a hop record as log text or JSON and fills its AS number and host name from a lookup.
 * Bytes() is built on String(), while JSON() walks the fields itself, so a new field has to be
 * added in both places. Each update method reads IP and writes only its own field.
 */
#include "netpath/traceroute_line.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace quorvel::netpath {

std::string TraceRouteLine::String() const {
  char hop[16];
  // Pads to two characters so that hops line up: 3 gives " 3" and 12 gives "12".
  std::snprintf(hop, sizeof hop, "%2d", Hop);
  std::string out = hop;
  if (!Name.empty()) out += " " + Name;
  if (!IP.empty()) out += " (" + IP + ")";
  if (ASN > 0) out += " AS" + std::to_string(ASN);
  for (const auto& probe : Latency) out += "  " + probe.String();
  if (Err) out += Err.message();
  return out;
}

std::vector<uint8_t> TraceRouteLine::Bytes() const {
  std::string text = String();
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string TraceRouteLine::JSON() const {
  nlohmann::ordered_json latencies = nlohmann::ordered_json::array();
  for (const auto& probe : Latency) {
    nlohmann::ordered_json p;
    p["Ms"] = probe.Ms;
    if (!probe.Error.empty()) p["Error"] = probe.Error;
    latencies.push_back(std::move(p));
  }
  nlohmann::ordered_json j;
  j["Hop"] = Hop;
  j["Name"] = Name;
  j["IP"] = IP;
  j["ASN"] = ASN;
  j["Latency"] = std::move(latencies);
  if (Err) j["Err"] = nlohmann::ordered_json::object();
  // Names and annotations come from outside; replace bad UTF-8 instead of
  // letting the encoder throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

::quorvel::Error TraceRouteLine::UpdateASN(const Context& ctx, NameLookup& lookup) {
  // A number that is already set is kept and costs no lookup.
  if (ASN != 0) return {};
  auto asn = lookup.GetASN(ctx, IP);
  if (!asn.ok()) return asn.error();
  ASN = *asn;
  return {};
}

::quorvel::Error TraceRouteLine::UpdateName(const Context& ctx, NameLookup& lookup) {
  if (!Name.empty()) return {};
  auto names = lookup.GetNames(ctx, IP);
  if (!names.ok()) return names.error();
  // An empty list is not an error: Name just stays empty. Of several names the first is used.
  if (!names->empty()) Name = names->front();
  return {};
}

}  // namespace quorvel::netpath
