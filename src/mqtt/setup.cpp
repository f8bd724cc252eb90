/*
 * Turns the MQTT settings, a root pool and a credential source into a running broker connection.
 * Setup checks its inputs in turn, fills a ConnectionSettings with identity, limits and the
 * offline will, ties the connection events to log records and status announcements, and calls
 * ConnectionManager::Start as its last step, so a refused input leaves no connection running. The
 * callbacks outlive the call: they hold copies of the logger, topic and subscriptions but refer to
 * `conf` and the clock, so both must live as long as the manager.
 */
#include "mqtt/setup.h"

#include "api/cert_pool.h"
#include "common/logger.h"
#include "common/std_log.h"
#include "mqtt/status_message.h"
#include "mqtt/tls_context.h"
#include "mqtt/topics.h"

namespace quorvel::mqtt {

Result<std::string> BrokerURL(const std::string& host, int port) {
  const std::string url = "mqtts://" + host + ":" + std::to_string(port) + "/";
  if (port < 0 || port > 65535) {
    return Error::New("parse \"" + url + "\": invalid port \":" + std::to_string(port) + "\" after host");
  }
  // Bytes are compared unsigned, so those above 0x7f do not count as control characters. A
  // delimiter in the host would change how the URL splits: "broker/x" with port 8883 would leave
  // "broker" as the host and "/x:8883/" as the path.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%') {
      return Error::New("parse \"" + url + "\": invalid character in host name");
    }
  }
  return url;
}

namespace {

// Publishes the online status (retained, QoS 1, expiring after a day). It
// runs on the manager's threads, so it does not wait for the broker's
// answer: a refusal or a missing answer is logged when it comes.
void AnnounceStatus(ConnectionManager& mq, const std::string& topic, const Clock& clock, const log::Logger& logger) {
  Result<std::string> status = StatusMessageJSON(true, clock);
  std::string payload;
  if (!status.ok()) {
    logger.Warn("mqtt status error", {{"err", status.error()}});
  } else {
    payload = *status;
  }
  logger.Debug("sending mqtt status message", {{"topic", topic}, {"msg", payload}});
  Message m;
  m.topic = topic;
  m.payload = payload;
  m.qos = 1;
  m.retain = true;
  m.message_expiry = kStatusExpirySeconds;
  // The logger is copied into the callback because the answer can come after this function has
  // returned.
  mq.PublishAsync(m, [logger](const Error& err) {
    if (err) logger.Warn("mqtt status publish error", {{"err", err}});
  });
}

}  // namespace

Result<std::shared_ptr<ConnectionManager>> Setup(const Context& ctx, const std::string& name,
                                                 const std::string& status_topic,
                                                 const std::vector<std::string>& subscriptions,
                                                 std::optional<Router> router, const checkconfig::MQConfigger& conf,
                                                 std::shared_ptr<api::AuthProvider> auth,
                                                 const SetupOptions& options) {
  // The context's logger (the process logger when it carries none), so the
  // records of the connection carry the run's attributes.
  const log::Logger logger = log::FromContext(ctx);
  Clock& clock = options.clock ? *options.clock : RealClock();
  // Host and port come from this one snapshot and stay fixed for the life of the manager; only the
  // password callback below asks `conf` again.
  std::shared_ptr<const checkconfig::MQTTConfig> settings = conf.GetMQTTConfig();
  if (!settings) return Error::New("no mqtt configuration");
  if (name.empty()) {
    return Error::New(
        "mqtt client: no monitor name: the MQTT client identifier and user name come from the "
        "monitor's TLS name, which is empty");
  }

  Result<api::CertPool> roots = api::CAPool();
  if (!roots.ok()) return roots.error();
  if (!auth) return Error::New("no auth provider configured");
  Result<std::shared_ptr<SSL_CTX>> tls = NewTLSContext(*roots, std::move(auth), settings->Host);
  if (!tls.ok()) return tls.error();
  // Serves only as a check of host and port: the URL text is not used further, since the
  // connection settings take the two values separately.
  Result<std::string> url = BrokerURL(settings->Host, settings->Port);
  if (!url.ok()) return url.error();

  const std::string client_id = ClientID(name);
  logger.Info("mqtt", {{"clientID", client_id}});

  ConnectionSettings cs;
  cs.host = settings->Host;
  cs.port = settings->Port;
  cs.client_id = client_id;
  cs.username = name;
  // A renewed token is picked up without a new Setup; if the settings are gone by then, the
  // callback gives no password.
  cs.password = [&conf]() -> std::optional<std::string> {
    std::shared_ptr<const checkconfig::MQTTConfig> current = conf.GetMQTTConfig();
    if (!current) return std::nullopt;
    return current->JWT;
  };
  cs.ssl_ctx = *tls;
  cs.keep_alive = options.keep_alive;
  cs.session_expiry_seconds = kSessionExpirySeconds;
  // The will's payload is built now, so it carries the time of this call, not of the loss it
  // reports. A status that cannot be built ends Setup here, while in the farewell it only means
  // that there is no message to send.
  if (!status_topic.empty()) {
    Result<std::string> offline = StatusMessageJSON(false, clock);
    if (!offline.ok()) return Error::Wrap("status message", offline.error());
    Message will;
    will.topic = status_topic;
    will.payload = *offline;
    will.qos = 0;
    will.retain = true;
    will.message_expiry = kStatusExpirySeconds;
    // At an orderly stop the same status, stamped then, replaces the
    // online one at once; the will stays for a connection that is lost.
    cs.farewell = [status_topic, &clock]() -> std::optional<Message> {
      Result<std::string> payload = StatusMessageJSON(false, clock);
      if (!payload.ok()) return std::nullopt;
      Message m;
      m.topic = status_topic;
      m.payload = *payload;
      m.qos = 1;
      m.retain = true;
      m.message_expiry = kStatusExpirySeconds;
      return m;
    };
    cs.will = std::move(will);
  }
  // Both limits are needed. The packet limit is 65536 + 4096 = 69632 bytes, so a payload of 66000
  // bytes with a short topic fits the packet but is still above the payload limit of 65536.
  cs.maximum_packet_size = kMaximumPacketSize;
  cs.max_incoming_payload = kMaxRequestPayload;
  cs.dropped_messages = options.dropped_messages;
  cs.publish_timeout = options.publish_timeout;
  cs.will_delay_seconds = options.will_delay_seconds;
  cs.reconnect_delay = kReconnectDelay;
  cs.connect_timeout = kConnectTimeout;
  // The refresh callback announces without testing for an empty topic, so the interval is set only
  // when there is one.
  if (!status_topic.empty()) cs.refresh_interval = kStatusRefresh;
  cs.clock = &clock;

  const log::StdLoggerish library_log = log::NewStdLog("mqtt error", true, log::FromContext(ctx));

  ConnectionCallbacks cb;
  // The online status goes out only after the broker has accepted the subscriptions, so that it
  // does not announce a monitor that cannot yet receive requests. After a failed subscription this
  // callback announces nothing.
  cb.on_connection_up = [logger, subscriptions, status_topic, &clock,
                         on_session = options.on_session](ConnectionManager& mq) {
    logger.Info("mqtt connection up");
    if (on_session) on_session(true);
    auto announce = [logger, status_topic, &clock](ConnectionManager& m) {
      if (!status_topic.empty()) AnnounceStatus(m, status_topic, clock, logger);
    };
    if (subscriptions.empty()) {
      announce(mq);
      return;
    }
    Error err = mq.Subscribe(subscriptions, 1, [&mq, logger, announce](const SubscribeResult& result) {
      if (result.err) {
        if (result.reason_string) {
          logger.Error("mqtt subscribe error", {{"err", result.err}, {"reason", *result.reason_string}});
        } else {
          std::vector<log::Value> codes(result.reason_codes.begin(), result.reason_codes.end());
          logger.Error("mqtt subscribe error", {{"err", result.err}, {"reasons", log::Value::List(codes)}});
        }
        return;
      }
      logger.Debug("mqtt subscription setup");
      announce(mq);
    });
    if (err) logger.Error("mqtt subscribe error", {{"err", err}});
  };
  // Set only when there is a listener, because calling an empty std::function would throw.
  if (options.on_session) cb.on_connection_down = [on_session = options.on_session] { on_session(false); };
  cb.on_connect_error = [logger](const Error& err) { logger.Error("mqtt connect", {{"err", err}}); };
  cb.on_client_error = [logger](const Error& err) { logger.Error("mqtt client error", {{"err", err}}); };
  cb.on_server_disconnect = [logger](int reason_code) {
    // The reason string of the DISCONNECT never reaches us (the library
    // frees the packet's properties first), so the code is all there is.
    logger.Error("mqtt server requested disconnect", {{"reasonCode", reason_code}});
  };
  if (router) {
    // The router is copied into the callback, since the parameter ends with this call.
    cb.on_message = [r = *router](const Message& m) { r.Route(m); };
  } else {
    cb.on_message = [logger](const Message& m) {
      logger.Info("mqtt message (unhandled)", {{"topic", m.topic}, {"payload", m.payload}});
    };
  }
  // The line is passed as an argument, not as the format, so a percent sign in the library's text
  // is printed as it stands.
  cb.on_library_log = [library_log](const std::string& line) { library_log.Printf("%s", line.c_str()); };
  cb.on_refresh = [logger, status_topic, &clock](ConnectionManager& mq) {
    AnnounceStatus(mq, status_topic, clock, logger);
  };

  return ConnectionManager::Start(ctx, std::move(cs), std::move(cb));
}

}  // namespace quorvel::mqtt
