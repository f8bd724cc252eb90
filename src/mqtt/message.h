// Message is one MQTT 5 application message as the agent sees it, incoming
// or outgoing: topic, payload, delivery flags and the few properties the
// agent reads or sets. Router hands incoming messages to a handler; the
// connection manager calls it on its receiving thread, one message at a time.
//
// Plain values; a Router is immutable once the manager has started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mqtt {

// The largest payload an incoming message may have: the largest request the
// on-demand handler takes. The session drops larger ones on arrival.
inline constexpr size_t kMaxRequestPayload = 64 * 1024;

using UserProperties = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  std::optional<uint32_t> message_expiry;       // seconds
  std::optional<std::string> response_topic;
  // In the order received (or to be sent); keys may repeat.
  UserProperties user_properties;
};

// The value of the first user property named `key`; empty when there is none.
std::string FirstUserProperty(const Message& message, const std::string& key);

class Router {
 public:
  using Handler = std::function<void(const Message&)>;

  explicit Router(Handler default_handler) : default_(std::move(default_handler)) {}
  void Route(const Message& message) const {
    if (default_) default_(message);
  }

 private:
  Handler default_;
};

}  // namespace quorvel::mqtt
