/*
 * Answers requests that arrive over MQTT: the topic selects the kind, "ntp" runs a single check
 * and replies with JSON, "metrics" replies with the registry as text, and both publish through
 * sendResponse to the topic the request names. runMQTTClient builds the client, router and
 * connection manager, waits until its context ends and then takes them down. Requests are handled
 * on the manager's thread while the run has its own, so the manager pointer they share sits behind
 * a mutex. It is set only once the connection is up and cleared before the teardown.
 */
#include "ondemand/mqclient.h"

#include "common/tracing.h"
#include "ntp/check_host.h"
#include "ondemand/ntp_response.h"
#include "ondemand/request.h"

namespace quorvel::mqtt {

mqclient::mqclient(MQTTTopics topics, const checkconfig::ConfigGetter& conf, log::Logger log, metrics::Registry prom,
                   ntp::Checker* checker, Clock* clock, std::function<void(bool answered)> on_request)
    : topics_(topics),
      conf_(conf),
      log_(std::move(log)),
      prom_(std::move(prom)),
      checker_(checker ? *checker : ntp::ProcessChecker()),
      clock_(clock ? *clock : RealClock()),
      on_request_(std::move(on_request)) {}

void mqclient::SetMQ(std::shared_ptr<ConnectionManager> mq) {
  std::lock_guard l(mu_);
  mq_ = std::move(mq);
}

// Returns a copy of the pointer, so the lock is not held during network calls and a reply under
// way keeps its manager alive even if SetMQ(nullptr) runs meanwhile.
std::shared_ptr<ConnectionManager> mqclient::MQ() const {
  std::lock_guard l(mu_);
  return mq_;
}

void mqclient::Handler(const Message& message) {
  const bool answered = Handle(message);
  if (on_request_) on_request_(answered);
}

// The deadline starts from a background context, so ending the run does not cancel a request under
// way. The one limit covers the check, the wait for a connection and the publish together. True
// means a reply was published.
bool mqclient::Handle(const Message& message) {
  auto [deadline_ctx, cancel] = WithTimeout(log::NewContext(Context::Background(), log_), kHandlerDeadline, clock_);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // A payload beyond any real request is neither logged nor decoded.
  const bool oversized = message.payload.size() > kMaxRequestPayload;
  log::Value payload_value = oversized ? log::Value("(" + std::to_string(message.payload.size()) + " bytes)")
                                       : log::Value(message.payload);
  std::vector<log::Value> properties;
  for (const auto& [k, v] : message.user_properties) properties.emplace_back(k + "=" + v);
  if (message.response_topic) properties.emplace_back("response-topic=" + *message.response_topic);
  log_.Debug("mqtt client message",
             {{"topic", message.topic}, {"payload", payload_value}, {"properties", log::Value::List(properties)}});

  Context ctx = ExtractTraceContext(deadline_ctx, message);
  auto [span_ctx, span] = trace::Start(ctx, "mqtt");
  trace::SpanEnder end_span(span);

  // The span is already open here, so a topic that fails to parse is still traced, under the plain
  // name "mqtt"; a parsed one is renamed, for example to "mqtt-ntp".
  Result<RequestTopic> request = topics_.ParseRequestTopic(message.topic);
  if (!request.ok()) {
    log_.Error("mqtt request error", {{"err", request.error()}});
    return false;
  }
  span->SetName("mqtt-" + request->kind);

  if (request->kind == "ntp") return HandleNTP(span_ctx, message);
  if (request->kind == "metrics") return HandleMetrics(span_ctx, message);
  return false;
}

// A bad payload, a bad address or a missing config is only logged and the requester gets no reply.
// A check that ran and failed is answered, with its error text in the reply, and so still counts
// as answered.
bool mqclient::HandleNTP(const Context& ctx, const Message& message) {
  Result<std::string> ip_text = DecodeNTPRequest(message.payload);
  if (!ip_text.ok()) {
    log_.Error("mqtt request error", {{"err", ip_text.error()}});
    return false;
  }
  log_.Info("mqtt check ntp", {{"ip", *ip_text}});
  Result<IPAddress> ip = IPAddress::Parse(*ip_text);
  if (!ip.ok()) {
    log_.Error("request error, invalid ip", {{"ip", *ip_text}, {"err", ip.error()}});
    return false;
  }
  std::shared_ptr<const checkconfig::Config> shared = conf_.GetConfig();
  if (!shared) {
    log_.Error("no config available");
    return false;
  }
  // One query, no pause; the monitor's own checks keep their sample count.
  checkconfig::Config one = *shared;
  one.Samples = 1;
  ntp::CheckResult result = ntp::CheckHost(ctx, *ip, one, {}, checker_);

  NTPResponse answer;
  answer.NTP = result.response;
  if (result.error) {
    log_.Info("ntp check error", {{"err", result.error}});
    answer.Error = result.error.message();
  }
  Result<std::string> json = NTPResponseJSON(answer);
  if (!json.ok()) {
    log_.Error("json error", {{"err", json.error()}});
    return false;
  }
  log_.Debug("response", {{"payload", *json}});
  if (Error err = sendResponse(ctx, log_, *json, message)) {
    log_.Error("mqtt response", {{"err", err}});
    return false;
  }
  return true;
}

bool mqclient::HandleMetrics(const Context& ctx, const Message& message) {
  std::vector<metrics::MetricFamily> families;
  // Neither a failed gather nor a family that cannot be formatted stops the reply: whatever text
  // was collected is sent, possibly none.
  if (Error err = prom_.Gather(&families)) log_.Error("could not fetch metrics", {{"err", err}});
  std::string text;
  for (const auto& family : families) {
    if (Error err = metrics::WriteText(family, &text)) log_.Error("metrics format", {{"err", err}});
  }
  if (Error err = sendResponse(ctx, log_, text, message)) {
    log_.Error("mqtt response", {{"err", err}});
    return false;
  }
  return true;
}

Error mqclient::sendResponse(const Context& ctx, const log::Logger& logger, const std::string& payload,
                             const Message& request) {
  Message answer;
  // A request without a response topic leaves this empty, which is refused below before
  // publishing, but only after the connection wait.
  answer.topic = request.response_topic.value_or("");
  answer.payload = payload;
  answer.qos = 0;
  answer.retain = false;
  answer.user_properties = {{"TraceID", FirstUserProperty(request, "TraceID")},
                            {"SpanID", FirstUserProperty(request, "SpanID")}};

  // Null until runMQTTClient has seen the connection come up, and again once it shuts down; a
  // request handled in either window fails here without waiting.
  std::shared_ptr<ConnectionManager> mq = MQ();
  if (!mq) {
    logger.Error("mq==nil");
    return Error::New("no mqtt connection manager yet");
  }
  if (Error err = mq->AwaitConnection(ctx)) return Error::Wrap("failed to establish MQTT connection", err);
  logger.Debug("connection for response established");
  if (answer.topic.empty()) return Error::New("publish: the request has no response topic");
  return mq->Publish(ctx, answer);
}

// Blocks until `ctx` ends. Returns no error when MQTT is not configured or the run was stopped; a
// failed setup, or a failed first connection without a stop, is returned as an error.
Error runMQTTClient(const Context& ctx, std::shared_ptr<state::AppConfig> app, const checkconfig::ConfigGetter& conf,
                    metrics::Registry prom, const MQTTDeps& deps) {
  const log::Logger logger = log::FromContext(ctx);
  const MQTTTopics topics(app->Env());
  const std::string tls_name = app->TLSName();
  const std::string status_topic = topics.Status(tls_name);

  std::shared_ptr<const checkconfig::MQTTConfig> settings = conf.GetMQTTConfig();
  if (!settings || settings->Host.empty()) return Error();

  // Messages the session had to refuse (QoS 0 beyond the receive queue,
  // oversized ones), for the metrics; the log has one record per streak.
  SetupOptions setup_options = deps.setup;
  // Shared ownership lets the gauge's callback read the counter even after this function has
  // returned. Relaxed loads suffice, since no other data depends on the count.
  setup_options.dropped_messages = std::make_shared<std::atomic<uint64_t>>(0);
  if (Error err = prom.NewGaugeFunc("mqtt_dropped_messages",
                                    "Incoming MQTT messages dropped since the start: too large, or QoS 0 while the "
                                    "receive queue was full",
                                    [dropped = setup_options.dropped_messages] {
                                      return static_cast<double>(dropped->load(std::memory_order_relaxed));
                                    })) {
    logger.Debug("mqtt metrics", {{"err", err}});
  }

  // `prom` is moved from here, so the gauge has to be registered earlier.
  mqclient client(topics, conf, logger.WithGroup("mqtt"), std::move(prom), deps.checker, deps.setup.clock,
                  deps.on_request);
  Router router([&client](const Message& m) { client.Handler(m); });

  Result<std::shared_ptr<ConnectionManager>> mq =
      Setup(ctx, tls_name, status_topic, {topics.RequestSubscription(tls_name)}, router, conf, app, setup_options);
  if (!mq.ok()) return Error::Wrap("mqtt", mq.error());
  // The handler runs on the manager's thread: stop and join it before the
  // client it calls goes away.
  struct CloseManager {
    ConnectionManager& m;
    ~CloseManager() { m.Close(); }
  } close_manager{**mq};

  if (Error err = (*mq)->AwaitConnection(ctx)) {
    // A stop before the broker was ever reached is the end of the run like
    // any other, not a failure of the monitor.
    if (ctx.Done()) return Error();
    return Error::Wrap("mqtt connection error", err);
  }
  client.SetMQ(*mq);

  ctx.Wait();

  if (Error err = (*mq)->Disconnect(ctx)) logger.Warn("Failed to disconnect MQTT", {{"err", err}});
  Clock& clock = deps.setup.clock ? *deps.setup.clock : RealClock();
  // The disconnect gets this long, finished or not.
  (void)clock.Sleep((*mq)->Done(), kDisconnectWait);
  // From here a newly handled request finds no manager and fails at once instead of publishing on
  // a closing connection; the manager itself is closed as the function returns.
  client.SetMQ(nullptr);
  return Error();
}

}  // namespace quorvel::mqtt
