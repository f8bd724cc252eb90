/*
 * Hands out scripted HTTP answers and logs the requests that ask for them. The free functions
 * build answers, which the setters place in a queue or a fallback. RoundTrip logs a request and
 * picks its answer in one locked step, then delivers it, or forwards the call, with the lock
 * released. CloseIdleConnections leaves a flag that the next logged request takes up.
 */
#include "support/scripted_transport.h"

#include <optional>
#include <utility>

namespace quorvel::testing {

ScriptedAnswer Reply(int status, std::string body, api::HttpHeaders headers) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

ScriptedAnswer Json(std::string body, int status) {
  return Reply(status, std::move(body), {{"Content-Type", "application/json"}});
}

ScriptedAnswer Fails(Error error) {
  ScriptedAnswer a;
  a.error = std::move(error);
  return a;
}

ScriptedAnswer Over(ScriptedAnswer answer, std::string remote_addr) {
  answer.remote_addr = std::move(remote_addr);
  return answer;
}

std::shared_ptr<ScriptedTransport> ScriptedTransport::Answering(ScriptedAnswer answer) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->SetFallback(std::move(answer));
  return transport;
}

std::shared_ptr<ScriptedTransport> ScriptedTransport::Forwarding(std::shared_ptr<api::HttpTransport> inner) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->inner_ = std::move(inner);
  return transport;
}

void ScriptedTransport::Push(ScriptedAnswer answer) {
  std::lock_guard guard(mu_);
  queue_.push_back(std::move(answer));
}

void ScriptedTransport::Script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard guard(mu_);
  queue_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void ScriptedTransport::SetFallback(ScriptedAnswer answer) {
  std::lock_guard guard(mu_);
  // Has no effect with an inner transport: RoundTrip then forwards unqueued requests instead of
  // reading this.
  fallback_ = std::move(answer);
}

void ScriptedTransport::Repeat(ScriptedAnswer answer) {
  std::lock_guard guard(mu_);
  // Copied because the fallback needs it too: Repeat(a) then Repeat(b) answers a, b, b and so on.
  queue_.push_back(answer);
  fallback_ = std::move(answer);
}

Result<api::HttpResponse> ScriptedTransport::RoundTrip(const Context& ctx, const api::HttpRequest& request) {
  SentRequest record;
  record.request = request;
  record.ip_version = api::GetIPVersionFromContext(ctx);
  std::optional<ScriptedAnswer> answer;
  {
    std::lock_guard guard(mu_);
    record.idle_closed_before = closed_since_last_;
    closed_since_last_ = false;
    // Logged before the context is checked, so a cancelled request still counts, and still uses up
    // a queued answer.
    sent_.push_back(record);
    if (!queue_.empty()) {
      answer = std::move(queue_.front());
      queue_.pop_front();
    } else if (!inner_) {
      // Copied, not moved, so it can serve again.
      answer = fallback_;
    }
  }
  // No answer was picked only if inner_ is set, so the pointer needs no check.
  if (!answer) return inner_->RoundTrip(ctx, request);
  if (ctx.Done()) return ctx.Err();
  if (answer->error) return answer->error;

  std::string remote = answer->remote_addr;
  if (remote.empty()) remote = record.ip_version == api::IPVersion4 ? "127.0.0.1:443" : "[::1]:443";
  // A scripted error has returned by now and reports no connection. The hook runs without mu_, so
  // it may call Sent() or Push() itself.
  if (const api::ConnectionHook* hook = api::ConnectionHookFromContext(ctx); hook && *hook) {
    api::ConnectionInfo info;
    info.remote_addr = remote;
    (*hook)(info);
  }
  api::HttpResponse response;
  response.status = answer->status;
  response.headers = std::move(answer->headers);
  response.body = std::move(answer->body);
  return response;
}

void ScriptedTransport::CloseIdleConnections() {
  {
    std::lock_guard guard(mu_);
    ++flushes_;
    closed_since_last_ = true;
  }
  // Called after mu_ is released, so a slow inner flush does not hold up other threads' requests.
  if (inner_) inner_->CloseIdleConnections();
}

std::vector<SentRequest> ScriptedTransport::Sent() const {
  std::lock_guard guard(mu_);
  return sent_;
}

std::vector<api::HttpRequest> ScriptedTransport::Requests() const {
  std::lock_guard guard(mu_);
  std::vector<api::HttpRequest> out;
  out.reserve(sent_.size());
  for (const SentRequest& s : sent_) out.push_back(s.request);
  return out;
}

size_t ScriptedTransport::RequestCount() const {
  std::lock_guard guard(mu_);
  return sent_.size();
}

int ScriptedTransport::Flushes() const {
  std::lock_guard guard(mu_);
  return flushes_;
}

}  // namespace quorvel::testing
