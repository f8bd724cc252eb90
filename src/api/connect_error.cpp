/*
 * Maps between Connect codes, wire names and HTTP statuses, and builds errors from them.
 * DecodeConnectError first derives a fallback code and text from the status alone, then lets the
 * JSON body replace them piece by piece, so a missing, foreign or broken body still yields an
 * error. NewConnectError is where the text is composed for all of these paths.
 */
#include "api/connect_error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

#include "core/json_nesting.h"

namespace quorvel::api {
namespace {

// Indexed by the numeric code, so the order must match enum ConnectCode: entry 7 is
// "permission_denied". Entry 0 only fills the place below the first code, and both lookups skip
// it.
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

}  // namespace

std::string MediaType(std::string_view content_type) {
  // Without a ';' find returns npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  std::string_view mt = content_type.substr(0, content_type.find(';'));
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.front()))) mt.remove_prefix(1);
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.back()))) mt.remove_suffix(1);
  std::string out(mt);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ConnectCodeName(int code) {
  if (code >= 1 && code <= 16) return std::string(kCodeNames[static_cast<size_t>(code)]);
  return "code_" + std::to_string(code);
}

std::optional<int> ConnectCodeFromName(std::string_view name) {
  // Starts at 1 so that a body naming "ok" yields no code; 0 is what ConnectErrorCode returns for
  // no Connect error.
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
  // A body refused by the nesting check is reported as invalid JSON and does not reach the parser.
  if (CheckJsonNesting(body)) return NewConnectError(fallback, status_line + " (invalid JSON error body)");
  try {
    // With exceptions off, a syntax error gives a discarded value. The catch below still covers
    // other failures, such as running out of memory.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
      return NewConnectError(fallback, status_line + " (invalid JSON error body)");
    }
    std::string message;
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) {
      message = it->get<std::string>();
    }
    int code = fallback;
    // An unknown name or a code that is not a string keeps the fallback: a 503 with
    // {"code":"busy"} stays unavailable.
    if (auto it = doc.find("code"); it != doc.end() && it->is_string()) {
      if (auto c = ConnectCodeFromName(it->get<std::string>())) code = *c;
    }
    // The status line stands in only when the body gave neither a message nor a different code. A
    // 403 with {} reads "permission_denied: HTTP status 403 Forbidden", while a 403 with
    // {"code":"not_found"} reads just "not_found".
    if (message.empty() && code == fallback) message = status_line;
    return NewConnectError(code, message);
  } catch (...) {
    return NewConnectError(fallback, status_line + " (invalid JSON error body)");
  }
}

}  // namespace quorvel::api
