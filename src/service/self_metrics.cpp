/*
 * Registers gauges in a registry of its own and, at Refresh, overwrites them from one RunSnapshot,
 * so a single pass writes values from one consistent copy. The counting happens in RunStatus: the
 * series named _total are gauges set to its running sums, not incremented here. The certificate's
 * expiry is handed to the registry as a function, and Refresh does not touch it.
 */
#include "service/self_metrics.h"

namespace quorvel::service {

namespace {

metrics::GaugeVec Vec(metrics::Registry& registry, const char* name, const char* help,
                      std::vector<std::string> labels) {
  auto vec = registry.NewGaugeVec(name, help, std::move(labels));
  // A failed registration yields a default GaugeVec instead of an error, so the constructor
  // carries on and its caller is not told.
  return vec.ok() ? *vec : metrics::GaugeVec();
}

double Seconds(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// status is kept by reference and read at each Refresh, so it must outlive this object.
SelfMetrics::SelfMetrics(const RunStatus& status, std::function<double()> certificate_expiry) : status_(status) {
  batches_ = Vec(registry_, "monitor_batches_total", "Batches whose results were submitted or failed to submit",
                 {"ip_version", "outcome"});
  results_ = Vec(registry_, "monitor_results_total", "Server results submitted or lost with a failed submission",
                 {"ip_version", "outcome"});
  last_submission_ = Vec(registry_, "monitor_last_submission_timestamp_seconds",
                         "Time of the last submission the service accepted", {"ip_version"});
  clock_ok_ = Vec(registry_, "monitor_local_clock_ok", "1 when the local clock check passed, 0 when it failed",
                  {"ip_version"});
  ondemand_ = Vec(registry_, "monitor_ondemand_requests_total",
                  "On-demand requests answered (an answer was published) or refused (no answer)",
                  {"outcome"});
  telemetry_ = Vec(registry_, "monitor_telemetry_records_total",
                   "Spans and log records exported, or dropped (queue full, failed export, stop)",
                   {"outcome"});
  if (auto g = registry_.NewGauge("monitor_mqtt_connected", "1 while the MQTT session is up"); g.ok()) {
    mqtt_connected_ = *g;
  }
  (void)registry_.NewGaugeFunc("monitor_certificate_expiry_timestamp_seconds",
                               "NotAfter of the client certificate, 0 without one", std::move(certificate_expiry));
}

void SelfMetrics::Refresh() const {
  const RunSnapshot s = status_.Snapshot();
  for (const ProtocolStatus& p : s.protocols) {
    (void)batches_.Set({p.label, "submitted"}, static_cast<double>(p.batches_submitted));
    (void)batches_.Set({p.label, "failed"}, static_cast<double>(p.batches_failed));
    (void)results_.Set({p.label, "submitted"}, static_cast<double>(p.results_submitted));
    (void)results_.Set({p.label, "failed"}, static_cast<double>(p.results_failed));
    // Not set before a first accepted submission, since 0 would read as a submission in 1970.
    if (p.last_submission) (void)last_submission_.Set({p.label}, Seconds(*p.last_submission));
    // The condition tests whether there is a verdict, not what it is: a stored false still writes
    // 0, while no verdict writes nothing.
    if (p.clock_ok) (void)clock_ok_.Set({p.label}, *p.clock_ok ? 1 : 0);
  }
  (void)ondemand_.Set({"answered"}, static_cast<double>(s.ondemand_answered));
  (void)ondemand_.Set({"refused"}, static_cast<double>(s.ondemand_refused));
  (void)telemetry_.Set({"exported"}, static_cast<double>(s.telemetry_exported));
  (void)telemetry_.Set({"dropped"}, static_cast<double>(s.telemetry_dropped));
  // Unlike the optional values above, an absent MQTT state is written as 0, so a session not yet
  // started and a lost one look alike here.
  mqtt_connected_.Set(s.mqtt_connected.value_or(false) ? 1 : 0);
}

}  // namespace quorvel::service
