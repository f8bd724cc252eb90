// The state of one request while the libcurl transport drives it, and the
// per-thread pointer through which the OpenSSL callbacks of the TLS hooks
// (curl_tls_hooks.h) find it. Internal to the libcurl transport.
//
// A RequestState lives on the stack of the thread that runs the request;
// only that thread touches it (curl's callbacks run inside
// curl_multi_perform on the same thread).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "api/auth_provider.h"

#include "api/http_types.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::api::internal {

struct RequestState {
  const Context* ctx = nullptr;
  std::string host;
  std::string origin;  // scheme, host, port and IP version: what a TLS session is kept for
  size_t body_limit = 0;
  bool too_large = false;
  bool header_seen = false;
  HttpHeaders headers;
  std::string body;
  Error client_cert_error;
  // The certificate the client presented in this request's handshake, and
  // the description of a fatal alert the server sent (-1: none).
  std::optional<TlsCertificate> client_cert_presented;
  int fatal_alert = -1;
  int send_attempts = 0;   // times curl was about to send the request
  bool resend_refused = false;
};

// The request being driven on this thread, or null.
inline thread_local RequestState* current_request = nullptr;

// Makes `st` the current request for its lifetime.
class CurrentRequest {
 public:
  explicit CurrentRequest(RequestState* st) : prev_(current_request) { current_request = st; }
  ~CurrentRequest() { current_request = prev_; }
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;

 private:
  RequestState* prev_;
};

}  // namespace quorvel::api::internal
