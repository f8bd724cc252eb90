// SharedSockets carries the queries of many checks on a few unconnected UDP
// sockets instead of one connected socket per check: a batch of 100,000
// servers then costs a handful of descriptors, and no socket is set up and
// torn down per check.
//
// Matching: each query is a SharedExchange. An answer belongs to the
// exchange whose request it echoes (its origin field holds the request's 64
// random bits) and whose server it comes from (address and port); anything
// else is dropped. Datagrams from a server we are querying that do not
// match (wrong origin, undecodable) are remembered as that exchange's reason
// when it times out, as a socket of its own would have seen them; late
// answers to a check's earlier requests are dropped unseen. Kernel transmit
// stamps are tied to their request by a key chosen per request
// (SCM_TS_OPT_ID) where the kernel takes one, else by the socket's own count
// (SOF_TIMESTAMPING_OPT_ID); a socket whose count may have slipped (a failed
// send) no longer trusts its stamps, and those queries fall back to a
// reading taken before the send. ICMP errors (IP_RECVERR) are tied to their
// exchange by the request they carry back.
//
// Sockets: per address family and local address, up to `per_group` sockets,
// each bound to a port the kernel picks at random, handed to exchanges in
// turn; another one is opened only once the newest has 16 checks
// (kUsersBeforeAnother), so a small batch uses one. A socket no exchange uses any longer
// is closed, so a new batch gets new ports.
//
// One thread (the engine's); not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/ip_address.h"
#include "ntp/query_socket.h"
#include "ntp/response.h"

namespace quorvel::ntp {

class CaptureBuffer;

// One check's exchanges on the shared sockets: the request under way and
// the few before it. Must not move while attached (the sockets point to it).
class SharedExchange {
 public:
  explicit SharedExchange(uint64_t owner = 0) : owner_(owner) {}
  SharedExchange(const SharedExchange&) = delete;
  SharedExchange& operator=(const SharedExchange&) = delete;

  uint64_t owner() const { return owner_; }
  bool attached() const { return socket_ >= 0; }
  bool in_exchange() const { return in_exchange_; }

 private:
  friend class SharedSockets;
  uint64_t owner_;
  ServerAddress server_;
  int socket_ = -1;
  bool in_exchange_ = false;
  bool stamp_pending_ = false;
  uint32_t stamp_key_ = 0;
  uint64_t nonce_ = 0;
  std::array<uint64_t, 4> earlier_{};
  uint8_t earlier_next_ = 0;
  CaptureBuffer* hooks_ = nullptr;
  TimePoint user_t1_{};
  std::optional<TimePoint> kernel_t1_;
  Error discarded_;
  // The other exchanges in flight to the same server on the same socket.
  SharedExchange* peer_prev_ = nullptr;
  SharedExchange* peer_next_ = nullptr;
};

class SharedSockets {
 public:
  // The outcome of one exchange, for the check `owner`.
  struct Outcome {
    uint64_t owner;
    Result<Response> result;
  };
  // Called with each socket opened and the tag OnReadable takes for it, and
  // before each is closed with `open` false; returns false when the socket
  // cannot be watched (the socket is then given up).
  using WatchFunc = std::function<bool(int fd, uint32_t tag, bool open)>;

  SharedSockets(size_t per_group, WatchFunc watch);
  ~SharedSockets();
  SharedSockets(const SharedSockets&) = delete;
  SharedSockets& operator=(const SharedSockets&) = delete;

  // Ties `x` to a socket for `server` that sends from `local` (empty or
  // unspecified: the system's choice), opening one if needed. Errors and
  // `*ran_out` as QuerySocket::Open.
  Error Attach(SharedExchange& x, const ServerAddress& server, const std::string& local, bool* ran_out = nullptr);
  // Ends the exchange under way (its answer is dropped from now on) and lets
  // go of the socket.
  void Detach(SharedExchange& x);

  // Sends a request of `version` carrying `nonce` (non-zero) for an attached
  // exchange not under way. `hooks` as in QuerySocket::Send.
  Error Send(SharedExchange& x, int version, uint64_t nonce, CaptureBuffer* hooks);

  // Reads what socket `tag` holds without blocking and appends the
  // exchanges it ends to `out`. `error_event` and `data_ready` as reported.
  void OnReadable(uint32_t tag, bool error_event, bool data_ready, std::vector<Outcome>* out);
  // Reads the socket of `x` (answers that came in time but were not read
  // yet), appending what ends to `out`.
  void Poll(const SharedExchange& x, std::vector<Outcome>* out);
  // The outcome of an exchange whose deadline passed without one: the
  // reason a datagram from its server was refused, or "i/o timeout".
  Result<Response> TimedOut(SharedExchange& x);

  size_t open_sockets() const { return open_; }

 private:
  struct Socket;
  struct Group;

  Result<uint32_t> Open(const ServerAddress& server, const IPAddress& bind_ip, bool* ran_out);
  void Release(uint32_t tag);
  void Unlink(SharedExchange& x);
  void ReadErrorQueue(Socket& s, std::vector<Outcome>* out);
  void ReadData(Socket& s, std::vector<Outcome>* out);
  void OnDatagram(Socket& s, const uint8_t* data, size_t n, const void* from, unsigned from_len,
                  std::optional<TimePoint> kernel_t4, TimePoint user_t4, std::vector<Outcome>* out);
  void End(SharedExchange& x, Result<Response> result, std::vector<Outcome>* out);
  std::string OpSuffix(const Socket& s, const SharedExchange& x) const;

  const size_t per_group_;
  WatchFunc watch_;
  std::vector<std::unique_ptr<Socket>> sockets_;  // by tag; null when closed
  std::vector<uint32_t> free_tags_;
  std::unordered_map<std::string, std::unique_ptr<Group>> groups_;
  size_t open_ = 0;
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;        // answers
  std::unique_ptr<Buffers> error_buffers_;  // the error queue
};

}  // namespace quorvel::ntp
