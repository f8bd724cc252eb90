// The agent's metrics registry: Prometheus-compatible gauges, gauge vectors
// (one series per set of label values, series can be deleted), gauges whose
// value is computed at each collection, gathering, and the text exposition
// format 0.0.4. It wraps prometheus-cpp so the rest of the agent never sees
// that library.
//
// Registry, Gauge and GaugeVec are cheap handles onto shared state: copies
// refer to the same metrics, and a handle keeps what it refers to alive even
// after the registry it came from has been dropped. Everything here is safe
// for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvel::metrics {

namespace internal {
struct RegistryState;
struct GaugeFamilyState;
}  // namespace internal

// The exposition's content type for this format.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kGauge, kUntyped };

// One series as gathered: label pairs sorted by label name, and its value.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One metric family as gathered (a snapshot; changing it changes nothing).
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples;  // sorted by label values
};

// One gauge series. A series taken from a GaugeVec is looked up again at
// every use, so using it after DeleteLabelValues re-creates the series rather
// than touching freed memory.
class Gauge {
 public:
  Gauge() = default;  // detached: operations do nothing
  void Set(double value) const;
  void Add(double delta) const;
  // The current value; 0 when the series does not exist.
  double Value() const;

 private:
  friend class Registry;
  friend class GaugeVec;
  Gauge(std::shared_ptr<internal::GaugeFamilyState> family, std::map<std::string, std::string> labels)
      : family_(std::move(family)), labels_(std::move(labels)) {}

  std::shared_ptr<internal::GaugeFamilyState> family_;
  std::map<std::string, std::string> labels_;
};

// A gauge family with named labels. Values are given in the order of the
// label names passed at registration.
class GaugeVec {
 public:
  GaugeVec() = default;  // detached

  // Errors when the number of values does not match the label names.
  Result<Gauge> WithLabelValues(const std::vector<std::string>& values) const;
  // Sets (creating when needed) the series with these label values.
  Error Set(const std::vector<std::string>& values, double value) const;
  // Removes the series; false when it did not exist (or the count is wrong).
  bool DeleteLabelValues(const std::vector<std::string>& values) const;

 private:
  friend class Registry;
  explicit GaugeVec(std::shared_ptr<internal::GaugeFamilyState> family) : family_(std::move(family)) {}
  Result<std::map<std::string, std::string>> Labels(const std::vector<std::string>& values) const;

  std::shared_ptr<internal::GaugeFamilyState> family_;
};

class Registry {
 public:
  Registry();

  // Each name may be registered once per registry; a second registration,
  // an invalid metric name or an invalid label name is an error.
  Result<Gauge> NewGauge(const std::string& name, const std::string& help);
  Result<GaugeVec> NewGaugeVec(const std::string& name, const std::string& help,
                               std::vector<std::string> label_names);
  // A gauge without labels whose value `value` computes at each collection,
  // on the collecting thread. `value` must be safe to call from any thread.
  Error NewGaugeFunc(const std::string& name, const std::string& help, std::function<double()> value);

  // Every family, sorted by name. On failure `out` still holds what could be
  // gathered.
  Error Gather(std::vector<MetricFamily>* out) const;

  // True when both handles refer to the same registry.
  bool SameAs(const Registry& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<internal::RegistryState> state_;
};

// Appends `family` in the text exposition format 0.0.4 to `out`.
Error WriteText(const MetricFamily& family, std::string* out);
// Every family of `registry` in the text format, concatenated; families that
// fail to gather or format are left out and reported in the error.
Error ExpositionText(const Registry& registry, std::string* out);

}  // namespace quorvel::metrics
