// MQTTTopics names the MQTT topics of one deployment environment: the
// retained status topic and the API-test topic of a monitor, the wildcard
// subscription for its requests, and the decoding of a request topic into
// its kind and monitor name. ClientID derives the broker client identifier
// from a monitor's TLS name.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/depenv.h"
#include "core/error.h"

namespace quorvel::mqtt {

struct RequestTopic {
  std::string kind;  // "ntp", "metrics", ...
  std::string name;  // the monitor name the request is addressed to
};

class MQTTTopics {
 public:
  explicit MQTTTopics(depenv::DeploymentEnvironment e) : e(e) {}

  // "/<env>/monitors". REQUIRES: the environment is defined.
  std::string Prefix() const;
  // <prefix>/status/<name>/status
  std::string Status(std::string_view name) const;
  // <prefix>/status/<name>/api-test
  std::string StatusAPITest(std::string_view name) const;
  // <prefix>/requests/<name>/+ (every request kind)
  std::string RequestSubscription(std::string_view name) const;

  // Strips this environment's prefix (when the topic starts with it) and
  // splits the rest at "/": with more than three parts, part 3 is the kind
  // and part 2 the name. Otherwise the error
  // "could not parse request topic: <rest, quoted>".
  Result<RequestTopic> ParseRequestTopic(std::string_view topic) const;

  depenv::DeploymentEnvironment e;
};

// The monitor name up to the first occurrence of the monitor domain suffix;
// the whole name when the suffix is absent or stands at its very start.
std::string ClientID(std::string_view name);

}  // namespace quorvel::mqtt
