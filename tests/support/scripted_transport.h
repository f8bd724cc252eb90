// ScriptedTransport is the HTTP transport of tests: it answers each request
// from a queue of scripted answers (a response or a transport error), then
// from a fallback once the queue is used up, and records every request with
// the IP version its context asked for. Built with Forwarding(inner), the
// unscripted requests and the flushes go on to a real transport, so a test
// counts what a client layer (the pool flusher, a retry) sent through it.
//
// Like a real transport it reports the connection of each scripted answer to
// the context's connection hook and answers a cancelled context with the
// context's error. Safe for concurrent use; the answers run on the requesting
// thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "api/ip_version.h"

namespace quorvel::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  api::HttpHeaders headers;
  // Remote end reported to the connection hook ("ip:port", "[ip]:port", or
  // any text); empty: loopback of the request's IP version ("127.0.0.1:443"
  // for IPv4, "[::1]:443" otherwise).
  std::string remote_addr;
  Error error;  // when set, returned instead of a response
};

// A response with `status`, `body` and `headers`.
ScriptedAnswer Reply(int status, std::string body = "", api::HttpHeaders headers = {});
// A response with the header Content-Type: application/json.
ScriptedAnswer Json(std::string body, int status = 200);
// A transport error in place of a response.
ScriptedAnswer Fails(Error error);
// `answer`, reported as coming from `remote_addr`.
ScriptedAnswer Over(ScriptedAnswer answer, std::string remote_addr);

struct SentRequest {
  api::HttpRequest request;
  api::IPVersion ip_version = api::IPVersionAny;
  // CloseIdleConnections() was called since the request before.
  bool idle_closed_before = false;
};

class ScriptedTransport : public api::HttpTransport {
 public:
  // Nothing scripted: every request fails with "scripted transport: no answer".
  ScriptedTransport() = default;
  // Every request without a queued answer gets `answer`.
  static std::shared_ptr<ScriptedTransport> Answering(ScriptedAnswer answer);
  // Every request without a queued answer, and every flush, goes to `inner`.
  static std::shared_ptr<ScriptedTransport> Forwarding(std::shared_ptr<api::HttpTransport> inner);

  // Answers the next request that finds the queue before it empty.
  void Push(ScriptedAnswer answer);
  // Replaces the queue.
  void Script(std::vector<ScriptedAnswer> answers);
  // The answer once the queue is used up.
  void SetFallback(ScriptedAnswer answer);
  // Pushes `answer` and keeps answering with it once the queue is used up:
  // the last answer given this way repeats.
  void Repeat(ScriptedAnswer answer);

  Result<api::HttpResponse> RoundTrip(const Context& ctx, const api::HttpRequest& request) override;
  void CloseIdleConnections() override;

  std::vector<SentRequest> Sent() const;
  std::vector<api::HttpRequest> Requests() const;
  size_t RequestCount() const;
  int Flushes() const;  // CloseIdleConnections() calls

 private:
  std::shared_ptr<api::HttpTransport> inner_;  // set only by Forwarding, before any use

  mutable std::mutex mu_;
  std::deque<ScriptedAnswer> queue_;
  ScriptedAnswer fallback_ = Fails(Error::New("scripted transport: no answer"));
  std::vector<SentRequest> sent_;
  int flushes_ = 0;
  bool closed_since_last_ = false;
};

}  // namespace quorvel::testing
