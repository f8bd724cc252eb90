#include "ntp/query_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <utility>

#include "core/system_error.h"
#include "ntp/capture_buffer.h"
#include "ntp/packet.h"
#include "ntp/socket_common.h"

namespace quorvel::ntp {
namespace socket_detail {

// Descriptors below FD_SETSIZE are left to the libraries of the process that
// wait with select(), which cannot watch a higher one (libmosquitto's loop
// fails on it): once the low half of them is taken, measurement sockets move
// above FD_SETSIZE, so a connection opened during a large batch still gets
// a descriptor it can wait on. When there is no room above (a descriptor
// limit of FD_SETSIZE or less) the socket stays where it is.
constexpr int kSelectReserveFrom = FD_SETSIZE / 2;

int KeepBelowSelectLimitFree(int fd) {
  if (fd < kSelectReserveFrom) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
  if (high < 0) return fd;
  ::close(fd);
  return high;
}

using std::chrono::nanoseconds;

// Larger than any NTP packet with extension fields that we would look at;
// the capture keeps what fits.
constexpr size_t kReceiveBufferSize = 2048;
// Datagrams read per readiness report, so that a flood on one socket cannot
// hold up the others of the engine; level-triggered readiness brings us back.
constexpr int kMaxReadsPerEvent = 8;

Error LocalError(const std::string& op, const std::string& text) {
  return Error::WithCause("local: " + op + ": " + text, ErrLocalResource());
}

// A failed socket call: ours when the machine ran out of something, else the
// network's.
Error SocketError(const std::string& op, int err) {
  if (IsResourceErrno(err)) return LocalError(op, SystemErrorText(err));
  return Error::Network(op, SystemError(err));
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

std::string HostPort(const IPAddress& ip, uint16_t port) {
  return ip.Is6() ? "[" + ip.String() + "]:" + std::to_string(port) : ip.String() + ":" + std::to_string(port);
}

// Software timestamps in both directions where the kernel offers them. TX
// timestamps arrive on the error queue holding only the time stamp
// (OPT_TSONLY) and the request's number on this socket (OPT_ID), so no copy
// of our own packet has to be read back.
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

}  // namespace socket_detail

using namespace socket_detail;

const Error& ErrLocalResource() {
  static const Error err = Error::New("local resource exhausted");
  return err;
}

bool IsResourceErrno(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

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

QuerySocket::QuerySocket(int fd, ServerAddress server, bool kernel_tx)
    : fd_(fd), server_(std::move(server)), kernel_tx_(kernel_tx) {}

QuerySocket::QuerySocket(QuerySocket&& other) noexcept { *this = std::move(other); }

QuerySocket& QuerySocket::operator=(QuerySocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    server_ = other.server_;
    kernel_tx_ = other.kernel_tx_;
    sent_ = other.sent_;
    in_exchange_ = other.in_exchange_;
    nonce_ = other.nonce_;
    earlier_ = other.earlier_;
    earlier_next_ = other.earlier_next_;
    hooks_ = other.hooks_;
    user_t1_ = other.user_t1_;
    kernel_t1_ = other.kernel_t1_;
    discarded_ = std::move(other.discarded_);
  }
  return *this;
}

QuerySocket::~QuerySocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<QuerySocket> QuerySocket::Open(const ServerAddress& server, const std::string& local_address, bool* ran_out) {
  if (ran_out != nullptr) *ran_out = false;
  const int family = server.ip.Is6() ? AF_INET6 : AF_INET;
  const std::string remote = HostPort(server.ip, server.port);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    const int err = errno;
    if (ran_out != nullptr) *ran_out = IsResourceErrno(err);
    return SocketError("dial udp " + remote, err);
  }
  fd = KeepBelowSelectLimitFree(fd);
  QuerySocket sock(fd, server, false);

  if (!local_address.empty()) {
    Result<IPAddress> local = IPAddress::Parse(local_address);
    if (!local.ok()) return Error::Wrap("invalid local address", local.error());
    const IPAddress bind_ip = local->Unmap();
    // The unspecified address binds nothing in particular: leave the choice
    // to the system, as an unbound socket does.
    if (!bind_ip.IsUnspecified()) {
      const std::string op = "dial udp " + HostPort(bind_ip, 0) + "->" + remote;
      if (bind_ip.Is6() != server.ip.Is6()) {
        return LocalError(op, "local address " + bind_ip.String() + " is of the other address family");
      }
      sockaddr_storage ss{};
      const unsigned len = bind_ip.ToSockaddr(0, &ss);
      // Whatever stops us from sending from our own address (not there, in
      // use, no permission) is this machine's problem, not the server's.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return LocalError(op, SystemErrorText(errno));
    }
  }

  sock.kernel_tx_ = EnableTimestamping(fd);

  sockaddr_storage server_ss{};
  const unsigned server_len = server.ip.ToSockaddr(server.port, &server_ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server_ss), server_len) != 0) {
    return SocketError("dial udp " + remote, errno);
  }
  return sock;
}

std::string QuerySocket::OpSuffix() const {
  // Only error texts need the local name, so it is asked for only then.
  std::string local = "?";
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (auto addr = IPAddress::FromSockaddr(&ss, len)) local = HostPort(addr->first, addr->second);
  }
  return " udp " + local + "->" + HostPort(server_.ip, server_.port);
}

bool QuerySocket::IsEarlierNonce(uint64_t origin) const {
  for (uint64_t n : earlier_) {
    if (n != 0 && n == origin) return true;
  }
  return false;
}

Error QuerySocket::Send(int version, uint64_t nonce, CaptureBuffer* hooks) {
  if (nonce_ != 0) {
    earlier_[earlier_next_] = nonce_;
    earlier_next_ = (earlier_next_ + 1) % earlier_.size();
  }
  nonce_ = nonce;
  hooks_ = hooks;
  kernel_t1_.reset();
  discarded_ = Error();
  in_exchange_ = false;

  const auto request = EncodeRequest(version, nonce);
  if (hooks_ != nullptr) hooks_->ProcessQuery(request);
  user_t1_ = WallNow();
  if (::send(fd_, request.data(), request.size(), 0) < 0) {
    const int err = errno;
    return SocketError("write" + OpSuffix(), err);
  }
  ++sent_;
  in_exchange_ = true;
  // A software transmit stamp is taken while send() runs on most links, so
  // it is usually queued already: taking it now spares the error-queue
  // wake-up (and its reads) later. If it comes later, readiness says so.
  if (kernel_tx_) ReadErrorQueue();
  return Error();
}

// Takes entries of the error queue up to the transmit stamp of the current
// request, which it keeps; stamps of earlier requests are dropped. Returns
// whether it read any entry.
bool QuerySocket::ReadErrorQueue() {
  bool read_any = false;
  bool found = false;
  for (int i = 0; i < kMaxReadsPerEvent && !found; ++i) {
    char control[512];
    char data[64];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return read_any;
    read_any = true;
    bool current_send_stamp = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
        current_send_stamp = ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_info == SCM_TSTAMP_SND &&
                             in_exchange_ && ee.ee_data == sent_ - 1;
      }
    }
    if (current_send_stamp) {
      if (auto t = TimestampFromControl(&msg)) kernel_t1_ = t;
      // Nothing is queued behind the current request's stamp.
      found = true;
    }
  }
  return read_any;
}

std::optional<Result<Response>> QuerySocket::OnReadable(bool error_event, bool data_ready) {
  // An error report that the error queue explains (a transmit stamp) needs
  // no data read. A pending socket error (an ICMP unreachable) leaves the
  // queue empty, so it is read below; had both been pending, the
  // level-triggered report comes back for it at the next wait.
  if (error_event && ReadErrorQueue() && !data_ready) return std::nullopt;
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    bool again = false;
    auto outcome = ReadDatagram(&again);
    if (outcome) {
      in_exchange_ = false;
      return outcome;
    }
    if (again) break;
  }
  return std::nullopt;
}

std::optional<Result<Response>> QuerySocket::ReadDatagram(bool* again) {
  uint8_t buffer[kReceiveBufferSize];
  std::array<char, 512> control{};
  sockaddr_storage from{};
  iovec iov{buffer, sizeof(buffer)};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  const TimePoint user_t4 = WallNow();
  if (n < 0) {
    const int err = errno;
    *again = true;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::nullopt;
    // A pending socket error (an ICMP unreachable) fails the exchange it
    // arrives in; between exchanges it is only cleared.
    if (!in_exchange_) return std::nullopt;
    return Result<Response>(SocketError("read" + OpSuffix(), err));
  }
  if (!in_exchange_) return std::nullopt;

  // A connected socket only delivers the server's datagrams; check anyway,
  // the cost is nil.
  auto sender = IPAddress::FromSockaddr(&from, msg.msg_namelen);
  if (!sender || sender->first.Unmap() != server_.ip || sender->second != server_.port) {
    discarded_ = Error::New("response from unexpected address");
    return std::nullopt;
  }
  const std::span<const uint8_t> datagram(buffer, static_cast<size_t>(n));
  Result<Header> header = DecodeHeader(datagram);
  if (!header.ok()) {
    discarded_ = header.error();
    return std::nullopt;
  }
  // A late answer to an earlier request of this socket: a socket per request
  // would never have seen it.
  if (IsEarlierNonce(header->origin_time)) return std::nullopt;
  if (hooks_ != nullptr) hooks_->ProcessResponse(datagram);
  if (header->origin_time != nonce_) {
    discarded_ = Error::New("server response didn't match request");
    return std::nullopt;
  }

  const std::optional<TimePoint> kernel_t4 = TimestampFromControl(&msg);
  // The send stamp is queued while send() runs, long before any answer; this
  // picks it up if readiness reported the answer first.
  if (kernel_tx_ && !kernel_t1_) ReadErrorQueue();
  std::optional<TimePoint> kernel_t1 = kernel_t1_;
  // A kernel stamp far from our own reading would be a kernel fault, not a
  // measurement; prefer the reading then.
  if (kernel_t1 && (*kernel_t1 < user_t1_ - std::chrono::seconds(1) || *kernel_t1 > user_t4)) kernel_t1.reset();
  const TimePoint t1 = kernel_t1.value_or(user_t1_);
  const TimePoint t4 = kernel_t4.value_or(user_t4);
  Result<Response> response = ParseResponse(*header, t1, t4);
  if (!response.ok()) return Result<Response>(response.error());
  response->KernelTxTimestamp = kernel_t1.has_value();
  response->KernelRxTimestamp = kernel_t4.has_value();
  return response;
}

Result<Response> QuerySocket::TimedOut() {
  in_exchange_ = false;
  if (discarded_) return discarded_;
  return Error::Network("read" + OpSuffix(), Error::New("i/o timeout"));
}

}  // namespace quorvel::ntp
