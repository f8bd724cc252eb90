// The OTLP exporters of spans and log records. One export is one request:
// over HTTP a POST of the protobuf request (gzip-compressed when configured)
// to /v1/traces or /v1/logs; over gRPC the unary Export call spoken over
// HTTP/2 by the agent's HTTP layer (a length-prefixed message, the outcome
// in the grpc-status and grpc-message trailers). TLS, the client
// certificate (asked at every handshake, so a renewed one is presented on
// the next connection) and time-outs come from OtlpClientConfig.
//
// A failure the collector calls temporary is sent again after a wait
// (export_retry.h); a failed export is then an error value for the batch
// processor. The exporter warns once when exports start failing and once
// when they work again. Safe for a concurrent Export and Shutdown.
#pragma once

#include <memory>
#include <optional>

#include "api/http_client.h"
#include "telemetry/export_retry.h"
#include "telemetry/exporter.h"
#include "telemetry/otlp_config.h"

namespace quorvel::telemetry {

// The outcome of one send: the serialised response body, or the error with
// what the collector said about trying again.
struct SendResult {
  SendResult(Result<std::string> result) : body(std::move(result)) {}  // NOLINT: implicit by design

  Result<std::string> body;
  // The collector called the failure temporary (export_retry.h).
  bool retryable = false;
  // The collector's Retry-After, when it gave one.
  std::optional<Clock::Duration> retry_after;
};

// Sends one serialised OTLP request. The seam for tests of the exporters.
class OtlpSender {
 public:
  virtual ~OtlpSender() = default;
  virtual SendResult Send(const Context& ctx, const std::string& request) = 0;
  virtual void CloseIdleConnections() = 0;
};

// The sender for `config` over the agent's HTTP layer (`transport` null:
// a new curl transport from the config).
Result<std::shared_ptr<OtlpSender>> NewOtlpSender(const OtlpClientConfig& config,
                                                  std::shared_ptr<api::HttpTransport> transport = nullptr);

std::shared_ptr<SpanExporter> NewOtlpSpanExporter(std::shared_ptr<OtlpSender> sender, Resource resource,
                                                  ExportRetry retry = {});
std::shared_ptr<LogExporter> NewOtlpLogExporter(std::shared_ptr<OtlpSender> sender, Resource resource,
                                                ExportRetry retry = {});

// gzip (RFC 1952) of `data`.
Result<std::string> Gzip(std::string_view data);

}  // namespace quorvel::telemetry
