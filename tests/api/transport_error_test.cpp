// The transport's error vocabulary against real failures on loopback: TLS
// handshakes with the fake service presenting the test PKI's bad
// certificates, with a TLS server that refuses ours, a plain-HTTP peer and a
// refused connection.
// Each error comes from the libcurl transport itself, so a change to a text
// it makes shows here as a classifier that no longer recognises it.
#include "api/transport_error.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "api/http_client.h"
#include "api_test_util.h"
#include "support/minted_certificate.h"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;

// The certificate the agent presents.
enum class Ours {
  kValid,
  kUntrustedRoot,
  kExpired,
};
// Where the request goes.
enum class Peer {
  kService,
  kVerifyingServer,
  kPlainHttp,
  kClosedPort,
};

// A loopback port with a socket bound but not listening: connections to it
// are refused for as long as the socket stays open.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One TLS connection on a loopback port, served as a TLS stack serves it:
// the server's certificate from the test PKI, a client certificate
// required and verified against the test root, and a refused one answered
// with the matching alert (the fake service's Node front end drops the
// connection instead, and the alert is lost). The alert is followed by an
// orderly close, so it reaches the client before any reset. Waits at most
// ten seconds for the connection; the destructor joins. `max_version`
// (0: the library's newest) caps the TLS version it speaks.
class VerifyingServer {
 public:
  explicit VerifyingServer(const std::string& pki, int max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_set_max_proto_version(ctx_, max_version) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, (pki + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (pki + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, (pki + "/ca.pem").c_str(), nullptr) != 1) {
      return;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { ServeOne(); });
  }
  ~VerifyingServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(ctx_);
  }
  VerifyingServer(const VerifyingServer&) = delete;
  VerifyingServer& operator=(const VerifyingServer&) = delete;
  int port() const { return port_; }

 private:
  void ServeOne() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char request[4096];
      (void)SSL_read(ssl, request, sizeof request);
      const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)SSL_write(ssl, answer, sizeof answer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Half-close and read what the client still sends: closing with unread
    // data would reset the connection and discard the alert on its way.
    shutdown(fd, SHUT_WR);
    char rest[4096];
    for (int i = 0; i < 64 && read(fd, rest, sizeof rest) > 0; i++) {
    }
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TlsCertificate FromPem(const std::string& cert_pem, const std::string& key_pem) {
  TlsCertificate out;
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  if (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.leaf.reset(x, X509_free);
  BIO_free(b);
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr)) out.key.reset(k, EVP_PKEY_free);
  BIO_free(b);
  return out;
}

class TransportErrorTest : public testing::FakeServiceTest {};

TEST_F(TransportErrorTest, RealFailuresAreClassifiedByTheirKind) {
  struct Case {
    const char* name;
    const char* server_certificate;  // what the service presents
    Ours ours;
    Peer peer;
    const char* made;  // the part of the error text the transport made
    bool tls;
    bool connection;
    bool expired;
  };
  const Case cases[] = {
      {"server certificate for another name", "server-wrongname", Ours::kValid, Peer::kService, "x509: ", true, false,
       false},
      {"server certificate expired", "server-expired", Ours::kValid, Peer::kService, "x509: ", true, false, true},
      {"server certificate from an unknown root", "server-otherroot", Ours::kValid, Peer::kService, "x509: ", true,
       false, false},
      {"our certificate expired", "server", Ours::kExpired, Peer::kVerifyingServer, "tls: ", true, false, true},
      {"our certificate from an unknown root", "server", Ours::kUntrustedRoot, Peer::kVerifyingServer, "tls: ", true,
       false, false},
      {"a peer that does not speak TLS", "server", Ours::kValid, Peer::kPlainHttp, "tls: ", true, false, false},
      {"connection refused", "server", Ours::kValid, Peer::kClosedPort, "dial tcp 127.0.0.1:", false, true, false},
  };
  const auto now = std::chrono::system_clock::now();
  std::string expired_pem, expired_key;
  ASSERT_TRUE(testing::MintClientCertificate(testing::TestPkiDir(), now - 48h, now - 24h, &expired_pem,
                                             &expired_key));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->Control("POST", "/control/tls", {{"rpc", c.server_certificate}}))
        << service_->last_error();
    switch (c.ours) {
      case Ours::kValid: auth_->SetCertificate(Cert("client")); break;
      case Ours::kUntrustedRoot: auth_->SetCertificate(Cert("other-client")); break;
      case Ours::kExpired: auth_->SetCertificate(FromPem(expired_pem, expired_key)); break;
    }
    ClosedPort closed;
    std::optional<VerifyingServer> verifying;
    if (c.peer == Peer::kVerifyingServer) verifying.emplace(testing::TestPkiDir());
    HttpRequest request;
    request.method = "POST";
    switch (c.peer) {
      case Peer::kService: request.url = service_->RpcURL() + "/monitor.v2.MonitorService/GetConfig"; break;
      case Peer::kVerifyingServer: request.url = "https://localhost:" + std::to_string(verifying->port()) + "/"; break;
      case Peer::kPlainHttp: request.url = "https://127.0.0.1:" + std::to_string(service_->control_port()) + "/"; break;
      case Peer::kClosedPort: request.url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/"; break;
    }
    // The bare transport: no flush, no retry, the error as it was made.
    auto transport = NewCurlTransport(Settings());
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    Result<HttpResponse> response = (*transport)->RoundTrip(Context::Background(), request);
    ASSERT_FALSE(response.ok()) << "status " << response->status;
    const Error& err = response.error();
    EXPECT_NE(err.message().find(c.made), std::string::npos) << err.message();
    EXPECT_EQ(isTLSError(err), c.tls) << err.message();
    EXPECT_EQ(isConnectionError(err), c.connection) << err.message();
    EXPECT_EQ(IsExpiredCertificateError(err), c.expired) << err.message();
  }
}

// A server that refuses our certificate says why in its alert: during the
// handshake with TLS 1.2, after it with TLS 1.3. Either way the error names
// the alert and reads as a refusal, whatever curl made of the broken
// connection.
TEST_F(TransportErrorTest, ARefusedClientCertificateIsNamedByTheServersAlertInBothTlsVersions) {
  const auto now = std::chrono::system_clock::now();
  std::string expired_pem, expired_key;
  ASSERT_TRUE(testing::MintClientCertificate(testing::TestPkiDir(), now - 48h, now - 24h, &expired_pem,
                                             &expired_key));
  const struct {
    const char* name;
    int version;
    Ours ours;
    const char* text;
    bool expired;
  } cases[] = {
      {"TLS 1.3, expired", TLS1_3_VERSION, Ours::kExpired,
       "tls: the server refused the client certificate: alert certificate expired", true},
      {"TLS 1.3, unknown root", TLS1_3_VERSION, Ours::kUntrustedRoot,
       "tls: the server refused the client certificate: alert unknown CA", false},
      {"TLS 1.2, expired", TLS1_2_VERSION, Ours::kExpired,
       "tls: the server refused the client certificate: alert certificate expired", true},
      {"TLS 1.2, unknown root", TLS1_2_VERSION, Ours::kUntrustedRoot,
       "tls: the server refused the client certificate: alert unknown CA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_->SetCertificate(c.ours == Ours::kExpired ? FromPem(expired_pem, expired_key) : Cert("other-client"));
    VerifyingServer verifying(testing::TestPkiDir(), c.version);
    HttpRequest request;
    request.method = "POST";
    request.url = "https://localhost:" + std::to_string(verifying.port()) + "/";
    auto transport = NewCurlTransport(Settings());
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    Result<HttpResponse> response = (*transport)->RoundTrip(Context::Background(), request);
    ASSERT_FALSE(response.ok()) << "status " << response->status;
    EXPECT_TRUE(response.error().message().ends_with(std::string(": ") + c.text)) << response.error().message();
    EXPECT_TRUE(isTLSError(response.error())) << response.error().message();
    EXPECT_EQ(IsExpiredCertificateError(response.error()), c.expired) << response.error().message();
  }
}

TEST(TransportErrorClassifiersTest, NoErrorIsNoKind) {
  EXPECT_FALSE(isTLSError(Error()));
  EXPECT_FALSE(isConnectionError(Error()));
  EXPECT_FALSE(IsExpiredCertificateError(Error()));
}

}  // namespace
}  // namespace quorvel::api
