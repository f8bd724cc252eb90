// ScriptedNtpServer answers NTP queries on loopback as a test scripts it:
// each server address the test names gets its own UDP socket on 127.0.0.1,
// and Opener() gives a measurement engine (ntp::EngineOptions::opener)
// sockets that reach those instead of the addresses themselves. So the
// engine, the query socket, the packet codec and CheckRun all run as in
// production, without the namespaced test network; the server addresses
// (198.51.100.0/24 and the like) are only names here, never sent to.
//
// An address without a script is unreachable (a network error at once).
// Answers are made from the real clock, so a scripted offset is measured
// within half the round trip. Safe from any thread; the answering thread is
// joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ip_address.h"
#include "ntp/engine.h"

namespace quorvel::testing {

struct NtpAnswer {
  bool silent = false;  // reads the query, answers nothing
  uint8_t stratum = 2;
  uint8_t leap = 0;
  uint8_t mode = 4;
  uint32_t reference_id = 0x7f7f0101;
  // How far the server's clock is ahead of ours.
  std::chrono::nanoseconds offset{0};
  // A datagram that does not echo the query goes out before the answer.
  bool stray_first = false;
  // Runs on the server's thread when a query that gets this answer has
  // arrived, before the answer goes out: what happens while a query is out
  // (a test's clock stepped, say).
  std::function<void()> on_query;

  static NtpAnswer Kiss(const char code[5]) {
    NtpAnswer a;
    a.stratum = 0;
    a.leap = 3;
    a.reference_id = (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
                     (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
    return a;
  }
  static NtpAnswer Silent() {
    NtpAnswer a;
    a.silent = true;
    return a;
  }
};

class ScriptedNtpServer {
 public:
  ScriptedNtpServer();
  ~ScriptedNtpServer();
  ScriptedNtpServer(const ScriptedNtpServer&) = delete;
  ScriptedNtpServer& operator=(const ScriptedNtpServer&) = delete;

  // The answers to successive queries to `server`; the last one repeats.
  void Script(const IPAddress& server, std::vector<NtpAnswer> answers);
  ntp::SocketOpener Opener();

  size_t Queries(const IPAddress& server) const;
  // Waits (in real time, bounded) until `total` queries have arrived in all.
  bool WaitForQueries(size_t total, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The local addresses the engine asked to send from, in order.
  std::vector<std::string> LocalAddresses() const;

 private:
  struct Endpoint {
    int fd = -1;
    uint16_t port = 0;
    std::vector<NtpAnswer> answers;
    size_t queries = 0;
  };
  void Loop();
  void Answer(Endpoint& endpoint);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Endpoint> endpoints_;  // by server address text; guarded by mu_
  std::vector<std::string> local_addresses_;   // guarded by mu_
  size_t total_queries_ = 0;                   // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace quorvel::testing
