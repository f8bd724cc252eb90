// The OTLP exporters of spans and log records. One export is one request:
// over HTTP a POST of the protobuf request (gzip-compressed when configured)
// to /v1/traces or /v1/logs; over gRPC the unary Export call spoken over
// HTTP/2 by the agent's HTTP layer (a length-prefixed message, the outcome
// in the grpc-status and grpc-message trailers). TLS, the client
// certificate (asked at every handshake, so a renewed one is presented on
// the next connection) and time-outs come from OtlpClientConfig.
//
// A failed export is an error value for the batch processor; the exporter
// warns once when exports start failing and once when they work again.
// Safe for a concurrent Export and Shutdown.
#pragma once

#include <memory>

#include "api/http_client.h"
#include "telemetry/exporter.h"
#include "telemetry/otlp_config.h"

namespace quorvel::telemetry {

// Sends one serialised OTLP request and returns the serialised response
// body. The seam for tests of the exporters.
class OtlpSender {
 public:
  virtual ~OtlpSender() = default;
  virtual Result<std::string> Send(const Context& ctx, const std::string& request) = 0;
  virtual void CloseIdleConnections() = 0;
};

// The sender for `config` over the agent's HTTP layer (`transport` null:
// a new curl transport from the config).
Result<std::shared_ptr<OtlpSender>> NewOtlpSender(const OtlpClientConfig& config,
                                                  std::shared_ptr<api::HttpTransport> transport = nullptr);

std::shared_ptr<SpanExporter> NewOtlpSpanExporter(std::shared_ptr<OtlpSender> sender, Resource resource);
std::shared_ptr<LogExporter> NewOtlpLogExporter(std::shared_ptr<OtlpSender> sender, Resource resource);

// gzip (RFC 1952) of `data`.
Result<std::string> Gzip(std::string_view data);

}  // namespace quorvel::telemetry
