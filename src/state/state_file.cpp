/*
 * Turns the state record into JSON text and back. Encoding builds an ordered tree, dumps it and
 * passes the text through the HTML escaping; the digest hashes the compact form of the monitor
 * data built the same way, so a change to its member order or escaping changes the digests too.
 * Decoding checks the nesting, parses, then walks the known members by name.
 */
#include "state/state_file.h"

#include <openssl/evp.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/json_nesting.h"
#include "state/json_members.h"

namespace quorvel::state {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = json_members::json;
using json_members::ForEachMember;

constexpr std::string_view kDocument = "state file";

Error WrongKind(const std::string& member, const char* want, const json& got) {
  return json_members::WrongKind(kDocument, member, want, got);
}

Error DecodeString(const std::string& member, const json& value, std::string* out) {
  return json_members::DecodeString(kDocument, member, value, out);
}

// Keeps three cases apart: no address becomes null, an invalid one an empty string, a valid one
// its text. DecodeIPConfig turns null back into no address and the empty string into a
// default-constructed one.
ordered_json IPConfigJSON(const IPConfig& config) {
  ordered_json out = ordered_json::object();
  out["Status"] = config.Status;
  if (!config.IP) {
    out["IP"] = nullptr;
  } else if (!config.IP->IsValid()) {
    out["IP"] = "";  // a present but invalid address keeps its empty text form
  } else {
    out["IP"] = config.IP->String();
  }
  return out;
}

// Members come out in the order they are assigned here, which fixes the digest input as well as
// the file.
ordered_json MonitorDataJSON(const MonitorData& data) {
  ordered_json out = ordered_json::object();
  out["Name"] = data.Name;
  out["TLSName"] = data.TLSName;
  out["IPv4"] = IPConfigJSON(data.IPv4);
  out["IPv6"] = IPConfigJSON(data.IPv6);
  return out;
}

// A negative indent prints on one line without whitespace. The false argument leaves non-ASCII
// characters as raw UTF-8, which is why the escaping afterwards looks for the bytes of U+2028 and
// U+2029.
std::string Dump(const ordered_json& value, int indent) {
  // Invalid UTF-8 (an API key set by hand) becomes U+FFFD instead of failing.
  return EscapeJSONForHTML(value.dump(indent, ' ', false, json::error_handler_t::replace));
}

Error DecodeIPConfig(const std::string& member, const json& value, IPConfig* out) {
  // Null for the whole object leaves both fields as they were, while a null IP further down clears
  // the address.
  if (value.is_null()) return Error();
  if (!value.is_object()) return WrongKind(member, "object", value);
  return ForEachMember(value, {"Status", "IP"}, [&](std::string_view name, const json& v) -> Error {
    if (name == "Status") return DecodeString(member + ".Status", v, &out->Status);
    if (v.is_null()) {
      out->IP.reset();
      return Error();
    }
    if (!v.is_string()) return WrongKind(member + ".IP", "string or null", v);
    const std::string text = v.get<std::string>();
    if (text.empty()) {
      out->IP = IPAddress();
      return Error();
    }
    Result<IPAddress> ip = IPAddress::Parse(text);
    if (!ip.ok()) return Error::Wrap("state file: " + member + ".IP", ip.error());
    out->IP = *ip;
    return Error();
  });
}

Error DecodeData(const json& value, MonitorData* out) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return WrongKind("Data", "object", value);
  return ForEachMember(value, {"Name", "TLSName", "IPv4", "IPv6"},
                       [&](std::string_view name, const json& v) -> Error {
                         if (name == "Name") return DecodeString("Data.Name", v, &out->Name);
                         if (name == "TLSName") return DecodeString("Data.TLSName", v, &out->TLSName);
                         if (name == "IPv4") return DecodeIPConfig("Data.IPv4", v, &out->IPv4);
                         return DecodeIPConfig("Data.IPv6", v, &out->IPv6);
                       });
}

}  // namespace

std::string EscapeJSONForHTML(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Steps over the two remaining bytes of the sequence: with E2 80 A8 at index 4, i becomes 6
      // and the loop goes on at 7.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeStateFile(const StateFileContent& content) {
  ordered_json out = ordered_json::object();
  out["API"] = ordered_json::object();
  out["API"]["APIKey"] = content.APIKey;
  out["Data"] = MonitorDataJSON(content.Data);
  // Written as given, not computed here: whoever changes Data must set DataSha to match, which
  // MonitorDataSha provides.
  out["DataSha"] = content.DataSha;
  return Dump(out, 2);
}

std::string EncodeMonitorDataCompact(const MonitorData& data) { return Dump(MonitorDataJSON(data), -1); }

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and the result has two digits per byte.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string MonitorDataSha(const MonitorData& data) { return Sha256Hex(EncodeMonitorDataCompact(data)); }

Error DecodeStateFile(std::string_view bytes, StateFileContent* into) {
  json doc;
  // Comes before the parser, so input refused for its nesting never reaches it.
  if (Error err = CheckJsonNesting(bytes)) return Error::Wrap("state file: invalid JSON", err);
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return Error::New(std::string("state file: invalid JSON: ") + e.what());
  }
  // A file holding just null succeeds and changes nothing; an empty file does not get here, since
  // the parser throws on it and the error is returned as invalid JSON.
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return WrongKind("top level", "object", doc);
  // Decoded into a copy so that a member of the wrong kind late in the file
  // does not leave a half-applied state behind.
  StateFileContent decoded = *into;
  Error err = ForEachMember(doc, {"API", "Data", "DataSha"}, [&](std::string_view name, const json& v) -> Error {
    if (name == "API") {
      if (v.is_null()) return Error();
      if (!v.is_object()) return WrongKind("API", "object", v);
      return ForEachMember(v, {"APIKey"}, [&](std::string_view, const json& key) {
        return DecodeString("API.APIKey", key, &decoded.APIKey);
      });
    }
    if (name == "Data") return DecodeData(v, &decoded.Data);
    return DecodeString("DataSha", v, &decoded.DataSha);
  });
  if (err) return err;
  *into = std::move(decoded);
  return Error();
}

}  // namespace quorvel::state
