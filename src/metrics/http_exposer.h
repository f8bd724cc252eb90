// HttpExposer serves metrics registries over HTTP in the text exposition
// format (GET /metrics), for a local scraper. It wraps prometheus-cpp's pull
// exposer, which runs its own listener threads.
//
// Created and destroyed by one owner; the destructor stops the listener and
// joins its threads. Scrapes run on the listener's threads: the registries
// and the refresh function must be safe to use from any thread and must
// outlive the exposer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "metrics/registry.h"

namespace quorvel::metrics {

class HttpExposer {
 public:
  // Listens on `address` ("127.0.0.1:9464", "[::1]:9464"; port 0 takes a
  // free one). `refresh` (optional) runs before each scrape gathers.
  static Result<std::unique_ptr<HttpExposer>> Start(const std::string& address, std::vector<Registry> registries,
                                                    std::function<void()> refresh = nullptr);
  ~HttpExposer();
  HttpExposer(const HttpExposer&) = delete;
  HttpExposer& operator=(const HttpExposer&) = delete;

  // The port it listens on.
  int port() const { return port_; }

 private:
  struct Impl;
  explicit HttpExposer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quorvel::metrics
