/*
 * Answers HTTP requests from a queue and keeps what was sent and logged, so a test can check both
 * afterwards. RoundTrip notes the request first, then takes the next scripted answer or the
 * fallback, calls the connection hook and builds the response. Log handlers derived from one
 * another share one locked store of records but carry their own attributes, which Handle puts
 * before those of the record.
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
  return Json(R"({"URL":")" + url + R"(","Status":"pending"})");
}

Result<api::HttpResponse> FakeTransport::RoundTrip(const Context& ctx, const api::HttpRequest& request) {
  SentRequest record;
  record.request = request;
  record.ip_version = api::GetIPVersionFromContext(ctx);
  // The flag is consumed here, so a close counts for the next request alone.
  record.idle_closed_before = closed_since_last_;
  closed_since_last_ = false;
  sent.push_back(record);

  ScriptedAnswer answer = fallback;
  if (!script.empty()) {
    answer = script.front();
    script.pop_front();
  }
  // The request is already in sent at this point, but a transport error skips the hook, so no
  // remote address is reported for it.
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

std::optional<std::string> CapturedRecord::Get(const std::string& key) const {
  for (const auto& a : attrs)
    if (a.key == key) return a.value.Render();
  return std::nullopt;
}

Error CaptureHandler::Handle(const Context&, const log::Record& r) {
  CapturedRecord rec{r.level, r.message, attrs_};
  rec.attrs.insert(rec.attrs.end(), r.attrs.begin(), r.attrs.end());
  std::lock_guard<std::mutex> lock(records_->mu);
  records_->records.push_back(std::move(rec));
  return Error();
}

std::shared_ptr<log::Handler> CaptureHandler::WithAttrs(const std::vector<log::Attr>& attrs) const {
  auto h = std::make_shared<CaptureHandler>(*this);
  h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
  return h;
}

std::vector<CapturedRecord> CaptureHandler::Records() const {
  std::lock_guard<std::mutex> lock(records_->mu);
  // Returns a copy made under the lock, so callers can walk it while records are still being
  // added.
  return records_->records;
}

std::vector<CapturedRecord> CaptureHandler::Find(const std::string& message) const {
  std::vector<CapturedRecord> out;
  for (auto& r : Records())
    if (r.message == message) out.push_back(r);
  return out;
}

std::vector<std::string> CaptureHandler::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r.message);
  return out;
}

}  // namespace quorvel::registration::testing
