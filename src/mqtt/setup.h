// Setup configures and starts the monitor's MQTT session: the broker from
// the current MQTT settings over TLS (our root pool only, the client
// certificate of the credential source at every handshake), the monitor
// name as user and the settings' token as password (re-read before every
// attempt), the offline will on the status topic, the request
// subscriptions and the online announcement on every connection, the
// hourly status refresh, and the log records of every connection event.
//
// Used by the MQTT task of the monitor command and by the API diagnostics.
// The returned manager is owned by the caller; `conf` must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/auth_provider.h"
#include "checkconfig/configger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "mqtt/connection_manager.h"
#include "mqtt/message.h"

namespace quorvel::mqtt {

inline constexpr std::chrono::seconds kKeepAlive{120};
inline constexpr uint32_t kSessionExpirySeconds = 60;
inline constexpr uint32_t kWillDelaySeconds = 30;
inline constexpr uint32_t kStatusExpirySeconds = 86400;
inline constexpr std::chrono::seconds kReconnectDelay{10};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::hours kStatusRefresh{1};
inline constexpr std::chrono::seconds kPublishTimeout{10};
// Announced as Maximum Packet Size: the largest request the handler takes
// (64 KiB of payload) and room for its topic and properties.
inline constexpr uint32_t kMaximumPacketSize = 64 * 1024 + 4096;

// Replaceable parts, for tests. The defaults are the production values.
struct SetupOptions {
  Clock* clock = nullptr;  // null: RealClock()
  uint32_t will_delay_seconds = kWillDelaySeconds;
  // How long a QoS 1 publication waits for the broker's answer.
  Clock::Duration publish_timeout = kPublishTimeout;
  // The MQTT keep-alive announced in CONNECT and kept by the connection.
  std::chrono::seconds keep_alive = kKeepAlive;
  // Counts incoming messages dropped (too large, or QoS 0 beyond the
  // receive queue); may be null.
  std::shared_ptr<std::atomic<uint64_t>> dropped_messages;
  // Told when a connection comes up (true) and when it ends (false), on the
  // manager's thread; must be quick. May be empty.
  std::function<void(bool connected)> on_session;
};

// REQUIRES: `conf` holds MQTT settings. `name` (the monitor's TLS name) must
// not be empty: it is the client identifier and the user name. `status_topic` empty: no will and no
// status announcements. `router` absent: incoming messages are logged as
// unhandled. Cancelling `ctx` stops the manager.
Result<std::shared_ptr<ConnectionManager>> Setup(const Context& ctx, const std::string& name,
                                                 const std::string& status_topic,
                                                 const std::vector<std::string>& subscriptions,
                                                 std::optional<Router> router, const checkconfig::MQConfigger& conf,
                                                 std::shared_ptr<api::AuthProvider> auth,
                                                 const SetupOptions& options = {});

// "mqtts://<host>:<port>/", or the reason it is no valid URL.
Result<std::string> BrokerURL(const std::string& host, int port);

}  // namespace quorvel::mqtt
