// HttpGet fetches one page over plain HTTP/1.0 from a loopback port, for
// tests that read what a local endpoint serves (the metrics endpoint).
// Blocking, bounded by a receive time-out; one test thread uses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace quorvel::testing {

// The body of `path` at 127.0.0.1:`port` when the answer is "200 OK";
// nullopt otherwise.
inline std::optional<std::string> HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos || response.find(" 200 ") > response.find("\r\n")) return std::nullopt;
  return response.substr(body + 4);
}

// The value of the sample `series` (a name with its labels, exactly as the
// text format writes it: `monitor_mqtt_connected`,
// `x_total{outcome="answered"}`) in exposition `text`; nullopt when absent.
inline std::optional<double> SampleValue(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const std::string padded = "\n" + text;
  const size_t at = padded.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(padded.substr(at + key.size()));
}

}  // namespace quorvel::testing
