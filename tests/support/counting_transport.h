// CountingTransport passes every request and flush on to the transport it
// wraps and counts them, so a test sees how often a client layer (the pool
// flusher, a retry) reached the real transport. Safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>

#include "api/http_types.h"

namespace quorvel::testing {

class CountingTransport : public api::HttpTransport {
 public:
  explicit CountingTransport(std::shared_ptr<api::HttpTransport> inner) : inner_(std::move(inner)) {}
  Result<api::HttpResponse> RoundTrip(const Context& ctx, const api::HttpRequest& request) override {
    calls++;
    return inner_->RoundTrip(ctx, request);
  }
  void CloseIdleConnections() override {
    flushes++;
    inner_->CloseIdleConnections();
  }

  std::atomic<int> calls{0};
  std::atomic<int> flushes{0};

 private:
  std::shared_ptr<api::HttpTransport> inner_;
};

}  // namespace quorvel::testing
