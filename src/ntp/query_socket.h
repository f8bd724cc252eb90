// QuerySocket is one non-blocking UDP socket connected to one NTP server,
// with kernel timestamps in both directions, and the request/answer exchange
// made on it: send a request, then feed it readiness until an answer matched
// to that request comes back or its deadline passes. The blocking Query
// (query.h) waits on it with poll; the measurement engine (engine.h) with
// epoll, and keeps one socket for all samples of a check.
//
// Matching: the request's transmit field carries random bits that the answer
// must echo in its origin field. The transmit time stamp of the kernel is
// tied to the request by its per-socket counter (SOF_TIMESTAMPING_OPT_ID), so
// a stamp of an earlier request on a reused socket never times a later one.
// Answers echoing an earlier request of the same socket are dropped unseen,
// as they would be had each request its own socket; any other datagram that
// cannot be ours is dropped and remembered as the reason if nothing better
// arrives.
//
// Owned by one thread at a time; not copyable (it owns the descriptor).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ip_address.h"
#include "ntp/response.h"

namespace quorvel::ntp {

class CaptureBuffer;

inline constexpr uint16_t kNtpPort = 123;

struct ServerAddress {
  IPAddress ip;
  uint16_t port = kNtpPort;
};

// "IPv4", "IPv4:port", "IPv6" or "[IPv6]:port".
Result<ServerAddress> ParseServerAddress(std::string_view text);

// Failures of this machine rather than of the network or the server: out of
// descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a
// local address that cannot be bound. Errors carrying it (Is) are never a
// sign that the server did not answer. Their texts begin with "local: ".
const Error& ErrLocalResource();
// Whether `err` (an errno value) means this machine ran out of something.
bool IsResourceErrno(int err);

class QuerySocket {
 public:
  // Creates, binds (to `local_address`, unless empty or unspecified),
  // enables timestamping and connects. Errors: local ones (see
  // ErrLocalResource) and network errors ("dial udp ..."). `*ran_out` (if
  // given) tells whether the system had no descriptor, buffer or memory for
  // the socket, a failure that may pass once other sockets are closed.
  static Result<QuerySocket> Open(const ServerAddress& server, const std::string& local_address,
                                  bool* ran_out = nullptr);

  QuerySocket(QuerySocket&& other) noexcept;
  QuerySocket& operator=(QuerySocket&& other) noexcept;
  QuerySocket(const QuerySocket&) = delete;
  QuerySocket& operator=(const QuerySocket&) = delete;
  ~QuerySocket();

  int fd() const { return fd_; }

  // Starts an exchange: sends a request of `version` carrying `nonce`
  // (non-zero). `hooks` (may be null) sees the request, and later every
  // datagram considered for this exchange.
  Error Send(int version, uint64_t nonce, CaptureBuffer* hooks);

  // Reads what the socket holds without blocking. Returns the exchange's
  // outcome once there is one, nullopt while it goes on. `error_event` and
  // `data_ready` are what poll/epoll reported (an error condition, data to
  // read). Between exchanges, reads and drops whatever arrived.
  std::optional<Result<Response>> OnReadable(bool error_event, bool data_ready);

  // The outcome of an exchange whose deadline passed without one: the
  // reason the last dropped datagram was refused, or "i/o timeout".
  Result<Response> TimedOut();

  bool in_exchange() const { return in_exchange_; }

 private:
  QuerySocket(int fd, ServerAddress server, bool kernel_tx);
  bool ReadErrorQueue();
  std::optional<Result<Response>> ReadDatagram(bool* again);
  std::string OpSuffix() const;
  bool IsEarlierNonce(uint64_t origin) const;

  int fd_ = -1;
  ServerAddress server_;
  bool kernel_tx_ = false;
  // Requests sent on this socket: the kernel numbers transmit stamps from 0.
  uint32_t sent_ = 0;

  bool in_exchange_ = false;
  uint64_t nonce_ = 0;
  // The last few earlier nonces of this socket, for dropping late answers.
  std::array<uint64_t, 4> earlier_{};
  size_t earlier_next_ = 0;
  CaptureBuffer* hooks_ = nullptr;
  TimePoint user_t1_{};
  std::optional<TimePoint> kernel_t1_;
  Error discarded_;
};

}  // namespace quorvel::ntp
