/*
 * Keeps one RunSnapshot behind a mutex; the setters change it in place and Snapshot copies it out,
 * adding telemetry counts read at that moment. StatusLine and AgoText need no lock, as they work
 * on the values passed in. The current time is an argument too, so the same snapshot and time give
 * the same line.
 */
#include "service/run_status.h"

#include <algorithm>

namespace quorvel::service {

RunSnapshot RunStatus::Snapshot() const {
  std::lock_guard lock(mu_);
  RunSnapshot snapshot = snapshot_;
  if (telemetry_) {
    const TelemetryCounts counts = telemetry_();
    snapshot.telemetry_exported = counts.exported;
    snapshot.telemetry_dropped = counts.dropped;
  }
  return snapshot;
}

void RunStatus::SetPhase(const std::string& phase) {
  std::lock_guard lock(mu_);
  snapshot_.phase = phase;
}

// change runs with mu_ held, so calling another method of this object from it would deadlock. The
// reference it gets must not be kept, since a later push_back may move the entries.
void RunStatus::UpdateProtocol(const std::string& label, const std::function<void(ProtocolStatus&)>& change) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(snapshot_.protocols.begin(), snapshot_.protocols.end(),
                         [&](const ProtocolStatus& p) { return p.label == label; });
  if (it == snapshot_.protocols.end()) {
    ProtocolStatus added;
    added.label = label;
    snapshot_.protocols.push_back(added);
    it = snapshot_.protocols.end() - 1;
  }
  change(*it);
}

void RunStatus::SetMQTTConnected(bool connected, WallTime at) {
  std::lock_guard lock(mu_);
  // A repeated report keeps the old time, so mqtt_since marks the last change. The first report
  // differs from the empty optional even when connected is false.
  if (snapshot_.mqtt_connected == connected) return;
  snapshot_.mqtt_connected = connected;
  snapshot_.mqtt_since = at;
}

void RunStatus::CountOnDemand(bool answered) {
  std::lock_guard lock(mu_);
  ++(answered ? snapshot_.ondemand_answered : snapshot_.ondemand_refused);
}

void RunStatus::SetTelemetrySource(std::function<TelemetryCounts()> source) {
  std::lock_guard lock(mu_);
  telemetry_ = std::move(source);
}

std::string AgoText(WallTime then, WallTime now) {
  // A time ahead of now, as after a clock step back, counts as 0 s. Division truncates, and each
  // unit lasts until two of the next: 119 s stays "119 s", 120 s gives "2 min", 7199 s gives "119
  // min" and 7200 s gives "2 h".
  const auto seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 120 * 60) return std::to_string(seconds / 60) + " min";
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

std::string StatusLine(const RunSnapshot& snapshot, WallTime now) {
  if (snapshot.phase != "running") return snapshot.phase;

  std::vector<std::string> measuring;
  std::vector<std::string> others;
  std::optional<WallTime> last_batch;
  int64_t results = 0;
  for (const ProtocolStatus& p : snapshot.protocols) {
    if (p.state == "measuring") {
      measuring.push_back(p.label);
    } else {
      others.push_back(p.label + " " + p.state);
    }
    if (p.last_batch) {
      // The age comes from the newest batch, but results are summed over each protocol's last
      // batch: 20 for v4 and 17 for v6 give 37.
      if (!last_batch || *p.last_batch > *last_batch) last_batch = p.last_batch;
      results += p.last_batch_results;
    }
  }

  std::string line;
  if (!measuring.empty()) {
    line = "measuring " + measuring[0];
    for (size_t i = 1; i < measuring.size(); ++i) line += (i + 1 == measuring.size() ? " and " : ", ") + measuring[i];
  }
  for (const std::string& other : others) line += (line.empty() ? "" : "; ") + other;
  if (line.empty()) line = "running";
  if (last_batch) {
    line += ", last batch " + AgoText(*last_batch, now) + " ago, " + std::to_string(results) +
            (results == 1 ? " result" : " results");
  } else if (!measuring.empty()) {
    line += ", no batch yet";
  }
  return line;
}

}  // namespace quorvel::service
