// The MQTT task of the monitor command and its request handler. The task
// (runMQTTClient) connects through Setup, subscribes to the monitor's
// request topic and keeps the session until the run ends. The handler
// (mqclient::Handler) answers two request kinds on the request's response
// topic: "ntp" (one measurement of the given server, with a private copy of
// the check configuration) and "metrics" (the registry in the text
// exposition format); anything malformed is logged and left unanswered.
// Each request handled is reported as answered (an answer was published,
// also one that carries a check's error) or refused (anything else).
//
// An mqclient is owned by its task; Handler runs on the connection
// manager's receiving thread, one message at a time; SetMQ may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "checkconfig/configger.h"
#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "metrics/registry.h"
#include "mqtt/connection_manager.h"
#include "mqtt/message.h"
#include "mqtt/setup.h"
#include "mqtt/topics.h"
#include "ntp/checker.h"
#include "state/app_config.h"

namespace quorvel::mqtt {

inline constexpr std::chrono::seconds kHandlerDeadline{5};
inline constexpr std::chrono::seconds kDisconnectWait{2};

// Replaceable parts. Null members take the real ones.
struct MQTTDeps {
  SetupOptions setup;               // its clock also paces the task's waits
  ntp::Checker* checker = nullptr;  // measures "ntp" requests; null: ntp::ProcessChecker()
  // Told of every request the handler took: answered (true) or refused;
  // on the handler's thread. May be empty.
  std::function<void(bool answered)> on_request;
};

class mqclient {
 public:
  // `checker` measures "ntp" requests (null: ntp::ProcessChecker()); `clock`
  // times each request's kHandlerDeadline (null: RealClock()); `on_request`
  // (may be empty) hears each request's outcome.
  mqclient(MQTTTopics topics, const checkconfig::ConfigGetter& conf, log::Logger log, metrics::Registry prom,
           ntp::Checker* checker = nullptr, Clock* clock = nullptr,
           std::function<void(bool answered)> on_request = nullptr);

  void Handler(const Message& message);
  void SetMQ(std::shared_ptr<ConnectionManager> mq);
  Error sendResponse(const Context& ctx, const log::Logger& logger, const std::string& payload,
                     const Message& request);

 private:
  std::shared_ptr<ConnectionManager> MQ() const;
  // True when an answer was published.
  bool Handle(const Message& message);
  bool HandleNTP(const Context& ctx, const Message& message);
  bool HandleMetrics(const Context& ctx, const Message& message);

  mutable std::mutex mu_;
  std::shared_ptr<ConnectionManager> mq_;  // guarded by mu_
  const MQTTTopics topics_;
  const checkconfig::ConfigGetter& conf_;
  const log::Logger log_;
  const metrics::Registry prom_;
  ntp::Checker& checker_;
  Clock& clock_;
  const std::function<void(bool answered)> on_request_;
};

// Runs until `ctx` ends. Null at once when there are no MQTT settings (or
// no broker host); "mqtt: ..." when Setup fails; "mqtt connection error: ..."
// when the manager stops before the first connection for any reason but the
// end of `ctx` (a stop while the broker is unreachable is no error).
Error runMQTTClient(const Context& ctx, std::shared_ptr<state::AppConfig> app, const checkconfig::ConfigGetter& conf,
                    metrics::Registry prom, const MQTTDeps& deps = {});

}  // namespace quorvel::mqtt
