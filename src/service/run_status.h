// RunStatus is what a running monitor reports about itself: its start-up
// phase, per protocol what the loop is doing, its last batch, its last
// successful submission, the local clock verdict and the counts of batches
// and results; the MQTT session and the counts of on-demand answers and
// telemetry records. The service manager's status line, the status file
// and the self-metrics are all made from one RunSnapshot of it.
//
// One RunStatus per monitor run, shared by its tasks; every method is safe
// for concurrent use. Snapshots are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::service {

using WallTime = std::chrono::system_clock::time_point;

struct ProtocolStatus {
  std::string label;  // "v4", "v6"
  // What the loop does now: "starting", "waiting for activation",
  // "waiting for configuration", "measuring", "local clock not ok",
  // "stopped".
  std::string state = "starting";
  std::optional<bool> clock_ok;             // the local clock check's last verdict
  std::optional<WallTime> last_batch;       // end of the last batch that had servers
  int64_t last_batch_results = 0;           // results that batch submitted
  std::optional<WallTime> last_submission;  // the last accepted submission
  uint64_t batches_submitted = 0;
  uint64_t batches_failed = 0;
  uint64_t results_submitted = 0;
  uint64_t results_failed = 0;  // results of submissions that failed
  friend bool operator==(const ProtocolStatus&, const ProtocolStatus&) = default;
};

struct RunSnapshot {
  // "starting", "waiting for registration", "waiting for a certificate",
  // "waiting for activation", "running", "stopping".
  std::string phase = "starting";
  std::vector<ProtocolStatus> protocols;  // in the order they started
  std::optional<bool> mqtt_connected;     // absent before the MQTT task starts
  std::optional<WallTime> mqtt_since;     // when it last connected or lost the session
  uint64_t ondemand_answered = 0;
  uint64_t ondemand_refused = 0;
  uint64_t telemetry_exported = 0;
  uint64_t telemetry_dropped = 0;
  friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

class RunStatus {
 public:
  RunSnapshot Snapshot() const;

  void SetPhase(const std::string& phase);
  // Changes the protocol's entry (made on first use) under the lock.
  void UpdateProtocol(const std::string& label, const std::function<void(ProtocolStatus&)>& change);
  void SetMQTTConnected(bool connected, WallTime at);
  void CountOnDemand(bool answered);
  // Where Snapshot() reads the telemetry records exported and dropped
  // (the process's counts); none: they read 0. `source` must be quick and
  // safe from any thread.
  struct TelemetryCounts {
    uint64_t exported = 0;
    uint64_t dropped = 0;
  };
  void SetTelemetrySource(std::function<TelemetryCounts()> source);

 private:
  mutable std::mutex mu_;
  RunSnapshot snapshot_;                        // guarded by mu_
  std::function<TelemetryCounts()> telemetry_;  // guarded by mu_
};

// The one-line summary the service manager shows, for example
// "measuring v4 and v6, last batch 12 s ago, 37 results".
std::string StatusLine(const RunSnapshot& snapshot, WallTime now);

// "12 s", "4 min", "3 h", "2 d": how long ago, roughly.
std::string AgoText(WallTime then, WallTime now);

}  // namespace quorvel::service
