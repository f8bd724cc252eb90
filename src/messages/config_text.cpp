#include "messages/config_text.h"

#include <string_view>

namespace quorvel::messages {
namespace {

void AppendEscaped(std::string* out, std::string_view bytes) {
  out->push_back('"');
  for (const unsigned char c : bytes) {
    switch (c) {
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '"': *out += "\\\""; break;
      case '\'': *out += "\\'"; break;
      case '\\': *out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out->push_back('\\');
          out->push_back(static_cast<char>('0' + (c >> 6)));
          out->push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out->push_back(static_cast<char>('0' + (c & 7)));
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Each field is written as " name: value"; the leading blank of the first is
// dropped at the end.
void AppendBytes(std::string* out, std::string_view name, std::string_view value) {
  *out += ' ';
  *out += name;
  *out += ": ";
  AppendEscaped(out, value);
}

void AppendInt(std::string* out, std::string_view name, int value) {
  *out += ' ';
  *out += name;
  *out += ": ";
  *out += std::to_string(value);
}

}  // namespace

std::string ConfigText(const monitor::v2::GetConfigResponse& config) {
  std::string out;
  if (config.samples() != 0) AppendInt(&out, "samples", config.samples());
  if (!config.ip_bytes().empty()) AppendBytes(&out, "ip_bytes", config.ip_bytes());
  if (!config.ip_nat_bytes().empty()) AppendBytes(&out, "ip_nat_bytes", config.ip_nat_bytes());
  for (const std::string& check : config.base_checks()) AppendBytes(&out, "base_checks", check);
  if (config.has_mqtt_config()) {
    const monitor::v2::MQTTConfig& mqtt = config.mqtt_config();
    out += " mqtt_config {";
    if (!mqtt.host().empty()) AppendBytes(&out, "host", mqtt.host());
    if (mqtt.port() != 0) AppendInt(&out, "port", mqtt.port());
    if (!mqtt.jwt().empty()) AppendBytes(&out, "jwt", mqtt.jwt());
    if (!mqtt.prefix().empty()) AppendBytes(&out, "prefix", mqtt.prefix());
    out += " }";
  }
  if (!out.empty()) out.erase(0, 1);
  return out;
}

}  // namespace quorvel::messages
