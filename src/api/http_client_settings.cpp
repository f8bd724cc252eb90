// The HttpClientSettings of the agent's three HTTP peers: the monitor API,
// the monitor configuration fetch and the registration.

#include <chrono>

#include "api/http_client.h"

namespace quorvel::api {

HttpClientSettings MonitorAPISettings(CertPool roots, std::shared_ptr<AuthProvider> auth) {
  HttpClientSettings s;
  s.roots = std::move(roots);
  s.client_certificates = std::move(auth);
  s.log_server_certificates = true;
  s.http_versions = HttpVersions::kHttp11Only;
  s.max_idle_connections = 10;
  s.idle_connection_lifetime = std::chrono::seconds(120);
  s.connect_timeout = std::chrono::seconds(30);
  s.tcp_keepalive = std::chrono::seconds(30);
  s.tls_handshake_timeout = std::chrono::seconds(10);
  s.response_header_timeout = std::chrono::seconds(10);
  s.expect_continue_timeout = std::chrono::seconds(1);
  s.request_timeout = std::chrono::seconds(30);
  // A batch is one Server message (about 100 bytes) per server, each of
  // which gets its own socket; 4 MiB is tens of thousands of servers.
  s.max_response_body = 4u << 20;
  return s;
}

HttpClientSettings ConfigFetchSettings() {
  HttpClientSettings s;
  s.http_versions = HttpVersions::kHttp11Only;
  s.connect_timeout = std::chrono::seconds(10);
  s.tcp_keepalive = std::chrono::seconds(30);
  s.tls_handshake_timeout = std::chrono::seconds(10);
  s.response_header_timeout = std::chrono::seconds(10);
  s.expect_continue_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(30);
  // Names, two addresses and a certificate chain with its key: a few KiB.
  s.max_response_body = 1u << 20;
  return s;
}

HttpClientSettings RegistrationSettings() {
  HttpClientSettings s;
  s.http_versions = HttpVersions::kHttp2Offered;
  s.max_idle_connections = 20;
  s.idle_connection_lifetime = std::chrono::seconds(120);
  s.connect_timeout = std::chrono::seconds(30);
  s.tcp_keepalive = std::chrono::seconds(30);
  s.tls_handshake_timeout = std::chrono::seconds(10);
  s.response_header_timeout = std::chrono::seconds(40);
  s.expect_continue_timeout = std::chrono::seconds(1);
  s.request_timeout = std::chrono::seconds(60);
  // Three short strings, or an error page.
  s.max_response_body = 64u << 10;
  return s;
}

}  // namespace quorvel::api
