/*
 * Plays back scripted HTTP answers: each request is recorded first, then takes the next answer
 * from the queue, or the fallback once the queue is empty.
 */
#include "fakes.h"

namespace quorvel::registration::testing {

ScriptedAnswer Json(const std::string& body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = body;
  return a;
}

ScriptedAnswer Pending(const std::string& url) {
  // The URL goes into the JSON unescaped, so it must hold no quotes or backslashes.
  return Json(R"({"URL":")" + url + R"(","Status":"pending"})");
}

Result<api::HttpResponse> FakeTransport::RoundTrip(const Context& ctx, const api::HttpRequest& request) {
  SentRequest record;
  record.request = request;
  record.ip_version = api::GetIPVersionFromContext(ctx);
  record.idle_closed_before = closed_since_last_;
  closed_since_last_ = false;
  sent.push_back(record);

  ScriptedAnswer answer = fallback;
  if (!script.empty()) {
    answer = script.front();
    script.pop_front();
  }
  // A transport error returns before the hook runs, so the caller learns of no connection, yet the
  // request is already in sent.
  if (answer.error) return answer.error;

  std::string remote = answer.remote_addr;
  if (remote.empty()) remote = record.ip_version == api::IPVersion4 ? "127.0.0.1:443" : "[::1]:443";
  if (const api::ConnectionHook* hook = api::ConnectionHookFromContext(ctx); hook && *hook) {
    api::ConnectionInfo info;
    info.remote_addr = remote;
    (*hook)(info);
  }
  api::HttpResponse resp;
  resp.status = answer.status;
  if (!answer.content_type.empty()) resp.headers.Set("Content-Type", answer.content_type);
  for (const auto& [name, value] : answer.headers) resp.headers.Add(name, value);
  resp.body = answer.body;
  return resp;
}

}  // namespace quorvel::registration::testing
