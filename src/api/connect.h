// The Connect protocol's unary form over HTTP, as the agent's RPC client
// speaks it: a POST of the binary Protocol Buffers request to base URL +
// procedure path with the headers Content-Type "application/proto",
// Connect-Protocol-Version "1" and Connect-Timeout-Ms (from the context's
// deadline); a 200 answer carries the binary response message, any other
// answer a JSON error {"code","message"} (or nothing, in which case the code
// follows from the HTTP status).
//
// Every failure is an Error of kind kConnect whose code() is the Connect
// code and whose text is "<code>: <message>"; transport errors are wrapped
// (code unavailable, or canceled / deadline_exceeded when the context ended),
// so callers can still recognise the cause.
//
// Interceptors wrap the call the way middleware does: the first of
// ClientOptions::interceptors is the outermost. ConnectClient is immutable
// after construction and safe for concurrent use.
#pragma once

#include <google/protobuf/message_lite.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/connect_error.h"
#include "api/http_client.h"
#include "api/http_types.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::api {

// One unary call as it passes through the interceptors.
struct UnaryCall {
  std::string procedure;  // "/monitor.v2.MonitorService/GetConfig"
  std::string url;        // base URL + procedure
  HttpHeaders request_headers;
  const google::protobuf::MessageLite* request = nullptr;
  google::protobuf::MessageLite* response = nullptr;  // filled on success
  HttpHeaders response_headers;
  HttpHeaders response_trailers;  // unary trailers travel as "Trailer-" headers
};

using UnaryFunc = std::function<Error(const Context&, UnaryCall&)>;
using UnaryInterceptor = std::function<UnaryFunc(UnaryFunc next)>;

struct ClientOptions {
  std::vector<UnaryInterceptor> interceptors;  // first = outermost
};

class ConnectClient {
 public:
  ConnectClient(HttpClient http, std::string url, std::string procedure, const ClientOptions& options);
  // The interceptor chain refers to this object.
  ConnectClient(const ConnectClient&) = delete;
  ConnectClient& operator=(const ConnectClient&) = delete;
  // Sends `request`, decodes the answer into `response`.
  Error CallUnary(const Context& ctx, const google::protobuf::MessageLite& request,
                  google::protobuf::MessageLite* response, const HttpHeaders& headers,
                  HttpHeaders* response_headers, HttpHeaders* response_trailers) const;

 private:
  Error Send(const Context& ctx, UnaryCall& call) const;

  HttpClient http_;
  std::string url_;
  std::string procedure_;
  UnaryFunc chain_;
};

}  // namespace quorvel::api
