#include "metrics/http_exposer.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>

#include "metrics/prometheus_families.h"

namespace quorvel::metrics {

namespace {

class RegistriesCollectable : public prometheus::Collectable {
 public:
  RegistriesCollectable(std::vector<Registry> registries, std::function<void()> refresh)
      : registries_(std::move(registries)), refresh_(std::move(refresh)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    if (refresh_) refresh_();
    std::vector<prometheus::MetricFamily> out;
    for (const Registry& registry : registries_) {
      for (auto& family : internal::PrometheusFamilies(registry)) out.push_back(std::move(family));
    }
    return out;
  }

 private:
  std::vector<Registry> registries_;
  std::function<void()> refresh_;
};

}  // namespace

struct HttpExposer::Impl {
  std::shared_ptr<RegistriesCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

HttpExposer::HttpExposer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

HttpExposer::~HttpExposer() {
  // The listener stops before what it serves goes away.
  if (impl_) impl_->exposer.reset();
}

Result<std::unique_ptr<HttpExposer>> HttpExposer::Start(const std::string& address, std::vector<Registry> registries,
                                                        std::function<void()> refresh) {
  auto impl = std::make_unique<Impl>();
  impl->collectable = std::make_shared<RegistriesCollectable>(std::move(registries), std::move(refresh));
  try {
    // One listener thread: a scrape is small and rare.
    impl->exposer = std::make_unique<prometheus::Exposer>(address, 1);
    impl->exposer->RegisterCollectable(impl->collectable);
    const std::vector<int> ports = impl->exposer->GetListeningPorts();
    const int port = ports.empty() ? 0 : ports.front();
    return std::unique_ptr<HttpExposer>(new HttpExposer(std::move(impl), port));
  } catch (const std::exception& e) {
    return Error::New("metrics endpoint " + address + ": " + e.what());
  }
}

}  // namespace quorvel::metrics
