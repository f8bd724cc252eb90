#include "ntp/shared_sockets.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include "core/system_error.h"
#include "ntp/capture_buffer.h"
#include "ntp/packet.h"
#include "ntp/socket_common.h"

// The per-request transmit-stamp key (Linux 6.13); older kernels refuse the
// control message with EINVAL and the socket's own count is used instead.
#ifndef SCM_TS_OPT_ID
#define SCM_TS_OPT_ID 81
#endif

namespace quorvel::ntp {

using namespace socket_detail;

namespace {

constexpr size_t kDatagramSize = 2048;
// Datagrams read per system call, and calls per readiness report: enough to
// keep up with a batch's answers, few enough that one socket cannot hold up
// the engine's timers.
constexpr unsigned kBatch = 32;
constexpr int kCallsPerEvent = 4;
// Asked for; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;
// Checks a socket takes before another one of its kind is opened: a small
// batch needs one socket, a large one gets more receive buffers. Kept low,
// so that the first queries of a large batch (sent in the order its checks
// came) are not all answered into one socket's buffer.
constexpr size_t kUsersBeforeAnother = 16;
// Exchanges of one server on one socket looked through for an earlier
// request of theirs (the same server twice in a batch, at most a few).
constexpr int kPeerScan = 8;

// ICMP errors that a connected socket reports (the kernel's "hard" ones):
// only these end an exchange, as they would end a query on its own socket.
bool HardIcmpError(const sock_extended_err& ee) {
  if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
    if (ee.ee_type == ICMP_PARAMETERPROB) return true;
    if (ee.ee_type != ICMP_DEST_UNREACH) return false;
    switch (ee.ee_code) {
      case ICMP_PROT_UNREACH:
      case ICMP_PORT_UNREACH:
      case ICMP_NET_UNKNOWN:
      case ICMP_HOST_UNKNOWN:
      case ICMP_HOST_ISOLATED:
      case ICMP_NET_ANO:
      case ICMP_HOST_ANO:
      case ICMP_PKT_FILTERED:
      case ICMP_PREC_VIOLATION:
      case ICMP_PREC_CUTOFF:
        return true;
      default:
        return false;
    }
  }
  if (ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
    if (ee.ee_type == ICMPV6_PARAMPROB) return true;
    if (ee.ee_type != ICMPV6_DEST_UNREACH) return false;
    switch (ee.ee_code) {
      case ICMPV6_NOROUTE:
      case ICMPV6_NOT_NEIGHBOUR:
      case ICMPV6_ADDR_UNREACH:
        return false;
      default:
        return true;
    }
  }
  return false;
}

struct PeerKey {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const PeerKey&) const = default;
};

struct PeerHash {
  size_t operator()(const PeerKey& k) const {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, k.ip.data(), 8);
    std::memcpy(&b, k.ip.data() + 8, 8);
    return std::hash<uint64_t>{}(a * 0x9e3779b97f4a7c15ull ^ b ^ (uint64_t{k.port} << 48));
  }
};

PeerKey KeyOf(const IPAddress& ip, uint16_t port) { return PeerKey{ip.As16(), port}; }

bool IsEarlier(uint64_t origin, const std::array<uint64_t, 4>& earlier) {
  for (uint64_t n : earlier) {
    if (n != 0 && n == origin) return true;
  }
  return false;
}

}  // namespace

struct SharedSockets::Socket {
  int fd = -1;
  uint32_t tag = 0;
  Group* group = nullptr;
  size_t users = 0;
  bool kernel_tx = false;
  // Whether the kernel takes our key per request; until the first send
  // tells, it is tried.
  enum class Keys { kUnknown,
                    kChosen,
                    kCounted } keys = Keys::kUnknown;
  // Counted keys follow the kernel's count only while every send went out.
  bool stamps_trusted = true;
  // Chosen keys start far from the kernel's own count (0), so that a kernel
  // that took the control message without heeding it matches no stamp.
  uint32_t next_key = 0x80000000u;
  IPAddress bound;
  uint16_t port = 0;
  std::unordered_map<uint64_t, SharedExchange*> by_nonce;
  std::unordered_map<PeerKey, SharedExchange*, PeerHash> by_peer;
  std::unordered_map<uint32_t, SharedExchange*> by_key;
};

struct SharedSockets::Group {
  IPAddress bind_ip;  // invalid: the system's choice
  bool v6 = false;
  std::vector<uint32_t> tags;
  size_t next = 0;
};

struct SharedSockets::Buffers {
  std::array<std::array<uint8_t, kDatagramSize>, kBatch> data;
  std::array<std::array<char, 256>, kBatch> control;
  std::array<sockaddr_storage, kBatch> names;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;

  // Readies the headers for a recvmmsg call.
  void Reset() {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{data[i].data(), data[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(names[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
  }
};

SharedSockets::SharedSockets(size_t per_group, WatchFunc watch)
    : per_group_(std::max<size_t>(per_group, 1)),
      watch_(std::move(watch)),
      buffers_(std::make_unique<Buffers>()),
      error_buffers_(std::make_unique<Buffers>()) {}

SharedSockets::~SharedSockets() {
  for (auto& s : sockets_) {
    if (s && s->fd >= 0) ::close(s->fd);
  }
}

Result<uint32_t> SharedSockets::Open(const ServerAddress& server, const IPAddress& bind_ip, bool* ran_out) {
  const bool v6 = server.ip.Is6();
  const std::string remote = HostPort(server.ip, server.port);
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    const int err = errno;
    if (ran_out != nullptr) *ran_out = IsResourceErrno(err);
    return SocketError("dial udp " + remote, err);
  }
  fd = KeepBelowSelectLimitFree(fd);
  auto fail = [&](Error err) {
    ::close(fd);
    return Result<uint32_t>(std::move(err));
  };
  const int on = 1;
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  // Bound now, to the configured address or any, so that the kernel picks
  // the socket's random port once and for all.
  const IPAddress any = v6 ? IPAddress::Parse("::").value() : IPAddress::Parse("0.0.0.0").value();
  const IPAddress& at = bind_ip.IsValid() ? bind_ip : any;
  sockaddr_storage ss{};
  const unsigned len = at.ToSockaddr(0, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    if (!bind_ip.IsValid()) {
      if (ran_out != nullptr) *ran_out = IsResourceErrno(err);
      return fail(SocketError("dial udp " + remote, err));
    }
    return fail(LocalError("dial udp " + HostPort(bind_ip, 0) + "->" + remote, SystemErrorText(err)));
  }
  auto s = std::make_unique<Socket>();
  s->fd = fd;
  s->bound = at;
  socklen_t got = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) == 0) {
    if (auto addr = IPAddress::FromSockaddr(&ss, got)) s->port = addr->second;
  }
  s->kernel_tx = EnableTimestamping(fd);
  // ICMP errors come with the request they answer, so that they can be tied
  // to their exchange (an unconnected socket has no other way to hear them).
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  uint32_t tag;
  if (!free_tags_.empty()) {
    tag = free_tags_.back();
    free_tags_.pop_back();
  } else {
    free_tags_.reserve(sockets_.size() + 1);
    tag = static_cast<uint32_t>(sockets_.size());
    sockets_.emplace_back();
  }
  s->tag = tag;
  if (!watch_(fd, tag, true)) {
    const int err = errno;
    free_tags_.push_back(tag);
    return fail(LocalError("epoll", SystemErrorText(err)));
  }
  sockets_[tag] = std::move(s);
  ++open_;
  return tag;
}

Error SharedSockets::Attach(SharedExchange& x, const ServerAddress& server, const std::string& local, bool* ran_out) {
  if (ran_out != nullptr) *ran_out = false;
  if (x.attached()) Detach(x);
  IPAddress bind_ip;
  if (!local.empty()) {
    Result<IPAddress> parsed = IPAddress::Parse(local);
    if (!parsed.ok()) return Error::Wrap("invalid local address", parsed.error());
    const IPAddress unmapped = parsed->Unmap();
    if (!unmapped.IsUnspecified()) {
      if (unmapped.Is6() != server.ip.Is6()) {
        return LocalError("dial udp " + HostPort(unmapped, 0) + "->" + HostPort(server.ip, server.port),
                          "local address " + unmapped.String() + " is of the other address family");
      }
      bind_ip = unmapped;
    }
  }
  const std::string group_key = (server.ip.Is6() ? "6 " : "4 ") + (bind_ip.IsValid() ? bind_ip.String() : "");
  auto found = groups_.find(group_key);
  if (found == groups_.end()) {
    auto g = std::make_unique<Group>();
    g->bind_ip = bind_ip;
    g->v6 = server.ip.Is6();
    found = groups_.emplace(group_key, std::move(g)).first;
  }
  Group& g = *found->second;
  uint32_t tag;
  if (g.tags.size() < per_group_ && (g.tags.empty() || sockets_[g.tags.back()]->users >= kUsersBeforeAnother)) {
    Result<uint32_t> opened = Open(server, bind_ip, ran_out);
    if (!opened.ok()) {
      // Out of descriptors with sockets of this kind open: share those.
      if (g.tags.empty() || ran_out == nullptr || !*ran_out) {
        if (g.tags.empty()) groups_.erase(found);
        return opened.error();
      }
      *ran_out = false;
      tag = g.tags[g.next++ % g.tags.size()];
    } else {
      tag = *opened;
      sockets_[tag]->group = &g;
      g.tags.push_back(tag);
    }
  } else {
    // The least used, so that the sockets' buffers share the answers evenly.
    tag = g.tags.front();
    for (uint32_t t : g.tags) {
      if (sockets_[t]->users < sockets_[tag]->users) tag = t;
    }
  }
  ++sockets_[tag]->users;
  x.socket_ = static_cast<int>(tag);
  x.server_ = server;
  x.in_exchange_ = false;
  x.nonce_ = 0;
  x.earlier_ = {};
  return Error();
}

void SharedSockets::Detach(SharedExchange& x) {
  if (!x.attached()) return;
  if (x.in_exchange_) Unlink(x);
  const uint32_t tag = static_cast<uint32_t>(x.socket_);
  x.socket_ = -1;
  Release(tag);
}

void SharedSockets::Release(uint32_t tag) {
  Socket& s = *sockets_[tag];
  if (--s.users > 0) return;
  Group* g = s.group;
  watch_(s.fd, tag, false);
  ::close(s.fd);
  sockets_[tag].reset();
  free_tags_.push_back(tag);
  --open_;
  if (g != nullptr) {
    std::erase(g->tags, tag);
    if (g->tags.empty()) {
      for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (it->second.get() == g) {
          groups_.erase(it);
          break;
        }
      }
    }
  }
}

void SharedSockets::Unlink(SharedExchange& x) {
  Socket& s = *sockets_[static_cast<uint32_t>(x.socket_)];
  auto n = s.by_nonce.find(x.nonce_);
  if (n != s.by_nonce.end() && n->second == &x) s.by_nonce.erase(n);
  if (x.peer_prev_ != nullptr) {
    x.peer_prev_->peer_next_ = x.peer_next_;
  } else {
    auto p = s.by_peer.find(KeyOf(x.server_.ip, x.server_.port));
    if (p != s.by_peer.end() && p->second == &x) {
      if (x.peer_next_ != nullptr) {
        p->second = x.peer_next_;
      } else {
        s.by_peer.erase(p);
      }
    }
  }
  if (x.peer_next_ != nullptr) x.peer_next_->peer_prev_ = x.peer_prev_;
  x.peer_prev_ = nullptr;
  x.peer_next_ = nullptr;
  if (x.stamp_pending_) {
    auto k = s.by_key.find(x.stamp_key_);
    if (k != s.by_key.end() && k->second == &x) s.by_key.erase(k);
    x.stamp_pending_ = false;
  }
  x.in_exchange_ = false;
}

std::string SharedSockets::OpSuffix(const Socket& s, const SharedExchange& x) const {
  return " udp " + HostPort(s.bound, s.port) + "->" + HostPort(x.server_.ip, x.server_.port);
}

Error SharedSockets::Send(SharedExchange& x, int version, uint64_t nonce, CaptureBuffer* hooks) {
  Socket& s = *sockets_[static_cast<uint32_t>(x.socket_)];
  if (x.in_exchange_) Unlink(x);
  if (x.nonce_ != 0) {
    x.earlier_[x.earlier_next_] = x.nonce_;
    x.earlier_next_ = static_cast<uint8_t>((x.earlier_next_ + 1) % x.earlier_.size());
  }
  x.nonce_ = nonce;
  x.hooks_ = hooks;
  x.kernel_t1_.reset();
  x.discarded_ = Error();
  // Two requests in flight with the same 64 random bits (never seen in
  // practice) could not be told apart: the second one is not sent.
  if (s.by_nonce.contains(nonce)) return Error::New("ntp query: request bits already in use");

  const auto request = EncodeRequest(version, nonce);
  if (hooks != nullptr) hooks->ProcessQuery(request);
  sockaddr_storage to{};
  const unsigned to_len = x.server_.ip.ToSockaddr(x.server_.port, &to);
  iovec iov{const_cast<uint8_t*>(request.data()), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const bool choose_key = s.kernel_tx && s.keys != Socket::Keys::kCounted;
  uint32_t key = s.next_key;
  if (choose_key) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_TS_OPT_ID;
    c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
    std::memcpy(CMSG_DATA(c), &key, sizeof(key));
  }
  x.user_t1_ = WallNow();
  ssize_t sent = ::sendmsg(s.fd, &msg, 0);
  if (sent < 0 && errno == EINVAL && choose_key && s.keys == Socket::Keys::kUnknown) {
    // The kernel takes no key of ours: count as it does.
    s.keys = Socket::Keys::kCounted;
    s.next_key = 0;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    x.user_t1_ = WallNow();
    sent = ::sendmsg(s.fd, &msg, 0);
    key = s.next_key;
  }
  if (sent < 0) {
    const int err = errno;
    // A failed send may or may not have used a number of the kernel's count.
    if (s.keys == Socket::Keys::kCounted) s.stamps_trusted = false;
    // A full send buffer is this machine's, not the server's.
    if (err == EAGAIN || err == EWOULDBLOCK) return LocalError("write" + OpSuffix(s, x), SystemErrorText(err));
    return SocketError("write" + OpSuffix(s, x), err);
  }
  if (choose_key && s.keys == Socket::Keys::kUnknown) s.keys = Socket::Keys::kChosen;
  ++s.next_key;
  x.in_exchange_ = true;
  s.by_nonce.emplace(nonce, &x);
  auto [p, inserted] = s.by_peer.try_emplace(KeyOf(x.server_.ip, x.server_.port), &x);
  if (!inserted) {
    x.peer_next_ = p->second;
    p->second->peer_prev_ = &x;
    p->second = &x;
  }
  if (s.kernel_tx && s.stamps_trusted) {
    x.stamp_key_ = key;
    x.stamp_pending_ = true;
    s.by_key[key] = &x;
  }
  return Error();
}

void SharedSockets::End(SharedExchange& x, Result<Response> result, std::vector<Outcome>* out) {
  Unlink(x);
  out->push_back(Outcome{x.owner_, std::move(result)});
}

void SharedSockets::ReadErrorQueue(Socket& s, std::vector<Outcome>* out) {
  // Buffers of its own: an answer read before its stamp calls this while
  // the rest of its batch still waits in the data buffers.
  Buffers& b = *error_buffers_;
  for (int call = 0; call < kCallsPerEvent; ++call) {
    b.Reset();
    const int n = ::recvmmsg(s.fd, b.msgs.data(), kBatch, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      msghdr& msg = b.msgs[i].msg_hdr;
      std::optional<sock_extended_err> ee;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
          sock_extended_err e;
          std::memcpy(&e, CMSG_DATA(c), sizeof(e));
          ee = e;
        }
      }
      if (!ee) continue;
      if (ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
        if (ee->ee_info != SCM_TSTAMP_SND) continue;
        auto k = s.by_key.find(ee->ee_data);
        if (k == s.by_key.end()) continue;  // its exchange is over
        SharedExchange& x = *k->second;
        s.by_key.erase(k);
        x.stamp_pending_ = false;
        if (auto t = TimestampFromControl(&msg)) x.kernel_t1_ = t;
        continue;
      }
      if (!HardIcmpError(*ee)) continue;
      // The error carries our request back: its transmit field names the
      // exchange, its destination the server.
      const size_t len = b.msgs[i].msg_len;
      if (len < kHeaderSize) continue;
      Result<Header> request = DecodeHeader(std::span<const uint8_t>(b.data[i].data(), len));
      if (!request.ok()) continue;
      auto found = s.by_nonce.find(request->transmit_time);
      if (found == s.by_nonce.end()) continue;
      SharedExchange& x = *found->second;
      auto dest = IPAddress::FromSockaddr(&b.names[i], msg.msg_namelen);
      if (!dest || dest->first.Unmap() != x.server_.ip || dest->second != x.server_.port) continue;
      End(x, Result<Response>(SocketError("read" + OpSuffix(s, x), static_cast<int>(ee->ee_errno))), out);
    }
    if (n < static_cast<int>(kBatch)) return;
  }
}

void SharedSockets::ReadData(Socket& s, std::vector<Outcome>* out) {
  Buffers& b = *buffers_;
  for (int call = 0; call < kCallsPerEvent; ++call) {
    b.Reset();
    const int n = ::recvmmsg(s.fd, b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    const TimePoint user_t4 = WallNow();
    if (n < 0) {
      // A pending ICMP error shows here once, without its request: the
      // error queue, read on the error report, tells whose it was.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      msghdr& msg = b.msgs[i].msg_hdr;
      OnDatagram(s, b.data[i].data(), b.msgs[i].msg_len, &b.names[i], msg.msg_namelen, TimestampFromControl(&msg),
                 user_t4, out);
    }
    if (n < static_cast<int>(kBatch)) return;
  }
}

void SharedSockets::OnDatagram(Socket& s, const uint8_t* data, size_t n, const void* from, unsigned from_len,
                               std::optional<TimePoint> kernel_t4, TimePoint user_t4, std::vector<Outcome>* out) {
  auto sender = IPAddress::FromSockaddr(from, from_len);
  if (!sender) return;
  const IPAddress sender_ip = sender->first.Unmap();
  const std::span<const uint8_t> datagram(data, n);
  Result<Header> header = DecodeHeader(datagram);
  SharedExchange* x = nullptr;
  if (header.ok()) {
    auto found = s.by_nonce.find(header->origin_time);
    if (found != s.by_nonce.end()) {
      // Our request's bits from another address or port: a socket of its
      // own, connected to the server, would never have been handed it.
      if (found->second->server_.ip != sender_ip || found->second->server_.port != sender->second) return;
      x = found->second;
    }
  }
  if (x == nullptr) {
    // Not an answer to anything under way. Seen only by an exchange with
    // the server it comes from, as the reason it may time out with.
    auto p = s.by_peer.find(KeyOf(sender_ip, sender->second));
    if (p == s.by_peer.end()) return;
    SharedExchange* first = p->second;
    if (!header.ok()) {
      first->discarded_ = header.error();
      return;
    }
    // A late answer to an earlier request of the same check.
    int scanned = 0;
    for (SharedExchange* e = first; e != nullptr && scanned < kPeerScan; e = e->peer_next_, ++scanned) {
      if (IsEarlier(header->origin_time, e->earlier_)) return;
    }
    if (first->hooks_ != nullptr) first->hooks_->ProcessResponse(datagram);
    first->discarded_ = Error::New("server response didn't match request");
    return;
  }
  if (x->hooks_ != nullptr) x->hooks_->ProcessResponse(datagram);
  // The send stamp is queued while the send runs, long before any answer;
  // this picks it up if readiness reported the answer first.
  if (x->stamp_pending_) {
    ReadErrorQueue(s, out);
    if (!x->in_exchange_) return;
  }
  std::optional<TimePoint> kernel_t1 = x->kernel_t1_;
  // A kernel stamp far from our own reading would be a kernel fault, not a
  // measurement; prefer the reading then.
  if (kernel_t1 && (*kernel_t1 < x->user_t1_ - std::chrono::seconds(1) || *kernel_t1 > user_t4)) kernel_t1.reset();
  const TimePoint t1 = kernel_t1.value_or(x->user_t1_);
  const TimePoint t4 = kernel_t4.value_or(user_t4);
  Result<Response> response = ParseResponse(*header, t1, t4);
  if (response.ok()) {
    response->KernelTxTimestamp = kernel_t1.has_value();
    response->KernelRxTimestamp = kernel_t4.has_value();
  }
  End(*x, std::move(response), out);
}

void SharedSockets::OnReadable(uint32_t tag, bool error_event, bool data_ready, std::vector<Outcome>* out) {
  if (tag >= sockets_.size() || !sockets_[tag]) return;
  Socket& s = *sockets_[tag];
  if (error_event) ReadErrorQueue(s, out);
  if (data_ready) ReadData(s, out);
}

void SharedSockets::Poll(const SharedExchange& x, std::vector<Outcome>* out) {
  if (!x.attached()) return;
  Socket& s = *sockets_[static_cast<uint32_t>(x.socket_)];
  ReadErrorQueue(s, out);
  ReadData(s, out);
}

Result<Response> SharedSockets::TimedOut(SharedExchange& x) {
  if (x.in_exchange_) Unlink(x);
  if (x.discarded_) return x.discarded_;
  if (!x.attached()) return Error::Network("read udp", Error::New("i/o timeout"));
  const Socket& s = *sockets_[static_cast<uint32_t>(x.socket_)];
  return Error::Network("read" + OpSuffix(s, x), Error::New("i/o timeout"));
}

}  // namespace quorvel::ntp
