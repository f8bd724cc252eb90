/*
 * Drives PoolFlusherTransport, which wraps another transport, and checks when it flushes the
 * connection pool and when it sends a request again. Certificate-related statuses flush but are
 * handed back as they came, while TLS and connection errors flush and lead to one resend. Most
 * round trips run against a scripted inner transport that plays back prepared answers and counts
 * requests and flushes; one goes through the real curl transport to a refused port. The last test
 * calls the two error classifiers directly, since their verdict on an error decides whether there
 * is a flush and a resend.
 */
#include "api/pool_flusher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "api/http_client.h"
#include "support/capture_handler.h"
#include "support/scripted_transport.h"

namespace quorvel::api {
namespace {

using testing::Fails;
using testing::ScriptedAnswer;
using testing::ScriptedTransport;

ScriptedAnswer Status(int code) { return testing::Reply(code, "body " + std::to_string(code)); }

// Answers are played in order, and several cases script one more than they should use. With 401
// then 200, a wrong resend would take the 200 and show as two calls and status 200 instead of one
// call and 401.
struct FlushCase {
  const char* name;
  std::vector<ScriptedAnswer> answers;
  // Counts requests that reach the inner transport, so a resend makes it 2.
  int want_calls;
  int want_flushes;
  int want_status;  // 0: error expected
};

TEST(PoolFlusherTest, TriggersAndRetries) {
  Error refused = Error::Network("dial tcp 127.0.0.1:1",
                                 Error::Wrap("connect", Error::Typed(ErrorKind::kNetwork, ECONNREFUSED, "connection refused")));
  Error x509 = Error::Wrap("Post \"https://x\"", Error::Wrap("unavailable", Error::New("x509: certificate signed by unknown authority")));
  // The text says nothing of a reset, so only the errno can classify this one.
  Error reset = Error::Typed(ErrorKind::kNetwork, ECONNRESET, "read: something");
  Error pipe = Error::Wrap("Post \"https://x\"", Error::Network("read", Error::Typed(ErrorKind::kNetwork, EPIPE, "broken pipe")));
  Error tls = Error::New("tls: OpenSSL SSL_connect: SSL_ERROR_SYSCALL");
  // Matches neither classifier: the error must come back after one call, with the scripted 200
  // untouched.
  Error other = Error::New("lookup nowhere: no such host");
  const FlushCase cases[] = {
      {"200 passes", {Status(200)}, 1, 0, 200},
      {"401 flushes, no retry", {Status(401), Status(200)}, 1, 1, 401},
      {"403 flushes, no retry", {Status(403), Status(200)}, 1, 1, 403},
      {"495 flushes", {Status(495)}, 1, 1, 495},
      {"496 flushes", {Status(496)}, 1, 1, 496},
      {"497 flushes", {Status(497)}, 1, 1, 497},
      {"500 neither", {Status(500), Status(200)}, 1, 0, 500},
      {"404 neither", {Status(404)}, 1, 0, 404},
      {"refused retried once", {Fails(refused), Status(200)}, 2, 1, 200},
      {"refused twice returns the second error", {Fails(refused), Fails(refused), Status(200)}, 2, 1, 0},
      {"wrapped x509 is a TLS error", {Fails(x509), Status(204)}, 2, 1, 204},
      {"reset by errno", {Fails(reset), Status(200)}, 2, 1, 200},
      {"broken pipe", {Fails(pipe), Status(200)}, 2, 1, 200},
      {"tls prefix", {Fails(tls), Status(200)}, 2, 1, 200},
      {"other errors pass", {Fails(other), Status(200)}, 1, 0, 0},
      {"retry answering 403 is returned as is", {Fails(refused), Status(403)}, 2, 1, 403},
  };
  // Each case gets its own transport and flusher, so the counts start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedTransport>();
    inner->Script(c.answers);
    PoolFlusherTransport flusher(inner);
    HttpRequest req;
    req.method = "POST";
    req.url = "https://api.example/x";
    // Large enough that a resend with a truncated or already consumed body would fail the
    // comparison below.
    req.body = std::string(100000, 'b');
    Result<HttpResponse> r = flusher.RoundTrip(Context::Background(), req);
    EXPECT_EQ(static_cast<int>(inner->RequestCount()), c.want_calls);
    EXPECT_EQ(inner->Flushes(), c.want_flushes);
    if (c.want_status == 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, c.want_status);
    }
    for (const auto& sent : inner->Requests()) EXPECT_EQ(sent.body, req.body);  // whole body every time
  }
}

TEST(PoolFlusherTest, LogsUnderItsGroup) {
  auto handler = std::make_shared<testing::CaptureHandler>();
  auto inner = std::make_shared<ScriptedTransport>();
  // Three answers serve two round trips: the first takes the reset and, on its resend, the 200;
  // the second takes the 403. That gives two flush records but only one retry record.
  inner->Script({Fails(Error::New("read: connection reset by peer")), Status(200), Status(403)});
  PoolFlusherTransport flusher(inner, log::Logger(handler));
  HttpRequest req;
  req.url = "https://api.example/a";
  ASSERT_TRUE(flusher.RoundTrip(Context::Background(), req).ok());
  ASSERT_TRUE(flusher.RoundTrip(Context::Background(), req).ok());

  auto flushes = handler->With("detected certificate/connection error, flushing connection pool");
  ASSERT_EQ(flushes.size(), 2u);
  for (const auto& r : flushes) {
    EXPECT_EQ(r.group, "pool-flusher");
    EXPECT_EQ(r.level, log::Level::kInfo);
    ASSERT_NE(r.Find("url"), nullptr);
    EXPECT_EQ(r.Find("url")->str(), "https://api.example/a");
  }
  // A flush record carries both fields whatever set it off: status is 0 after an error, and error
  // is null after a status.
  EXPECT_EQ(flushes[0].Find("error")->str(), "read: connection reset by peer");
  EXPECT_EQ(flushes[0].Find("status")->int_value(), 0);
  EXPECT_EQ(flushes[1].Find("error")->kind(), log::Value::Kind::kNull);
  EXPECT_EQ(flushes[1].Find("status")->int_value(), 403);
  auto retries = handler->With("retrying request after pool flush");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].level, log::Level::kInfo);  // every resend shows in the log
  EXPECT_EQ(retries[0].group, "pool-flusher");
}

// A port on loopback with nothing listening: bind without listen.
int ClosedPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads back which
  // it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(PoolFlusherTest, ConnectionRefusedIsSentExactlyTwice) {
  int fd = -1;
  int port = ClosedPort(&fd);
  auto curl = NewCurlTransport(HttpClientSettings{});
  ASSERT_TRUE(curl.ok());
  // Counts what the flusher hands on while curl still makes the real connection attempts.
  auto counting = ScriptedTransport::Forwarding(*curl);
  PoolFlusherTransport flusher(counting);
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  req.body = "payload";
  Result<HttpResponse> r = flusher.RoundTrip(Context::Background(), req);
  // Closed only after the round trip, because the bound socket keeps the port from being taken by
  // a listener between the two attempts.
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(counting->RequestCount(), 2u);
  EXPECT_EQ(counting->Flushes(), 1);
  EXPECT_TRUE(isConnectionError(r.error()));
  EXPECT_TRUE(HasErrno(r.error(), ECONNREFUSED));
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.error().message().rfind("Post \"http://127.0.0.1:", 0), 0u) << r.error().message();
}

TEST(PoolFlusherTest, ErrorClassification) {
  EXPECT_FALSE(isTLSError(Error()));
  EXPECT_FALSE(isConnectionError(Error()));
  EXPECT_TRUE(isTLSError(Error::Wrap("a", Error::Wrap("b", Error::New("x509: expired")))));
  EXPECT_TRUE(isTLSError(Error::New("remote error: tls: bad certificate")));
  EXPECT_TRUE(isTLSError(Error::New("certificate required")));
  EXPECT_FALSE(isTLSError(Error::New("connection refused")));
  EXPECT_TRUE(isConnectionError(Error::New("dial: connection reset by peer")));
  EXPECT_TRUE(isConnectionError(Error::Wrap("x", Error::Typed(ErrorKind::kNetwork, ECONNRESET, "boom"))));
  // Being a network error is not enough: a timeout carries an errno that does not count as a dead
  // connection.
  EXPECT_FALSE(isConnectionError(Error::Typed(ErrorKind::kNetwork, ETIMEDOUT, "timeout")));
  // A peer's reset can also surface as a broken pipe on the next write.
  EXPECT_TRUE(isConnectionError(Error::Network("read", Error::Typed(ErrorKind::kNetwork, EPIPE, "broken pipe"))));
  EXPECT_TRUE(isConnectionError(Error::Wrap("x", Error::Typed(ErrorKind::kNetwork, EPIPE, "write failed"))));
  EXPECT_TRUE(isConnectionError(Error::New("Post \"https://x\": write: broken pipe")));
  EXPECT_TRUE(isConnectionError(Error::Typed(ErrorKind::kNetwork, ECONNABORTED, "software caused connection abort")));
  // The transport's dead connections, whatever their text.
  EXPECT_TRUE(isConnectionError(Error::Wrap("Post \"https://x\"", ErrConnectionDied())));
  EXPECT_TRUE(isConnectionError(
      Error::Typed(ErrorKind::kNetwork, 0, "Failure when receiving data from the peer", ErrConnectionDied())));
  // Same kind and errno 0 as the case above, but without ErrConnectionDied as its cause.
  EXPECT_FALSE(isConnectionError(Error::Typed(ErrorKind::kNetwork, 0, "EOF")));
}

}  // namespace
}  // namespace quorvel::api
