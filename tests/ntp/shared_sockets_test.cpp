// The shared sockets against servers on loopback that the test drives by
// hand: which datagram ends which exchange, which are dropped, which are
// remembered as the reason of a time-out, and whose transmit stamp is
// whose. Needs no test network.
#include "ntp/shared_sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>

#include "ntp/capture_buffer.h"
#include "ntp/packet.h"

namespace quorvel::ntp {
namespace {

using std::chrono::seconds;

TimePoint Now() { return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now()); }

// A UDP socket on 127.0.0.1 that plays a server: it reads requests and sends
// whatever the test makes of them.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(const char* ip = "127.0.0.1") {
    address_.ip = IPAddress::Parse(ip).value();
    fd_ = ::socket(address_.ip.Is6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = address_.ip.ToSockaddr(0, &a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_.port = IPAddress::FromSockaddr(&a, len)->second;
  }
  ~LoopbackPeer() { ::close(fd_); }
  const ServerAddress& address() const { return address_; }

  // The next request (bounded wait): its transmit field, and who sent it.
  uint64_t Receive() {
    pollfd p{fd_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    uint8_t buf[512];
    socklen_t len = sizeof(client_);
    client_len_ = len;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client_), &len);
    client_len_ = len;
    EXPECT_EQ(n, static_cast<ssize_t>(kHeaderSize));
    return DecodeHeader(std::span<const uint8_t>(buf, n > 0 ? static_cast<size_t>(n) : 0)).value().transmit_time;
  }
  // Sends an answer echoing `origin` to the last client seen (or `to`).
  void Answer(uint64_t origin, const sockaddr_storage* to = nullptr) {
    Header h;
    h.version = 4;
    h.mode = kModeServer;
    h.stratum = 2;
    h.origin_time = origin;
    h.receive_time = TimeToNtp(Now());
    h.transmit_time = h.receive_time;
    h.reference_time = h.receive_time;
    const auto bytes = EncodeHeader(h);
    SendRaw(bytes.data(), bytes.size(), to);
  }
  void SendRaw(const uint8_t* data, size_t n, const sockaddr_storage* to = nullptr) {
    const sockaddr_storage& dest = to != nullptr ? *to : client_;
    const socklen_t len = dest.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&dest), len), static_cast<ssize_t>(n));
  }
  const sockaddr_storage& client() const { return client_; }
  // The address the last request came from.
  std::string ClientIP() const { return IPAddress::FromSockaddr(&client_, client_len_)->first.String(); }

 private:
  int fd_ = -1;
  ServerAddress address_;
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
};

// One shared socket (per_group 1) that the test reads by hand.
class SharedSocketsTest : public ::testing::Test {
 protected:
  SharedSocketsTest()
      : sockets_(1, [this](int fd, uint32_t tag, bool open) {
          if (open)
            fds_[tag] = fd;
          else
            fds_.erase(tag);
          return true;
        }) {}

  // Reads the socket until `owner` has an outcome (bounded), collecting
  // every outcome on the way.
  std::optional<Result<Response>> WaitFor(uint64_t owner) {
    for (int i = 0; i < 100; ++i) {
      if (auto found = Take(owner)) return found;
      std::vector<pollfd> ps;
      for (auto& [tag, fd] : fds_) ps.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 5000) <= 0) break;
      for (auto& [tag, fd] : fds_) sockets_.OnReadable(tag, true, true, &outcomes_);
    }
    return Take(owner);
  }
  std::optional<Result<Response>> Take(uint64_t owner) {
    for (auto it = outcomes_.begin(); it != outcomes_.end(); ++it) {
      if (it->owner == owner) {
        Result<Response> r = std::move(it->result);
        outcomes_.erase(it);
        return r;
      }
    }
    return std::nullopt;
  }

  std::map<uint32_t, int> fds_;
  SharedSockets sockets_;
  std::vector<SharedSockets::Outcome> outcomes_;
};

// What reaches a shared socket beside the real answer, and what the
// exchange makes of it: each case sends its datagrams and then, unless
// `answered` is false, the real answer; a sentinel exchange's answer,
// sent last, shows that everything before it was read.
TEST_F(SharedSocketsTest, EachDatagramEndsOnlyTheExchangeItAnswers) {
  enum class Stray { kNone,
                     kWrongOrigin,
                     kWrongPort,
                     kShort,
                     kDuplicateOfEarlier };
  struct Case {
    const char* name;
    Stray stray;
    bool answered;
    size_t captured;      // datagrams the exchange's hooks saw
    std::string timeout;  // the time-out's error when not answered
  };
  const std::vector<Case> cases = {
      {"answer alone", Stray::kNone, true, 1, ""},
      {"right peer, wrong origin, then the answer", Stray::kWrongOrigin, true, 2, ""},
      {"right peer, wrong origin only", Stray::kWrongOrigin, false, 1, "server response didn't match request"},
      {"our origin from another port, then the answer", Stray::kWrongPort, true, 1, ""},
      {"our origin from another port only", Stray::kWrongPort, false, 0, "i/o timeout"},
      {"too short", Stray::kShort, false, 0, "invalid response: 20 bytes, shorter than an NTP header"},
      {"late answer to the check's earlier request", Stray::kDuplicateOfEarlier, false, 0, "i/o timeout"},
  };
  LoopbackPeer server;
  LoopbackPeer other_port;
  LoopbackPeer sentinel_server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedExchange x(1);
    SharedExchange sentinel(2);
    CaptureBuffer capture;
    ASSERT_FALSE(sockets_.Attach(x, server.address(), ""));
    ASSERT_FALSE(sockets_.Attach(sentinel, sentinel_server.address(), ""));
    uint64_t earlier = 0;
    if (c.stray == Stray::kDuplicateOfEarlier) {
      ASSERT_FALSE(sockets_.Send(x, 4, 0x1111, nullptr));
      earlier = server.Receive();
      server.Answer(earlier);
      auto first = WaitFor(1);
      ASSERT_TRUE(first && first->ok());
    }
    ASSERT_FALSE(sockets_.Send(x, 4, 0xabcdef0123456789, &capture));
    const uint64_t nonce = server.Receive();
    ASSERT_EQ(nonce, 0xabcdef0123456789u);
    ASSERT_FALSE(sockets_.Send(sentinel, 4, 0x5e7e, nullptr));
    sentinel_server.Receive();
    switch (c.stray) {
      case Stray::kNone:
        break;
      case Stray::kWrongOrigin:
        server.Answer(nonce ^ 1);
        break;
      case Stray::kWrongPort:
        other_port.Answer(nonce, &server.client());
        break;
      case Stray::kShort: {
        const uint8_t bytes[20] = {0x24};
        server.SendRaw(bytes, sizeof(bytes));
        break;
      }
      case Stray::kDuplicateOfEarlier:
        server.Answer(earlier);
        break;
    }
    if (c.answered) server.Answer(nonce);
    sentinel_server.Answer(0x5e7e, &server.client());
    auto s = WaitFor(2);
    ASSERT_TRUE(s && s->ok()) << (s ? s->error().message() : "no outcome");
    std::optional<Result<Response>> r = c.answered ? WaitFor(1) : Take(1);
    if (c.answered) {
      ASSERT_TRUE(r && r->ok()) << (r ? r->error().message() : "no outcome");
      EXPECT_TRUE((*r)->KernelTxTimestamp);
      EXPECT_TRUE((*r)->KernelRxTimestamp);
    } else {
      ASSERT_FALSE(r) << r->error().message();
      Result<Response> timed_out = sockets_.TimedOut(x);
      ASSERT_FALSE(timed_out.ok());
      const Error network = timed_out.error().Find(ErrorKind::kNetwork);
      EXPECT_EQ(network ? network.cause().message() : timed_out.error().message(), c.timeout);
    }
    EXPECT_EQ(capture.ResponsePackets().size(), c.captured);
    sockets_.Detach(x);
    sockets_.Detach(sentinel);
    EXPECT_TRUE(outcomes_.empty());
  }
}

// An answer that comes after its exchange is over (timed out, or its check
// ended) ends nothing, nor does a second copy of an answer; the socket goes
// on serving the exchanges still under way.
TEST_F(SharedSocketsTest, AnswersToExchangesThatAreOverEndNothing) {
  enum class Over { kDuplicate,
                    kTimedOut,
                    kCheckEnded };
  LoopbackPeer server;
  LoopbackPeer sentinel_server;
  for (Over over : {Over::kDuplicate, Over::kTimedOut, Over::kCheckEnded}) {
    SCOPED_TRACE(static_cast<int>(over));
    SharedExchange x(1);
    SharedExchange sentinel(2);
    ASSERT_FALSE(sockets_.Attach(sentinel, sentinel_server.address(), ""));
    ASSERT_FALSE(sockets_.Attach(x, server.address(), ""));
    ASSERT_FALSE(sockets_.Send(x, 4, 0x77, nullptr));
    const uint64_t nonce = server.Receive();
    switch (over) {
      case Over::kDuplicate: {
        server.Answer(nonce);
        auto r = WaitFor(1);
        ASSERT_TRUE(r && r->ok());
        break;
      }
      case Over::kTimedOut:
        ASSERT_FALSE(sockets_.TimedOut(x).ok());
        break;
      case Over::kCheckEnded:
        sockets_.Detach(x);
        break;
    }
    server.Answer(nonce);
    ASSERT_FALSE(sockets_.Send(sentinel, 4, 0x5e7e, nullptr));
    sentinel_server.Receive();
    sentinel_server.Answer(0x5e7e, &server.client());
    auto s = WaitFor(2);
    ASSERT_TRUE(s && s->ok());
    EXPECT_FALSE(Take(1)) << "an exchange that is over got an outcome";
    sockets_.Detach(x);
    sockets_.Detach(sentinel);
  }
}

// Several requests in flight on one socket, answered in reverse order and
// read at once: each answer goes to the exchange whose request it echoes,
// and each exchange's transmit stamp is its own request's (taken after its
// send began and before the next one's).
TEST_F(SharedSocketsTest, AnswersAndTransmitStampsGoToTheirOwnRequest) {
  LoopbackPeer server;
  constexpr int kExchanges = 5;
  std::vector<std::unique_ptr<SharedExchange>> xs;
  std::vector<TimePoint> before(kExchanges + 1);
  std::vector<uint64_t> nonces;
  for (int i = 0; i < kExchanges; ++i) {
    xs.push_back(std::make_unique<SharedExchange>(100 + i));
    ASSERT_FALSE(sockets_.Attach(*xs.back(), server.address(), ""));
  }
  for (int i = 0; i < kExchanges; ++i) {
    before[i] = Now();
    ASSERT_FALSE(sockets_.Send(*xs[i], 4, 0x1000 + i, nullptr));
    nonces.push_back(server.Receive());
  }
  before[kExchanges] = Now();
  for (int i = kExchanges - 1; i >= 0; --i) server.Answer(nonces[i]);
  // All answers in one read, reported before the stamps were read (data
  // ready, no error event): the first answer fetches the stamps while the
  // others still wait in the same batch.
  ASSERT_EQ(fds_.size(), 1u);
  pollfd ready{fds_.begin()->second, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  sockets_.OnReadable(fds_.begin()->first, false, true, &outcomes_);
  for (int i = 0; i < kExchanges; ++i) {
    auto r = Take(100 + i);
    ASSERT_TRUE(r && r->ok()) << i;
    ASSERT_TRUE((*r)->KernelTxTimestamp) << i;
    EXPECT_GE((*r)->OriginTime, before[i]) << i;
    EXPECT_LT((*r)->OriginTime, before[i + 1]) << i;
  }
  for (auto& x : xs) sockets_.Detach(*x);
  EXPECT_EQ(sockets_.open_sockets(), 0u) << "the last user closes the socket";
}

// A port that nothing listens on answers with an ICMP error, which ends
// that exchange at once as a network error and no other.
TEST_F(SharedSocketsTest, APortUnreachableEndsOnlyItsExchange) {
  LoopbackPeer server;
  ServerAddress closed;
  {
    LoopbackPeer gone;
    closed = gone.address();
  }
  SharedExchange x(1);
  SharedExchange other(2);
  ASSERT_FALSE(sockets_.Attach(x, closed, ""));
  ASSERT_FALSE(sockets_.Attach(other, server.address(), ""));
  ASSERT_FALSE(sockets_.Send(other, 4, 0x22, nullptr));
  server.Receive();
  ASSERT_FALSE(sockets_.Send(x, 4, 0x11, nullptr));
  auto r = WaitFor(1);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  const Error network = r->error().Find(ErrorKind::kNetwork);
  ASSERT_TRUE(network) << r->error().message();
  EXPECT_EQ(network.cause().message(), "connection refused");
  EXPECT_FALSE(Take(2));
  server.Answer(0x22);
  auto o = WaitFor(2);
  ASSERT_TRUE(o && o->ok());
  sockets_.Detach(x);
  sockets_.Detach(other);
}

// The local address rules of a socket of one's own: another family's
// address or one this machine does not have is this machine's failure.
TEST_F(SharedSocketsTest, UnusableLocalAddressesAreLocalErrors) {
  LoopbackPeer server;
  for (const char* local : {"::1", "198.51.100.250"}) {
    SharedExchange x(1);
    Error err = sockets_.Attach(x, server.address(), local);
    EXPECT_TRUE(err.Is(ErrLocalResource())) << local << ": " << err.message();
    EXPECT_FALSE(x.attached());
  }
  EXPECT_EQ(sockets_.open_sockets(), 0u);
}

}  // namespace
}  // namespace quorvel::ntp

namespace quorvel::ntp {
namespace {

// Both families, from the address the check is configured with (or the
// system's choice): each combination has sockets of its own, and the
// answer comes back with both kernel stamps.
TEST_F(SharedSocketsTest, RequestsLeaveFromTheConfiguredAddressInEitherFamily) {
  struct Case {
    const char* server;
    const char* local;
    const char* seen_from;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.2", "127.0.0.2"},
      {"::1", "", "::1"},
      {"::1", "::", "::1"},
  };
  std::vector<std::unique_ptr<SharedExchange>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " from " + c.local);
    LoopbackPeer server(c.server);
    held.push_back(std::make_unique<SharedExchange>(held.size() + 1));
    SharedExchange& x = *held.back();
    ASSERT_FALSE(sockets_.Attach(x, server.address(), c.local));
    ASSERT_FALSE(sockets_.Send(x, 4, 0x4242 + held.size(), nullptr));
    const uint64_t nonce = server.Receive();
    EXPECT_EQ(server.ClientIP(), c.seen_from);
    server.Answer(nonce);
    auto r = WaitFor(x.owner());
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().message() : "no outcome");
    EXPECT_TRUE((*r)->KernelTxTimestamp);
    EXPECT_TRUE((*r)->KernelRxTimestamp);
  }
  // 127.0.0.1 and 127.0.0.2 apart, one IPv6 socket for "" and "::".
  EXPECT_EQ(sockets_.open_sockets(), 3u);
  for (auto& x : held) sockets_.Detach(*x);
}

}  // namespace
}  // namespace quorvel::ntp

namespace quorvel::ntp {
namespace {

// A small batch shares one socket; only a large one gets more (their
// receive buffers), never more than asked for, and all close with the last
// check.
TEST(SharedSocketsCountTest, SocketsGrowWithTheChecksThatShareThem) {
  size_t open = 0;
  SharedSockets sockets(4, [&](int, uint32_t, bool opened) {
    open += opened ? 1 : -1;
    return true;
  });
  LoopbackPeer server;
  std::vector<std::unique_ptr<SharedExchange>> checks;
  auto attach = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      checks.push_back(std::make_unique<SharedExchange>(checks.size() + 1));
      ASSERT_FALSE(sockets.Attach(*checks.back(), server.address(), ""));
    }
  };
  attach(10);
  EXPECT_EQ(sockets.open_sockets(), 1u);
  attach(5000);
  EXPECT_EQ(sockets.open_sockets(), 4u);
  EXPECT_EQ(open, 4u);
  for (auto& x : checks) sockets.Detach(*x);
  EXPECT_EQ(sockets.open_sockets(), 0u);
  EXPECT_EQ(open, 0u);
}

}  // namespace
}  // namespace quorvel::ntp
