// Fuzzes the decoding of an on-demand request as it arrives from the
// broker: topic, payload and MQTT 5 properties. The input is split at 0x00
// bytes into the topic, the payload and property records; a record's first
// byte picks the property (response topic, message expiry, user property
// "key\x01value"). Decoding must never crash, must keep topic and payload
// intact, and its results must agree with the input.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mosquitto_message.h"
#include "mqtt/topics.h"
#include "ondemand/request.h"
#include "telemetry/propagation.h"

namespace {

std::vector<std::string> Split(std::string_view data) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      parts.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::mqtt;
  const std::vector<std::string> parts = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string& topic = parts[0];
  const std::string payload = parts.size() > 1 ? parts[1] : std::string();

  mosquitto_property* props = nullptr;
  size_t user_properties = 0;
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& record = parts[i];
    if (record.empty()) continue;
    const std::string body = record.substr(1);
    switch (record[0] % 3) {
      case 0:
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, body.c_str());
        break;
      case 1:
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<uint32_t>(body.size()));
        break;
      default: {
        const size_t sep = body.find('\x01');
        const std::string key = body.substr(0, sep);
        const std::string value = sep == std::string::npos ? std::string() : body.substr(sep + 1);
        if (mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, key.c_str(), value.c_str()) ==
            MOSQ_ERR_SUCCESS) {
          ++user_properties;
        }
      }
    }
  }

  const Message m = MessageFromMosquitto(topic, payload.data(), static_cast<int>(payload.size()), 0, false, props);
  mosquitto_property_free_all(&props);
  if (m.topic != topic || m.payload != payload) std::abort();
  if (m.user_properties.size() != user_properties) std::abort();

  const MQTTTopics topics(quorvel::depenv::DeploymentEnvironment::kTest);
  auto request = topics.ParseRequestTopic(m.topic);
  std::string_view rest = m.topic;
  if (rest.substr(0, topics.Prefix().size()) == topics.Prefix()) rest.remove_prefix(topics.Prefix().size());
  size_t slashes = 0;
  for (char c : rest) slashes += c == '/';
  if (request.ok() != (slashes >= 3)) std::abort();
  if (!request.ok() && request.error().message().rfind("could not parse request topic: \"", 0) != 0) std::abort();

  auto ip = DecodeNTPRequest(m.payload);
  if (m.payload.size() > kMaxRequestPayload && ip.ok()) std::abort();
  if (ip.ok() && ip->size() > m.payload.size()) std::abort();

  const quorvel::Context ctx = ExtractTraceContext(quorvel::Context::Background(), m);
  const quorvel::trace::SpanContext sc = quorvel::trace::SpanFromContext(ctx)->GetContext();
  if (sc.IsValid() && FirstUserProperty(m, "traceparent").size() < 55) std::abort();
  if ((sc.flags & ~1) != 0) std::abort();
  if (!sc.trace_state.empty()) {
    // The kept list is valid as it stands and keeps its form when read again.
    auto again = quorvel::telemetry::ParseTraceState(sc.trace_state);
    if (!again || *again != sc.trace_state || FirstUserProperty(m, "tracestate").empty()) std::abort();
  }
  return 0;
}
