// Conversion between libmosquitto's message and property lists and our
// Message. Incoming properties come from the network: every property is
// optional, keys may repeat, and nothing here trusts their content.
//
// Pure functions; safe from any thread.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <string_view>

#include "core/error.h"
#include "mqtt/message.h"

namespace quorvel::mqtt {

// An incoming message with its response topic, message expiry and user
// properties (in order; repeated keys kept).
Message MessageFromMosquitto(std::string_view topic, const void* payload, int payload_length, int qos, bool retain,
                             const mosquitto_property* properties);

// The publish properties of `message` (message expiry, response topic, user
// properties); the caller frees the list with mosquitto_property_free_all.
// Fails with the library's error text.
Error PublishProperties(const Message& message, mosquitto_property** out);

}  // namespace quorvel::mqtt
