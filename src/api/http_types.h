// The request and response records of the agent's HTTP layer and the
// transport interface that carries them. A transport sends one request and
// returns the complete response (status, headers, the whole body); failures
// are Error values whose text reads like "Post \"<url>\": <cause>".
//
// The records are plain values. Transports are shared by many threads and
// must be safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::api {

// Ordered header fields; names compare without regard to case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as is with a Content-Length; kept in the record so a retry can send
  // the complete request again.
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // Remote end of the connection that carried the request.
  std::string remote_ip;
  int remote_port = 0;
  // True when the request went over a pooled connection.
  bool reused_connection = false;
};

// Called once per request when its connection is obtained (a new or a reused
// one), with the remote address in "ip:port" form ("[ip]:port" for IPv6).
struct ConnectionInfo {
  std::string remote_addr;
  std::string remote_ip;
  int remote_port = 0;
  bool reused = false;
};
using ConnectionHook = std::function<void(const ConnectionInfo&)>;
// A child of `ctx` whose requests report their connection to `hook`. The
// hook runs on the requesting thread; it must not throw (anything thrown is
// dropped).
Context WithConnectionHook(const Context& ctx, ConnectionHook hook);
const ConnectionHook* ConnectionHookFromContext(const Context& ctx);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends `request` and returns the whole response; any status is a
  // response, not an error. Cancelling `ctx` aborts the request.
  virtual Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& request) = 0;
  // Closes every idle pooled connection; requests in flight are not touched.
  virtual void CloseIdleConnections() = 0;
};

// The sentinel wrapped by the error of a response whose body exceeded the
// transport's limit.
const Error& ErrResponseTooLarge();  // "response body too large"

// The sentinel of a connection that broke under a request before its answer
// was complete; the server may have processed the request. The transport
// never sends such a request again by itself. "connection died before the
// response"
const Error& ErrConnectionDied();

// Operating system error numbers carried by transport errors: the error or
// one of its causes is a system error with this errno (IsErrno), or has kind
// kNetwork and the errno as its code.
bool HasErrno(const Error& err, int errno_value);

}  // namespace quorvel::api
