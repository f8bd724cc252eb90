// A request leaves the agent once per attempt of our own code: libcurl never
// sends it again by itself when a reused connection dies before the answer,
// and the pool flusher's one retry is logged. The server here reads each
// request completely (it has processed it) and then resets the connection,
// the case in which a silent resend would hand the service a duplicate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/pool_flusher.h"
#include "support/capture_handler.h"

namespace quorvel::api {
namespace {

// An HTTP/1.1 server on loopback. For each complete request it asks
// `answer` (the path and the number of its arrivals so far, from 1): true
// answers 200 and keeps the connection, false resets the connection (RST)
// without a byte of answer. Serves any number of connections at once.
class ProcessThenResetServer {
 public:
  using Answer = std::function<bool(const std::string& path, int arrival)>;

  explicit ProcessThenResetServer(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ProcessThenResetServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, buffer] : connections_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Arrivals(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = arrivals_.find(path);
    return it == arrivals_.end() ? 0 : it->second;
  }

 private:
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const auto& [fd, buffer] : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections_[fd];
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(fd);
          connections_.erase(fd);
          continue;
        }
        connections_[fd].append(chunk, static_cast<size_t>(n));
        HandleRequests(fd);
      }
    }
  }

  // Takes every complete request off the connection's buffer.
  void HandleRequests(int fd) {
    std::string& buffer = connections_[fd];
    for (;;) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t length = 0;
      const size_t cl = buffer.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
      if (buffer.size() < end + 4 + length) return;
      const size_t sp = buffer.find(' ');
      const std::string path = buffer.substr(sp + 1, buffer.find(' ', sp + 1) - sp - 1);
      buffer.erase(0, end + 4 + length);
      int arrival = 0;
      {
        std::lock_guard l(mu_);
        arrival = ++arrivals_[path];
      }
      if (answer_(path, arrival)) {
        static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        [[maybe_unused]] ssize_t w = ::write(fd, kOk.data(), kOk.size());
        continue;
      }
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      connections_.erase(fd);
      return;
    }
  }

  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, std::string> connections_;  // server thread only
  mutable std::mutex mu_;
  std::map<std::string, int> arrivals_;
};

HttpClientSettings ShortSettings() {
  HttpClientSettings s;
  s.request_timeout = std::chrono::seconds(5);
  s.response_header_timeout = std::chrono::seconds(5);
  return s;
}

HttpRequest Request(const std::string& method, const std::string& url) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  if (method == "POST") req.body = std::string(2000, 'r');  // a batch of results
  return req;
}

// The first request leaves a pooled connection behind; the second goes out
// on it, and the server processes it and resets the connection.
TEST(ResendTest, TheTransportNeverSendsARequestAgainByItself) {
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    ProcessThenResetServer server([](const std::string& path, int) { return path == "/first"; });
    auto transport = NewCurlTransport(ShortSettings());
    ASSERT_TRUE(transport.ok());
    auto first = (*transport)->RoundTrip(Context::Background(), Request(method, server.Url("/first")));
    ASSERT_TRUE(first.ok()) << first.error().message();

    auto second = (*transport)->RoundTrip(Context::Background(), Request(method, server.Url("/second")));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(server.Arrivals("/second"), 1);
    // Reported as a dead connection, so that the caller's own retry applies.
    EXPECT_TRUE(isConnectionError(second.error())) << second.error().message();
    const std::string op = (method == "GET" ? "Get" : "Post") + std::string(" \"") + server.Url("/second") + "\": ";
    EXPECT_EQ(second.error().message().rfind(op, 0), 0u) << second.error().message();
  }
}

struct ResendCase {
  const char* name;
  int resets;  // how many arrivals of the request are reset
  bool want_ok;
};

// Through the pool flusher a request leaves at most twice, and its second
// departure is in the log.
TEST(ResendTest, TheFlushersOneRetryIsTheOnlyResendAndIsLogged) {
  const ResendCase cases[] = {
      {"reset once, the retry is answered", 1, true},
      {"reset every time", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessThenResetServer server(
        [&](const std::string& path, int arrival) { return path != "/submit" || arrival > c.resets; });
    auto curl = NewCurlTransport(ShortSettings());
    ASSERT_TRUE(curl.ok());
    auto handler = std::make_shared<testing::CaptureHandler>();
    PoolFlusherTransport flusher(*curl, log::Logger(handler));
    ASSERT_TRUE(flusher.RoundTrip(Context::Background(), Request("POST", server.Url("/config"))).ok());

    auto r = flusher.RoundTrip(Context::Background(), Request("POST", server.Url("/submit")));
    EXPECT_EQ(r.ok(), c.want_ok) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(server.Arrivals("/submit"), 2);
    auto flushes = handler->With("detected certificate/connection error, flushing connection pool");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].level, log::Level::kInfo);
    auto retries = handler->With("retrying request after pool flush");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].level, log::Level::kInfo);
    ASSERT_NE(retries[0].Find("url"), nullptr);
    EXPECT_EQ(retries[0].Find("url")->str(), server.Url("/submit"));
  }
}

}  // namespace
}  // namespace quorvel::api
