/*
 * Translates between libmosquitto's C structures and Message, in both directions. The incoming
 * path copies topic, payload and property text into strings the Message owns. The outgoing path
 * builds a property list that passes to the caller on success and is released here on failure.
 */
#include "mqtt/mosquitto_message.h"

#include <cstdlib>

namespace quorvel::mqtt {

Message MessageFromMosquitto(std::string_view topic, const void* payload, int payload_length, int qos, bool retain,
                             const mosquitto_property* properties) {
  Message m;
  m.topic = std::string(topic);
  if (payload != nullptr && payload_length > 0) {
    m.payload.assign(static_cast<const char*>(payload), static_cast<size_t>(payload_length));
  }
  m.qos = qos;
  m.retain = retain;
  if (properties == nullptr) return m;

  char* text = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &text, false) != nullptr) {
    m.response_topic = text ? std::string(text) : std::string();
  }
  // The library hands over an allocated copy of the text, which has to be freed here; free does
  // nothing with the null left when the property is absent.
  std::free(text);
  uint32_t expiry = 0;
  if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false) != nullptr) {
    m.message_expiry = expiry;
  }
  char* key = nullptr;
  char* value = nullptr;
  // The final true on later calls skips the entry p already points at; with false the same pair
  // would be found again and the loop would not end.
  for (const mosquitto_property* p =
           mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &key, &value, false);
       p != nullptr; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &key, &value, true)) {
    m.user_properties.emplace_back(key ? key : "", value ? value : "");
    std::free(key);
    std::free(value);
    key = value = nullptr;
  }
  return m;
}

Error PublishProperties(const Message& message, mosquitto_property** out) {
  *out = nullptr;
  auto fail = [out](int rc) {
    // Releases the entries added before the failing one, so the caller is not left with a partial
    // list.
    mosquitto_property_free_all(out);
    return Error::New(std::string("publish properties: ") + mosquitto_strerror(rc));
  };
  int rc = MOSQ_ERR_SUCCESS;
  if (message.message_expiry) {
    rc = mosquitto_property_add_int32(out, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *message.message_expiry);
    if (rc != MOSQ_ERR_SUCCESS) return fail(rc);
  }
  if (message.response_topic) {
    rc = mosquitto_property_add_string(out, MQTT_PROP_RESPONSE_TOPIC, message.response_topic->c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail(rc);
  }
  for (const auto& [key, value] : message.user_properties) {
    rc = mosquitto_property_add_string_pair(out, MQTT_PROP_USER_PROPERTY, key.c_str(), value.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail(rc);
  }
  return Error();
}

}  // namespace quorvel::mqtt
