// SelfMetrics are the monitor's metrics about its own work, for the local
// metrics endpoint only (the MQTT "metrics" answer keeps to the monitor's
// registry): batches and results submitted and failed per protocol, the
// time of the last accepted submission, the local clock verdict, on-demand
// requests answered and refused, telemetry records exported and dropped,
// the MQTT session and the certificate's expiry. Refresh() copies a
// RunSnapshot into its gauges, at each scrape.
//
// Safe for concurrent use (the registry is; Refresh may run on any thread).
#pragma once

#include <functional>

#include "metrics/registry.h"
#include "service/run_status.h"

namespace quorvel::service {

class SelfMetrics {
 public:
  // `certificate_expiry` gives the certificate's NotAfter in seconds since
  // the epoch, 0 without a certificate.
  SelfMetrics(const RunStatus& status, std::function<double()> certificate_expiry);

  const metrics::Registry& registry() const { return registry_; }
  void Refresh() const;

 private:
  const RunStatus& status_;
  metrics::Registry registry_;
  metrics::GaugeVec batches_;
  metrics::GaugeVec results_;
  metrics::GaugeVec last_submission_;
  metrics::GaugeVec clock_ok_;
  metrics::GaugeVec ondemand_;
  metrics::GaugeVec telemetry_;
  metrics::Gauge mqtt_connected_;
};

}  // namespace quorvel::service
