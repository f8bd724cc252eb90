#include "metrics/registry.h"

#include <prometheus/check_names.h>
#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>

#include "metrics/prometheus_families.h"

namespace quorvel::metrics {
namespace internal {

// A gauge family and the lock that makes "find the series, then use it" one
// step: prometheus-cpp frees a series on Remove, so no pointer to one may be
// kept across the lock.
struct GaugeFamilyState {
  std::shared_ptr<prometheus::Registry> owner;  // keeps `family` alive
  // Owned by the registry in `owner`, so it must not be deleted here.
  prometheus::Family<prometheus::Gauge>* family = nullptr;
  // Filled in before the first handle is given out and not changed afterwards, which is why
  // Labels() reads it without `mu`.
  std::vector<std::string> label_names;
  std::mutex mu;
};

// A gauge whose value is computed when collected.
class GaugeFuncCollectable : public prometheus::Collectable {
 public:
  GaugeFuncCollectable(std::string name, std::string help, std::function<double()> value)
      : name_(std::move(name)), help_(std::move(help)), value_(std::move(value)) {}

  // Calls the function anew at each collection. An exception from it passes through to Gather,
  // which turns it into an error.
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = name_;
    family.help = help_;
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    metric.gauge.value = value_();
    family.metric.push_back(std::move(metric));
    return {std::move(family)};
  }

 private:
  std::string name_;
  std::string help_;
  std::function<double()> value_;
};

// `mu` guards `names` and `funcs`. Gauge functions are not registered with the prometheus
// registry, so `names` is what stops one from sharing a name with a gauge vector.
struct RegistryState {
  // With Throw, registering a family name twice raises an exception instead of returning the
  // existing family; NewGaugeVec catches it.
  std::shared_ptr<prometheus::Registry> registry =
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  mutable std::mutex mu;
  std::set<std::string> names;
  std::vector<std::shared_ptr<GaugeFuncCollectable>> funcs;
};

}  // namespace internal

namespace {

Error DuplicateError(const std::string& name) {
  return Error::New("duplicate metrics collector registration attempted: " + name);
}

// An empty label list passes, as plain gauges and gauge functions need. A repeated label is
// refused because Labels() builds a map, where the second value would be lost.
Error CheckNames(const std::string& name, const std::vector<std::string>& label_names) {
  if (!prometheus::CheckMetricName(name)) return Error::New("invalid metric name: \"" + name + "\"");
  std::set<std::string> seen;
  for (const auto& label : label_names) {
    if (!prometheus::CheckLabelName(label)) return Error::New("invalid label name: \"" + label + "\"");
    if (!seen.insert(label).second) return Error::New("duplicate label name: \"" + label + "\"");
  }
  return Error();
}

MetricFamily FromPrometheus(const prometheus::MetricFamily& in) {
  MetricFamily out;
  out.name = in.name;
  out.help = in.help;
  // Types other than gauge are carried as untyped, and their value is read from the untyped field.
  out.type = in.type == prometheus::MetricType::Gauge ? MetricType::kGauge : MetricType::kUntyped;
  for (const auto& metric : in.metric) {
    Sample sample;
    for (const auto& label : metric.label) sample.labels.emplace_back(label.name, label.value);
    // Labels are put in order within a sample first, so that comparing whole label lists below
    // gives a meaningful order of samples.
    std::sort(sample.labels.begin(), sample.labels.end());
    sample.value = in.type == prometheus::MetricType::Gauge ? metric.gauge.value : metric.untyped.value;
    out.samples.push_back(std::move(sample));
  }
  // prometheus-cpp keeps series in a hash map; sort for a stable exposition.
  std::sort(out.samples.begin(), out.samples.end(),
            [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  return out;
}

// The reverse of FromPrometheus, needed because the library's serializer takes its own family
// type.
prometheus::MetricFamily ToPrometheus(const MetricFamily& in) {
  prometheus::MetricFamily out;
  out.name = in.name;
  out.help = in.help;
  out.type = in.type == MetricType::kGauge ? prometheus::MetricType::Gauge : prometheus::MetricType::Untyped;
  for (const auto& sample : in.samples) {
    prometheus::ClientMetric metric;
    for (const auto& [name, value] : sample.labels) metric.label.push_back({name, value});
    if (in.type == MetricType::kGauge) {
      metric.gauge.value = sample.value;
    } else {
      metric.untyped.value = sample.value;
    }
    out.metric.push_back(std::move(metric));
  }
  return out;
}

}  // namespace

void Gauge::Set(double value) const {
  if (!family_) return;
  std::lock_guard lock(family_->mu);
  // Add returns the series with these labels or creates it, so setting a gauge after
  // DeleteLabelValues brings the series back.
  family_->family->Add(labels_).Set(value);
}

void Gauge::Add(double delta) const {
  if (!family_) return;
  std::lock_guard lock(family_->mu);
  // A series that does not exist yet is created at 0 and then changed by `delta`.
  family_->family->Add(labels_).Increment(delta);
}

double Gauge::Value() const {
  if (!family_) return 0;
  std::lock_guard lock(family_->mu);
  // Checked first because Add would create the missing series, and a mere read would then show up
  // in the exposition.
  if (!family_->family->Has(labels_)) return 0;
  return family_->family->Add(labels_).Value();
}

// Pairs values with names by position: names {"a", "b"} and values {"x", "y"} give a=x, b=y. A
// count that differs from the number of names is an error.
Result<std::map<std::string, std::string>> GaugeVec::Labels(const std::vector<std::string>& values) const {
  if (!family_) return Error::New("metrics: detached gauge vector");
  if (values.size() != family_->label_names.size()) {
    return Error::New("inconsistent label cardinality: expected " + std::to_string(family_->label_names.size()) +
                      " label values but got " + std::to_string(values.size()));
  }
  std::map<std::string, std::string> labels;
  for (size_t i = 0; i < values.size(); ++i) labels.emplace(family_->label_names[i], values[i]);
  return labels;
}

Result<Gauge> GaugeVec::WithLabelValues(const std::vector<std::string>& values) const {
  auto labels = Labels(values);
  if (!labels.ok()) return labels.error();
  return Gauge(family_, std::move(*labels));
}

// A wrong number of values is reported before any series is touched.
Error GaugeVec::Set(const std::vector<std::string>& values, double value) const {
  auto gauge = WithLabelValues(values);
  if (!gauge.ok()) return gauge.error();
  gauge->Set(value);
  return Error();
}

bool GaugeVec::DeleteLabelValues(const std::vector<std::string>& values) const {
  auto labels = Labels(values);
  if (!labels.ok()) return false;
  // `family_` is not null here, since Labels() fails for a detached vector. The lock spans lookup
  // and removal, so another handle cannot remove the series in between.
  std::lock_guard lock(family_->mu);
  if (!family_->family->Has(*labels)) return false;
  // Remove wants the series' address; as Has succeeded, Add returns the existing one.
  family_->family->Remove(&family_->family->Add(*labels));
  return true;
}

Registry::Registry() : state_(std::make_shared<internal::RegistryState>()) {}

Result<GaugeVec> Registry::NewGaugeVec(const std::string& name, const std::string& help,
                                       std::vector<std::string> label_names) {
  if (Error err = CheckNames(name, label_names)) return err;
  // Held from the duplicate test to the insertion; otherwise two threads could both find the name
  // free.
  std::lock_guard lock(state_->mu);
  if (state_->names.count(name) != 0) return DuplicateError(name);
  auto family = std::make_shared<internal::GaugeFamilyState>();
  try {
    family->family = &prometheus::BuildGauge().Name(name).Help(help).Register(*state_->registry);
  } catch (const std::exception& e) {
    return Error::New(std::string("metrics: ") + e.what());
  }
  // Lets handles outlive the Registry object they came from.
  family->owner = state_->registry;
  family->label_names = std::move(label_names);
  // Recorded only after Register has succeeded, so a failed attempt does not use up the name.
  state_->names.insert(name);
  return GaugeVec(std::move(family));
}

Result<Gauge> Registry::NewGauge(const std::string& name, const std::string& help) {
  auto vec = NewGaugeVec(name, help, {});
  if (!vec.ok()) return vec.error();
  // A plain gauge is the single series of a vector without labels, hence the empty label set.
  Gauge gauge(vec->family_, {});
  gauge.Set(0);  // a plain gauge is exported from the start, as 0
  return gauge;
}

Error Registry::NewGaugeFunc(const std::string& name, const std::string& help, std::function<double()> value) {
  if (Error err = CheckNames(name, {})) return err;
  if (!value) return Error::New("metrics: gauge function without a function");
  std::lock_guard lock(state_->mu);
  if (state_->names.count(name) != 0) return DuplicateError(name);
  state_->names.insert(name);
  state_->funcs.push_back(std::make_shared<internal::GaugeFuncCollectable>(name, help, std::move(value)));
  return Error();
}

// Failures do not stop the collection: a gauge function that throws loses only its own family, and
// `out` still receives the rest alongside the joined error.
Error Registry::Gather(std::vector<MetricFamily>* out) const {
  std::vector<std::shared_ptr<internal::GaugeFuncCollectable>> funcs;
  {
    std::lock_guard lock(state_->mu);
    // Copying the shared pointers keeps the functions alive after the lock is released, even if
    // the list grows meanwhile.
    funcs = state_->funcs;
  }
  std::vector<Error> errors;
  std::vector<prometheus::MetricFamily> collected;
  try {
    collected = state_->registry->Collect();
  } catch (const std::exception& e) {
    errors.push_back(Error::New(std::string("metrics: ") + e.what()));
  }
  // Gauge functions run outside the registry lock: they may take locks of
  // their own (the certificate expiry reads the application state).
  for (const auto& func : funcs) {
    try {
      for (auto& family : func->Collect()) collected.push_back(std::move(family));
    } catch (const std::exception& e) {
      errors.push_back(Error::New(std::string("metrics: ") + e.what()));
    }
  }
  out->clear();
  for (const auto& family : collected) out->push_back(FromPrometheus(family));
  // Library families and gauge functions were collected one after the other; sorting by name
  // merges them into one stable order.
  std::sort(out->begin(), out->end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return Error::Join(errors);
}

// Appends to `out`, and only once serialization has finished, so a family that throws there leaves
// no partial text.
Error WriteText(const MetricFamily& family, std::string* out) {
  try {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, {ToPrometheus(family)});
    *out += text.str();
  } catch (const std::exception& e) {
    return Error::New(std::string("metrics format: ") + e.what());
  }
  return Error();
}

// A family that cannot be written is skipped and its error kept, while the others still reach
// `out`. Text already in `out` stays in front.
Error ExpositionText(const Registry& registry, std::string* out) {
  std::vector<MetricFamily> families;
  std::vector<Error> errors;
  if (Error err = registry.Gather(&families)) errors.push_back(err);
  for (const auto& family : families) {
    if (Error err = WriteText(family, out)) errors.push_back(err);
  }
  return Error::Join(errors);
}

}  // namespace quorvel::metrics

namespace quorvel::metrics::internal {

std::vector<prometheus::MetricFamily> PrometheusFamilies(const Registry& registry) {
  std::vector<MetricFamily> families;
  (void)registry.Gather(&families);  // what could be gathered
  std::vector<prometheus::MetricFamily> out;
  out.reserve(families.size());
  for (const MetricFamily& family : families) out.push_back(ToPrometheus(family));
  return out;
}

}  // namespace quorvel::metrics::internal
