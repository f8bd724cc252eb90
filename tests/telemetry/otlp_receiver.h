// OtlpReceiver runs the Node OTLP/HTTP receiver (tests/otlp-peer/receiver.js)
// for one test: mutual TLS with the test PKI, decoding with the OpenTelemetry
// JS protobuf root (no code shared with the agent). Each export request it
// received is one JSON object (path, encoding, clientCN, clientSerial,
// request).
//
// Owned and driven by one test thread; destruction stops the process.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/subprocess.h"

namespace quorvel::telemetry::testing {

class OtlpReceiver {
 public:
  // Fails when the PKI or the peer's node modules are missing. `script` is
  // receiver.js (OTLP/HTTP) or grpc_receiver.js (OTLP/gRPC on grpc-js),
  // which print the same lines.
  static Result<std::unique_ptr<OtlpReceiver>> Start(const std::string& pki, std::vector<std::string> args = {},
                                                     const std::string& script = "receiver.js");

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string URL() const;
  // The requests received so far.
  std::vector<nlohmann::json> Requests();
  // Waits (bounded, real time) until `ready` holds for the requests.
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::unique_ptr<::quorvel::testing::Subprocess> process_;
  int port_ = 0;
};

// The directory of the peer, and whether `npm ci` has been run there.
std::string OtlpPeerDir();
bool OtlpPeerInstalled();

// Every span of every request, each with "resource" (attributes as a
// key -> plain value object) and "scope" added.
std::vector<nlohmann::json> Spans(const std::vector<nlohmann::json>& requests);
std::vector<nlohmann::json> LogRecords(const std::vector<nlohmann::json>& requests);
// An OTLP attribute list as key -> plain value.
nlohmann::json AttributeMap(const nlohmann::json& attributes);

}  // namespace quorvel::telemetry::testing
