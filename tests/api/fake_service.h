// Starts the fake central service (fakeservice/server.js on Node) for the API
// tests and talks to its control plane. A minimal posix_spawn helper lives
// here because the shared subprocess helper did not exist when these tests
// were written. One FakeService per test suite; destroying it stops the
// process (SIGTERM, then SIGKILL) and reaps it.
//
// Not thread-safe: the owning test drives it.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/http_client.h"

namespace quorvel::testing {

class FakeService {
 public:
  FakeService() = default;
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Starts `node fakeservice/server.js --pki <pki> --listen <listen> --quiet`
  // and waits (at most 20 s) for its readiness line. An empty string is
  // success; otherwise the reason.
  std::string Start(const std::string& pki, const std::string& listen = "127.0.0.1,::1");
  void Stop();

  int rpc_port() const { return rpc_port_; }
  int api_port() const { return api_port_; }
  std::string RpcURL(const std::string& host = "localhost") const;

  // Control plane (plain HTTP on 127.0.0.1); throws nothing, returns null
  // JSON on failure and records the reason in last_error().
  nlohmann::json Get(const std::string& path);
  nlohmann::json Post(const std::string& path, const nlohmann::json& body);
  void Reset() { Post("/control/reset", nlohmann::json::object()); }
  nlohmann::json Calls(const std::string& method = "");
  const std::string& last_error() const { return last_error_; }

 private:
  pid_t pid_ = -1;
  int rpc_port_ = 0, api_port_ = 0, control_port_ = 0;
  api::HttpClient control_;
  std::string last_error_;
};

// The test PKI directory (QUORVEL_TEST_PKI) and the source tree.
std::string TestPKI();
std::string SourceDir();

}  // namespace quorvel::testing
