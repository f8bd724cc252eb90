/*
 * Answers NTP queries on loopback sockets from one background thread. Script stores an address's
 * answers, binds its socket on first use and wakes Loop; the function from Opener later turns that
 * address into the socket's port. Loop polls the sockets and hands readable ones to Answer, which
 * picks the scripted entry, builds the 48-byte reply and then counts the query, releasing
 * WaitForQueries. The mutex covers the shared maps and counters, but is not held during poll,
 * sends or on_query.
 */
#include "support/ntp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quorvel::testing {
namespace {

constexpr int64_t kNtpEpochOffset = 2208988800;  // 1900 to 1970, in seconds

// Network byte order, high byte first: 0x7f7f0101 goes out as 7f 7f 01 01.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void PutTime(uint8_t* p, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Floor keeps the fraction non-negative before 1970 too: -0.25 s becomes second -1 plus
  // 750,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  Put32(p, static_cast<uint32_t>(secs.count() + kNtpEpochOffset));
  // The fraction is in units of 2^-32 s: 500,000,000 ns gives 0x80000000. It stays below 2^30 ns,
  // so the shift fits in 64 bits.
  Put32(p + 4, static_cast<uint32_t>((static_cast<uint64_t>(frac) << 32) / 1'000'000'000));
}

}  // namespace

ScriptedNtpServer::ScriptedNtpServer() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd");
  thread_ = std::thread([this] { Loop(); });
}

ScriptedNtpServer::~ScriptedNtpServer() {
  {
    // The flag is set before the wake-up, so the pass that the write triggers sees it. The sockets
    // are closed after the join because Loop may still be polling them.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  for (auto& [name, e] : endpoints_) ::close(e.fd);
  ::close(wake_fd_);
}

void ScriptedNtpServer::Script(const IPAddress& server, std::vector<NtpAnswer> answers) {
  std::lock_guard lock(mu_);
  Endpoint& e = endpoints_[server.Unmap().String()];
  // The query count is kept when a list is replaced: after 3 queries, a new list of 2 starts at
  // index 1.
  e.answers = std::move(answers);
  if (e.fd >= 0) return;
  e.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (e.fd < 0 || ::bind(e.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(e.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted NTP server: no loopback socket");
  }
  e.port = ntohs(addr.sin_port);
  // Loop polls without a time-out, so it needs this wake-up to add the new socket to its set.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

ntp::SocketOpener ScriptedNtpServer::Opener() {
  // The function captures this, so it must not outlive the server. It looks the address up at each
  // call, so later scripts count too.
  return [this](const ntp::ServerAddress& server, const std::string& local, bool* ran_out) -> Result<ntp::QuerySocket> {
    uint16_t port = 0;
    {
      std::lock_guard lock(mu_);
      local_addresses_.push_back(local);
      auto it = endpoints_.find(server.ip.Unmap().String());
      if (it != endpoints_.end()) port = it->second.port;
    }
    if (port == 0) return Error::Network("dial udp " + server.ip.String(), Error::New("network is unreachable"));
    ntp::ServerAddress loopback{*IPAddress::Parse("127.0.0.1"), port};
    return ntp::QuerySocket::Open(loopback, "", ran_out);
  };
}

size_t ScriptedNtpServer::Queries(const IPAddress& server) const {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(server.Unmap().String());
  return it == endpoints_.end() ? 0 : it->second.queries;
}

bool ScriptedNtpServer::WaitForQueries(size_t total, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return total_queries_ >= total; });
}

std::vector<std::string> ScriptedNtpServer::LocalAddresses() const {
  std::lock_guard lock(mu_);
  return local_addresses_;
}

void ScriptedNtpServer::Loop() {
  for (;;) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    // Runs parallel to fds, with null for the wake-up slot. The pointers outlive the lock because
    // map nodes don't move and no entry is erased.
    std::vector<Endpoint*> owners{nullptr};
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (auto& [name, e] : endpoints_) {
        fds.push_back({e.fd, POLLIN, 0});
        owners.push_back(&e);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      // Reading resets the eventfd counter; otherwise poll would return at once on every pass.
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) Answer(*owners[i]);
    }
  }
}

void ScriptedNtpServer::Answer(Endpoint& e) {
  for (;;) {
    uint8_t query[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(e.fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    const auto arrived = std::chrono::system_clock::now();
    NtpAnswer a;
    {
      std::lock_guard lock(mu_);
      // With two answers, queries 0, 1, 2 get entries 0, 1, 1. The copy lets Script replace the
      // list meanwhile.
      a = e.answers.empty() ? NtpAnswer{} : e.answers[std::min(e.queries, e.answers.size() - 1)];
    }
    // Counted once answered: a query seen as counted has its answer queued
    // on the asker's socket already (loopback delivers within sendto).
    struct CountOnExit {
      ScriptedNtpServer& server;
      Endpoint& endpoint;
      ~CountOnExit() {
        std::lock_guard lock(server.mu_);
        ++endpoint.queries;
        ++server.total_queries_;
        server.cv_.notify_all();
      }
    } count{*this, e};
    // Silent and short queries still count, through the destructor above. The length check also
    // covers the read of bytes 40 to 47 below.
    if (a.silent || n < 48) continue;
    if (a.on_query) a.on_query();
    uint8_t answer[48] = {};
    // Leap, version 4 and mode share this byte: leap 0 with mode 4 gives 0x24, leap 3 gives 0xe4.
    answer[0] = static_cast<uint8_t>((a.leap << 6) | (4 << 3) | a.mode);
    answer[1] = a.stratum;
    answer[2] = 6;                          // poll 64 s
    answer[3] = static_cast<uint8_t>(-20);  // precision about a microsecond
    Put32(answer + 12, a.reference_id);
    PutTime(answer + 16, arrived - std::chrono::seconds(16));
    std::memcpy(answer + 24, query + 40, 8);  // origin: the query's transmit field
    const auto offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(a.offset);
    PutTime(answer + 32, arrived + offset);
    // Read afresh, so time spent in on_query counts as server time, not round trip. The offset is
    // in both stamps and cancels out of their difference.
    PutTime(answer + 40, std::chrono::system_clock::now() + offset);
    if (a.stray_first) {
      uint8_t stray[48];
      std::memcpy(stray, answer, sizeof(stray));
      // Byte 31 ends the origin field; all else matches the real answer.
      stray[31] ^= 0xff;  // echoes no query of ours
      ::sendto(e.fd, stray, sizeof(stray), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
    ::sendto(e.fd, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace quorvel::testing
