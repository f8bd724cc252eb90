/*
 * Composes topic strings under the environment's prefix and takes request topics apart again.
 * Status, StatusAPITest and RequestSubscription append to Prefix, and ParseRequestTopic removes
 * the same prefix before it splits, so a change to the layout affects both directions.
 */
#include "mqtt/topics.h"

#include <vector>

#include "common/logfmt.h"

namespace quorvel::mqtt {

std::string MQTTTopics::Prefix() const { return "/" + depenv::String(e) + "/monitors"; }

std::string MQTTTopics::Status(std::string_view name) const {
  return Prefix() + "/status/" + std::string(name) + "/status";
}

std::string MQTTTopics::StatusAPITest(std::string_view name) const {
  return Prefix() + "/status/" + std::string(name) + "/api-test";
}

std::string MQTTTopics::RequestSubscription(std::string_view name) const {
  return Prefix() + "/requests/" + std::string(name) + "/+";
}

Result<RequestTopic> MQTTTopics::ParseRequestTopic(std::string_view topic) const {
  const std::string prefix = Prefix();
  // The rest keeps its leading slash, so part 0 is empty: "/requests/mon1/ntp" splits into "",
  // "requests", "mon1" and "ntp".
  if (topic.substr(0, prefix.size()) == prefix) topic.remove_prefix(prefix.size());

  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(topic.substr(start));
      break;
    }
    parts.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  // Parts after the fourth are ignored; "/requests/mon1" has only three and is an error.
  if (parts.size() > 3) return RequestTopic{std::string(parts[3]), std::string(parts[2])};
  // log::Quote is Go's %q: quotes, backslashes and non-printable characters
  // escaped.
  return Error::New("could not parse request topic: " + log::Quote(topic));
}

std::string ClientID(std::string_view name) {
  const size_t at = name.find(depenv::kMonitorDomainSuffix);
  // Cutting at position 0 would give an empty identifier.
  if (at == std::string_view::npos || at == 0) return std::string(name);
  return std::string(name.substr(0, at));
}

}  // namespace quorvel::mqtt
