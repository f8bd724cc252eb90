// HttpClient is the agent's HTTP/1.1 and HTTP/2 client over TLS (libcurl with
// OpenSSL). One type serves every HTTP peer; what differs between them is a
// HttpClientSettings value: trust (an in-memory root pool or the system's
// trust store), an optional client certificate asked from an AuthProvider at
// every TLS handshake, logging of the server's certificates, the HTTP
// versions offered, the idle-connection pool and the time-outs. The three
// settings values of the agent are built by MonitorAPISettings,
// ConfigFetchSettings and RegistrationSettings.
//
// Per request, the Context decides cancellation (the transfer is aborted at
// once), the IP version of new connections (ip_version.h) and an optional
// connection hook (http_types.h). Proxies from the environment are ignored.
// A request is sent at most once per Do: when its connection dies before the
// answer it fails with ErrConnectionDied, and only the caller may send it
// again (the monitor API's PoolFlusherTransport does, once).
//
// An HttpClient is a cheap handle on a shared transport; safe for concurrent
// use by any number of threads (each request runs on its caller's thread
// with a connection cache checked out of a pool for its duration).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api/auth_provider.h"
#include "api/cert_pool.h"
#include "api/http_types.h"
#include "core/error.h"

namespace quorvel::api {

enum class HttpVersions {
  kHttp11Only,   // ALPN offers http/1.1 only
  kHttp2Offered, // ALPN offers h2 and http/1.1
  // HTTP/2 only (prior knowledge on plain connections, h2 alone in ALPN),
  // for gRPC peers. HTTP/2 trailers arrive among the response headers.
  kHttp2Only,
};

struct HttpClientSettings {
  // Trusted roots; std::nullopt trusts the system's store.
  std::optional<CertPool> roots;
  // Asked for the client certificate at each handshake that requests one;
  // null presents none. With a provider the TLS session cache is off, so a
  // renewed certificate is presented on the next new connection.
  std::shared_ptr<AuthProvider> client_certificates;
  // Debug record "server certificate verification" for each certificate
  // the server presents, once the chain has verified. Never rejects.
  bool log_server_certificates = false;
  HttpVersions http_versions = HttpVersions::kHttp11Only;

  // Idle connections kept, all hosts together; 0 keeps none.
  size_t max_idle_connections = 10;
  std::chrono::milliseconds idle_connection_lifetime{std::chrono::seconds(120)};

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tcp_keepalive{std::chrono::seconds(30)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // From the moment the request has been sent until the response headers.
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  // The whole request, reading the body included.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};

  // Larger response bodies fail the request (ErrResponseTooLarge). Every
  // answer of the service is small; the cap keeps a broken or hostile peer
  // from filling memory (a parsed JSON body costs many times its size).
  // Each client below sets what its answers can really need.
  size_t max_response_body = 64u << 20;
};

// The monitor API: only `roots`, the client certificate of `auth`, server
// certificates logged, HTTP/1.1, 10 idle connections for 120 s, TLS
// handshake and response headers 10 s each, whole request 30 s, bodies up
// to 4 MiB.
HttpClientSettings MonitorAPISettings(CertPool roots, std::shared_ptr<AuthProvider> auth);
// The monitor configuration fetch: system trust store, no client
// certificate, HTTP/1.1, connect 10 s, keep-alive 30 s, TLS 10 s, headers
// 10 s, 100-continue 5 s, whole request 30 s, bodies up to 1 MiB.
HttpClientSettings ConfigFetchSettings();
// The registration: system trust store, no client certificate, HTTP/2
// offered, connect 30 s, keep-alive 30 s, 20 idle connections for 120 s, TLS
// 10 s, headers 40 s, 100-continue 1 s, whole request 60 s, bodies up to
// 64 KiB.
HttpClientSettings RegistrationSettings();

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(std::shared_ptr<HttpTransport> transport) : transport_(std::move(transport)) {}

  // Sends `request`; any HTTP status is a response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;
  void CloseIdleConnections() const;

  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  explicit operator bool() const { return transport_ != nullptr; }

 private:
  std::shared_ptr<HttpTransport> transport_;
};

// The libcurl transport configured by `settings`.
Result<std::shared_ptr<HttpTransport>> NewCurlTransport(HttpClientSettings settings);
// A client on NewCurlTransport(settings).
Result<HttpClient> NewHttpClient(HttpClientSettings settings);

}  // namespace quorvel::api
