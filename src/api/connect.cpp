#include "api/connect.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

namespace quorvel::api {
namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "ok", "canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found",
    "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
    "out_of_range", "unimplemented", "internal", "unavailable", "data_loss", "unauthenticated"};

std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The media type of a Content-Type value: lower case, parameters dropped.
std::string MediaType(std::string_view content_type) {
  std::string_view mt = content_type.substr(0, content_type.find(';'));
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.front()))) mt.remove_prefix(1);
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.back()))) mt.remove_suffix(1);
  std::string out(mt);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ConnectCodeName(int code) {
  if (code >= 1 && code <= 16) return std::string(kCodeNames[static_cast<size_t>(code)]);
  return "code_" + std::to_string(code);
}

std::optional<int> ConnectCodeFromName(std::string_view name) {
  for (size_t i = 1; i < kCodeNames.size(); i++) {
    if (kCodeNames[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

int ConnectCodeFromHTTPStatus(int status) {
  switch (status) {
    case 400: return kCodeInternal;
    case 401: return kCodeUnauthenticated;
    case 403: return kCodePermissionDenied;
    case 404: return kCodeUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return kCodeUnavailable;
    default: return kCodeUnknown;
  }
}

Error NewConnectError(int code, std::string_view message, const Error& cause) {
  std::string text = ConnectCodeName(code);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  return Error::Typed(ErrorKind::kConnect, code, std::move(text), cause);
}

int ConnectErrorCode(const Error& err) {
  Error e = err.Find(ErrorKind::kConnect);
  return e ? e.code() : 0;
}

Error DecodeConnectError(int http_status, std::string_view content_type, std::string_view body) {
  const int fallback = ConnectCodeFromHTTPStatus(http_status);
  std::string status_line = "HTTP status " + std::to_string(http_status);
  if (std::string_view t = StatusText(http_status); !t.empty()) status_line += " " + std::string(t);

  if (body.empty()) return NewConnectError(fallback, status_line);
  if (MediaType(content_type) != "application/json") {
    return NewConnectError(fallback, status_line + " (error body is not JSON)");
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
      return NewConnectError(fallback, status_line + " (invalid JSON error body)");
    }
    std::string message;
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) {
      message = it->get<std::string>();
    }
    int code = fallback;
    if (auto it = doc.find("code"); it != doc.end() && it->is_string()) {
      if (auto c = ConnectCodeFromName(it->get<std::string>())) code = *c;
    }
    if (message.empty() && code == fallback) message = status_line;
    return NewConnectError(code, message);
  } catch (...) {
    return NewConnectError(fallback, status_line + " (invalid JSON error body)");
  }
}

ConnectClient::ConnectClient(HttpClient http, std::string url, std::string procedure,
                             const ClientOptions& options)
    : http_(std::move(http)), url_(std::move(url)), procedure_(std::move(procedure)) {
  UnaryFunc chain = [this](const Context& ctx, UnaryCall& call) { return Send(ctx, call); };
  for (auto it = options.interceptors.rbegin(); it != options.interceptors.rend(); ++it) {
    if (*it) chain = (*it)(std::move(chain));
  }
  chain_ = std::move(chain);
}

Error ConnectClient::CallUnary(const Context& ctx, const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite* response, const HttpHeaders& headers,
                               HttpHeaders* response_headers, HttpHeaders* response_trailers) const {
  UnaryCall call;
  call.procedure = procedure_;
  call.url = url_;
  call.request_headers = headers;
  call.request = &request;
  call.response = response;
  Error err;
  try {
    err = chain_(ctx, call);
  } catch (const std::exception& e) {
    err = NewConnectError(kCodeInternal, std::string("interceptor failed: ") + e.what());
  } catch (...) {
    err = NewConnectError(kCodeInternal, "interceptor failed");
  }
  if (response_headers) *response_headers = std::move(call.response_headers);
  if (response_trailers) *response_trailers = std::move(call.response_trailers);
  return err;
}

Error ConnectClient::Send(const Context& ctx, UnaryCall& call) const {
  if (!call.request || !call.response) return NewConnectError(kCodeInternal, "call without messages");

  HttpRequest req;
  req.method = "POST";
  req.url = call.url;
  req.headers = call.request_headers;
  req.headers.Set("Content-Type", "application/proto");
  req.headers.Set("Connect-Protocol-Version", "1");
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - Context::SteadyClock::now());
    if (left.count() <= 0) {
      return NewConnectError(kCodeDeadlineExceeded, ErrDeadlineExceeded().message(),
                             ErrDeadlineExceeded());
    }
    // The header carries at most 10 digits; a longer deadline is no deadline.
    if (left.count() <= 9'999'999'999LL) req.headers.Set("Connect-Timeout-Ms", std::to_string(left.count()));
  }
  if (!call.request->SerializeToString(&req.body)) {
    return NewConnectError(kCodeInternal, "marshal " + call.request->GetTypeName() + ": failed");
  }

  Result<HttpResponse> result = http_.Do(ctx, req);
  if (!result.ok()) {
    const Error& err = result.error();
    if (err.Is(ErrCanceled())) return NewConnectError(kCodeCanceled, err.message(), err);
    if (err.Is(ErrDeadlineExceeded())) return NewConnectError(kCodeDeadlineExceeded, err.message(), err);
    if (err.Is(ErrResponseTooLarge())) return NewConnectError(kCodeResourceExhausted, err.message(), err);
    return NewConnectError(kCodeUnavailable, err.message(), err);
  }
  HttpResponse& resp = *result;
  for (const auto& [name, value] : resp.headers.fields()) {
    if (name.size() > 8 && EqualFold(std::string_view(name).substr(0, 8), "trailer-")) {
      call.response_trailers.Add(name.substr(8), value);
    } else {
      call.response_headers.Add(name, value);
    }
  }
  if (resp.status != 200) {
    return DecodeConnectError(resp.status, resp.headers.Get("Content-Type"), resp.body);
  }
  std::string ct = resp.headers.Get("Content-Type");
  if (MediaType(ct) != "application/proto") {
    return NewConnectError(kCodeInternal,
                           "invalid content-type: \"" + ct + "\"; expecting \"application/proto\"");
  }
  std::string encoding = resp.headers.Get("Content-Encoding");
  if (!encoding.empty() && !EqualFold(encoding, "identity")) {
    return NewConnectError(kCodeInternal, "unknown compression \"" + encoding + "\"");
  }
  if (!call.response->ParseFromString(resp.body)) {
    call.response->Clear();
    return NewConnectError(kCodeInternal, "unmarshal into " + call.response->GetTypeName() +
                                              ": invalid wire-format data (" +
                                              std::to_string(resp.body.size()) + " bytes)");
  }
  return Error();
}

}  // namespace quorvel::api
