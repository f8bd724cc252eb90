#include "ntp/query.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ip_address.h"
#include "ntp/capture_buffer.h"
#include "ntp/packet.h"

namespace quorvel::ntp {
namespace {

using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t kNtpPort = 123;
// Larger than any NTP packet with extension fields that we would look at;
// the capture keeps what fits.
constexpr size_t kReceiveBufferSize = 2048;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The system's text in lower case ("connection refused"), as the rest of our
// error texts read.
Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error::New(text);
}

TimePoint WallNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   nanoseconds(ts.tv_nsec)));
}

TimePoint FromTimespec(const timespec& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   nanoseconds(ts.tv_nsec)));
}

struct ServerAddress {
  IPAddress ip;
  uint16_t port = kNtpPort;
};

Result<ServerAddress> ParseServerAddress(std::string_view text) {
  ServerAddress out;
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Error::New("invalid server address \"" + std::string(text) + "\"");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error::New("invalid server address \"" + std::string(text) + "\"");
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  Result<IPAddress> ip = IPAddress::Parse(host);
  if (!ip.ok()) return Error::Wrap("invalid server address \"" + std::string(text) + "\"", ip.error());
  out.ip = ip->Unmap();
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return Error::New("invalid port in \"" + std::string(text) + "\"");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return Error::New("invalid port in \"" + std::string(text) + "\"");
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

std::string HostPort(const IPAddress& ip, uint16_t port) {
  return ip.Is6() ? "[" + ip.String() + "]:" + std::to_string(port) : ip.String() + ":" + std::to_string(port);
}

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  auto addr = IPAddress::FromSockaddr(&ss, len);
  return addr ? HostPort(addr->first, addr->second) : "?";
}

// Software timestamps in both directions where the kernel offers them. TX
// timestamps arrive on the error queue holding only the time stamp
// (OPT_TSONLY), so no copy of our own packet has to be read back.
bool EnableTimestamping(int fd) {
  const int flags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                    SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) == 0) return true;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  return false;
}

// The software time stamp in a control message of either timestamping kind.
std::optional<TimePoint> TimestampFromControl(msghdr* msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) return FromTimespec(ts.ts[0]);
    } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return FromTimespec(ts);
    }
  }
  return std::nullopt;
}

// Reads one entry of the error queue. Returns the transmit time stamp if the
// entry is one; `*empty` tells whether there was an entry at all.
std::optional<TimePoint> ReadTransmitTimestamp(int fd, bool* empty) {
  char control[512];
  char data[64];
  iovec iov{data, sizeof(data)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  *empty = n < 0;
  if (n < 0) return std::nullopt;
  bool is_send_stamp = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      is_send_stamp = ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_info == SCM_TSTAMP_SND;
    }
  }
  if (!is_send_stamp) return std::nullopt;
  return TimestampFromControl(&msg);
}

}  // namespace

Result<Response> Query(const std::string& address, const QueryOptions& options) {
  const auto deadline = SteadyClock::now() + options.timeout;

  Result<ServerAddress> server = ParseServerAddress(address);
  if (!server.ok()) return server.error();
  const int family = server->ip.Is6() ? AF_INET6 : AF_INET;
  const std::string remote = HostPort(server->ip, server->port);

  Socket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.fd() < 0) return Error::Network("dial udp " + remote, ErrnoError(errno));

  if (!options.local_address.empty()) {
    Result<IPAddress> local = IPAddress::Parse(options.local_address);
    if (!local.ok()) return Error::Wrap("invalid local address", local.error());
    const IPAddress bind_ip = local->Unmap();
    // The unspecified address binds nothing in particular: leave the choice
    // to the system, as an unbound socket does.
    if (!bind_ip.IsUnspecified()) {
      if (bind_ip.Is6() != server->ip.Is6()) {
        return Error::Network("dial udp " + remote,
                              Error::New("local address " + bind_ip.String() + " is of the other address family"));
      }
      sockaddr_storage ss{};
      const unsigned len = bind_ip.ToSockaddr(0, &ss);
      if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return Error::Network("dial udp " + HostPort(bind_ip, 0) + "->" + remote, ErrnoError(errno));
      }
    }
  }

  const bool kernel_tx = EnableTimestamping(sock.fd());

  sockaddr_storage server_ss{};
  const unsigned server_len = server->ip.ToSockaddr(server->port, &server_ss);
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&server_ss), server_len) != 0) {
    return Error::Network("dial udp " + remote, ErrnoError(errno));
  }
  const std::string op_suffix = " udp " + LocalName(sock.fd()) + "->" + remote;

  // Random bits in place of our clock: the answer must echo them, which
  // matches it to this request, and they say nothing about our time.
  uint64_t nonce = 0;
  while (nonce == 0) {
    if (::getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) {
      return Error::New("ntp query: no random bytes for the request");
    }
  }
  const auto request = EncodeRequest(options.version, nonce);
  if (options.hooks != nullptr) options.hooks->ProcessQuery(request);

  const TimePoint user_t1 = WallNow();
  if (::send(sock.fd(), request.data(), request.size(), 0) < 0) {
    return Error::Network("write" + op_suffix, ErrnoError(errno));
  }

  std::optional<TimePoint> kernel_t1;
  // An answer that arrived but cannot be ours (too short, wrong origin) is
  // dropped and we keep listening: a stray or forged datagram must not spoil
  // the measurement while the real answer is on its way. If nothing better
  // comes before the deadline, its error is reported instead of a time-out.
  Error discarded;
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      if (discarded) return discarded;
      return Error::Network("read" + op_suffix, Error::New("i/o timeout"));
    }
    const auto left = std::chrono::duration_cast<nanoseconds>(deadline - now);
    timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd pfd{sock.fd(), POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::Network("read" + op_suffix, ErrnoError(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the loop

    if ((pfd.revents & POLLERR) != 0) {
      bool empty = false;
      if (auto t = ReadTransmitTimestamp(sock.fd(), &empty)) kernel_t1 = t;
      if (!empty) continue;
      // POLLERR without an error queue entry is a pending socket error (an
      // ICMP unreachable); the read below reports it.
    }

    std::array<char, 512> control{};
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(sock.fd(), &msg, MSG_DONTWAIT);
    const TimePoint user_t4 = WallNow();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Neither data nor a queued error: clear a stale socket error so
        // that poll does not keep waking us for it.
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) return Error::Network("read" + op_suffix, ErrnoError(so_error));
        continue;
      }
      return Error::Network("read" + op_suffix, ErrnoError(errno));
    }
    // A connected socket only delivers the server's datagrams; check anyway,
    // the cost is nil.
    auto sender = IPAddress::FromSockaddr(&from, msg.msg_namelen);
    if (!sender || sender->first.Unmap() != server->ip || sender->second != server->port) {
      discarded = Error::New("response from unexpected address");
      continue;
    }
    const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(n));
    Result<Header> header = DecodeHeader(datagram);
    if (!header.ok()) {
      discarded = header.error();
      continue;
    }
    if (options.hooks != nullptr) options.hooks->ProcessResponse(datagram);
    if (header->origin_time != nonce) {
      discarded = Error::New("server response didn't match request");
      continue;
    }

    const std::optional<TimePoint> kernel_t4 = TimestampFromControl(&msg);
    if (kernel_tx && !kernel_t1) {
      // The send stamp is queued while send() runs, long before any answer;
      // this picks it up if the poll above reported the answer first.
      bool empty = false;
      for (int i = 0; i < 4 && !kernel_t1; ++i) {
        kernel_t1 = ReadTransmitTimestamp(sock.fd(), &empty);
        if (empty) break;
      }
    }
    // A kernel stamp far from our own reading would be a kernel fault, not a
    // measurement; prefer the reading then.
    if (kernel_t1 && (*kernel_t1 < user_t1 - std::chrono::seconds(1) || *kernel_t1 > user_t4)) kernel_t1.reset();
    const TimePoint t1 = kernel_t1.value_or(user_t1);
    const TimePoint t4 = kernel_t4.value_or(user_t4);
    Result<Response> response = ParseResponse(*header, t1, t4);
    if (!response.ok()) return response.error();
    response->KernelTxTimestamp = kernel_t1.has_value();
    response->KernelRxTimestamp = kernel_t4.has_value();
    return response;
  }
}

}  // namespace quorvel::ntp
