// FakeService runs the Node fake central service (fakeservice/server.js) for
// a test and talks to its control plane. Start() launches node through the
// shared Subprocess helper, waits for the one readiness line on standard
// output ({"rpc":PORT,"api":PORT,"control":PORT}) and keeps the ports. The
// control client speaks plain HTTP/1.1 to 127.0.0.1:<control port>, one
// connection per request, every read and write bounded by a time limit.
//
// The test that starts it owns it; destroying it stops the process (SIGTERM,
// a bounded wait, then SIGKILL) and reaps it. Not thread-safe: one thread
// drives it.
//
// Typical use:
//   quorvel::testing::FakeServiceOptions o;
//   o.api_key = "0123...";
//   auto fake = quorvel::testing::FakeService::Start(o);   // Result<unique_ptr<FakeService>>
//   ASSERT_TRUE(fake.ok()) << fake.error().message();
//   (*fake)->Monitor({{"samples", 1}});
//   auto calls = (*fake)->Calls("GetServers");
//
// Link: target_link_libraries(<test> PRIVATE quorvel_test_fake_service) and
// #include "support/fake_service.h".
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/subprocess.h"

namespace quorvel::testing {

// The source tree: QUORVEL_SOURCE_DIR, else the one this was built from.
std::string SourceDir();

struct FakeServiceOptions {
  // The test PKI (--pki); empty: QUORVEL_TEST_PKI.
  std::string pki;
  // --listen addresses for rpc and api, e.g. "127.0.0.1,::1"; empty: the
  // service's default (127.0.0.1).
  std::string listen;
  // --api-key; empty: none (the service picks a random key).
  std::string api_key;
  bool demo = false;   // --demo
  bool quiet = true;   // --quiet
  // Appended after the arguments above.
  std::vector<std::string> extra_args;
  // How long to wait for the readiness line.
  std::chrono::milliseconds ready_limit = std::chrono::seconds(20);
};

class FakeService {
 public:
  // Starts the service and waits for its readiness line. Fails when the
  // PKI is unknown, the node modules are missing (npm ci in fakeservice),
  // or no readiness line came in time (the reason and the service's
  // standard error are in the message).
  static Result<std::unique_ptr<FakeService>> Start(FakeServiceOptions options = {});

  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int rpc_port() const { return rpc_port_; }
  int api_port() const { return api_port_; }
  int control_port() const { return control_port_; }
  std::string RpcURL(const std::string& host = "localhost") const;
  std::string ApiURL(const std::string& host = "localhost") const;

  // One request to the control plane; `body` null sends none. The JSON
  // answer of a 200, otherwise nullopt with the reason in last_error().
  std::optional<nlohmann::json> Control(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr);
  // The recorded calls of `method` (all when empty), oldest first; empty
  // when the control plane did not answer.
  std::vector<nlohmann::json> Calls(const std::string& method = "");
  // POST /control/monitor: merges `patch` and answers the whole monitor.
  std::optional<nlohmann::json> Monitor(const nlohmann::json& patch);
  // POST /control/script: answers what is left queued.
  std::optional<nlohmann::json> Script(const nlohmann::json& script);
  // POST /control/reset; true when the service confirmed it.
  bool Reset();

  const std::string& last_error() const { return last_error_; }
  // What the service has written to standard error so far.
  const std::string& err() const { return process_->err(); }

  // Stops the service now (SIGTERM, up to `limit`, then SIGKILL); the
  // destructor does the same for a service still running.
  SubprocessResult Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  FakeService() = default;

  std::unique_ptr<Subprocess> process_;
  int rpc_port_ = 0, api_port_ = 0, control_port_ = 0;
  std::string last_error_;
};

}  // namespace quorvel::testing
