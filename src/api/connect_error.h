// The Connect protocol's error model: the standard codes (shared with gRPC),
// their wire names, the code implied by an HTTP status, and the decoding of
// an error answer's body ({"code","message"} JSON) into an Error of kind
// kConnect whose code() is the Connect code and whose text is
// "<code>: <message>". Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::api {

// The standard Connect codes (shared with gRPC).
enum ConnectCode : int {
  kCodeCanceled = 1,
  kCodeUnknown = 2,
  kCodeInvalidArgument = 3,
  kCodeDeadlineExceeded = 4,
  kCodeNotFound = 5,
  kCodeAlreadyExists = 6,
  kCodePermissionDenied = 7,
  kCodeResourceExhausted = 8,
  kCodeFailedPrecondition = 9,
  kCodeAborted = 10,
  kCodeOutOfRange = 11,
  kCodeUnimplemented = 12,
  kCodeInternal = 13,
  kCodeUnavailable = 14,
  kCodeDataLoss = 15,
  kCodeUnauthenticated = 16,
};

// "permission_denied" for 7, ...; "code_<n>" for numbers outside 1..16.
std::string ConnectCodeName(int code);
std::optional<int> ConnectCodeFromName(std::string_view name);
// The code for an HTTP status without a usable error body (400 internal,
// 401 unauthenticated, 403 permission_denied, 404 unimplemented, 429, 502,
// 503 and 504 unavailable, everything else unknown).
int ConnectCodeFromHTTPStatus(int status);

// Error::Typed(kConnect, code, "<code>: <message>", cause); the text is just
// "<code>" when the message is empty.
Error NewConnectError(int code, std::string_view message, const Error& cause = Error());
// The Connect code of the first kConnect error along the chain, 0 if none.
int ConnectErrorCode(const Error& err);

// The error of a non-200 answer. Never fails, whatever the body.
Error DecodeConnectError(int http_status, std::string_view content_type, std::string_view body);

// The media type of a Content-Type value: lower case, parameters dropped.
std::string MediaType(std::string_view content_type);

}  // namespace quorvel::api
