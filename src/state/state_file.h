// The state file codec: state.json as two-space indented JSON with members in
// a fixed order, the compact encoding of the monitor data whose SHA-256 is
// `DataSha`, and the tolerant decoder (member names in any case, unknown
// members ignored, absent members keep what the target held).
//
// Pure functions over plain records; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "state/ip_config.h"

namespace quorvel::state {

// Monitor data as fetched from the API or read from disk.
struct MonitorData {
  std::string Name;
  std::string TLSName;
  IPConfig IPv4;
  IPConfig IPv6;
  friend bool operator==(const MonitorData&, const MonitorData&) = default;
};

// Everything of the state object that state.json holds.
struct StateFileContent {
  std::string APIKey;
  MonitorData Data;
  std::string DataSha;
};

// state.json bytes: two-space indentation, no trailing newline, "<", ">",
// "&", U+2028 and U+2029 escaped as \uXXXX.
std::string EncodeStateFile(const StateFileContent& content);
// The compact encoding of `data` (same escaping, no whitespace).
std::string EncodeMonitorDataCompact(const MonitorData& data);
// Lowercase hexadecimal SHA-256 of EncodeMonitorDataCompact(data).
std::string MonitorDataSha(const MonitorData& data);

// Decodes `bytes` over `*into`: members present replace the fields, absent
// ones leave them. On error `*into` is unchanged.
Error DecodeStateFile(std::string_view bytes, StateFileContent* into);

// Rewrites the characters of serialised JSON that HTML-escaping JSON encoders
// escape: "<", ">", "&" and the line/paragraph separators U+2028, U+2029.
// They only occur inside strings, so the result is the same JSON value.
std::string EscapeJSONForHTML(std::string_view json);

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace quorvel::state
