// Where and how an OTLP exporter sends: the endpoint, headers, time-out,
// compression and TLS, read from the standard OTEL_EXPORTER_OTLP_* variables
// (the signal's own variable first, then the general one) and then
// overridden by the options the agent gives in code. The variables come
// from an OtelEnv, not from the process environment.
//
// Endpoints. HTTP: OTEL_EXPORTER_OTLP_<SIGNAL>_ENDPOINT is the full URL;
// OTEL_EXPORTER_OTLP_ENDPOINT is a base URL to which "/v1/traces" or
// "/v1/logs" is appended; the default is https://localhost:4318. gRPC: the
// host and port of either variable (an "http" scheme means a plain
// connection), default localhost:4317. An endpoint option replaces only the
// host (with its port, if it has one) and keeps scheme and path; an
// endpoint URL option replaces all of it.
//
// Plain values and pure functions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/auth_provider.h"
#include "api/cert_pool.h"
#include "api/http_types.h"
#include "core/error.h"
#include "telemetry/otel_env.h"

namespace quorvel::telemetry {

enum class Signal { kTraces, kLogs };
enum class OtlpProtocol { kHttpProtobuf, kGrpc };

inline constexpr char kInvalidProtocolText[] = "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']";

struct OtlpEndpoint {
  bool secure = true;
  std::string host;  // host[:port]
  std::string path;  // HTTP only: "/v1/traces" and the like
};

struct OtlpClientConfig {
  Signal signal = Signal::kTraces;
  OtlpProtocol protocol = OtlpProtocol::kHttpProtobuf;
  OtlpEndpoint endpoint;
  api::HttpHeaders headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  bool gzip = false;
  // Trusted roots; nullopt: the system's store.
  std::optional<api::CertPool> roots;
  // Asked at each TLS handshake; null presents no client certificate.
  std::shared_ptr<api::AuthProvider> client_certificate;

  // The URL requests go to: for gRPC, the Export method's path.
  std::string URL() const;
};

// The protocol named by the signal's protocol variable, else
// OTEL_EXPORTER_OTLP_PROTOCOL, else http/protobuf. "http/json" is sent as
// protobuf over HTTP as well (for both signals); any other value fails with
// kInvalidProtocolText.
Result<OtlpProtocol> ProtocolFromEnvironment(const OtelEnv& env, Signal signal);

Result<OtlpClientConfig> ConfigFromEnvironment(const OtelEnv& env, Signal signal, OtlpProtocol protocol);

// Applies the endpoint option (host, optionally with port).
void ApplyEndpointOption(OtlpClientConfig* config, const std::string& endpoint);
// Applies the endpoint URL option; fails for a URL that is not http(s).
Error ApplyEndpointURLOption(OtlpClientConfig* config, const std::string& url);

// "k1=v1,k2=v2" with percent-encoding, as in OTEL_EXPORTER_OTLP_HEADERS.
api::HttpHeaders ParseHeaders(std::string_view text);

// An AuthProvider that serves a client certificate and key read from PEM
// files once (OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE / _CLIENT_KEY).
Result<std::shared_ptr<api::AuthProvider>> FileCertificateProvider(const std::string& cert_path,
                                                                   const std::string& key_path);

}  // namespace quorvel::telemetry
