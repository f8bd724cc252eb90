// The transport's error vocabulary in one place: the errors the libcurl
// transport makes of a failed transfer ("tls: …", "x509: …", "dial tcp …",
// errno-carrying network errors, the connection-died sentinel) and the
// classifiers that the pool flusher and the monitor loop ask about them.
// A change to a text the transport makes and to the classifier that
// recognises it belongs in the same commit, in transport_error.cpp.
//
// Plain functions of their arguments; safe to call from any thread.
#pragma once

#include <curl/curl.h>

#include <string>

#include "api/curl_request_state.h"
#include "core/error.h"

namespace quorvel::api {

// A TLS failure: the error, or an error it wraps, comes from the TLS layer
// (a failed handshake, a peer's alert, a record that is not TLS) or from
// certificate verification. False for no error.
bool isTLSError(const Error& err);

// A refused, reset, aborted or broken (EPIPE) connection, or one the
// transport saw die under the request (ErrConnectionDied). False for no
// error.
bool isConnectionError(const Error& err);

// An expired certificate on either side of the handshake: the service's
// certificate failing our verification, or the service refusing ours with
// the certificate_expired alert. False for no error.
bool IsExpiredCertificateError(const Error& err);

namespace internal {

// What the transport knows of a transfer that curl finished with an error.
struct TransferFailure {
  CURLcode result = CURLE_OK;
  std::string text;       // curl's error buffer, else curl's text for `result`
  long os_errno = 0;      // CURLINFO_OS_ERRNO
  std::string remote_ip;  // CURLINFO_PRIMARY_IP; empty before a connection
  long remote_port = 0;   // CURLINFO_PRIMARY_PORT
  std::string host;       // the URL's host, without the brackets of IPv6
  std::string port;       // the URL's port, the scheme's default when absent
};

// The server ended the handshake with an alert that refuses the client
// certificate this transfer's own handshake presented.
bool ClientCertificateRefused(const RequestState& st);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& ip, long port);

// The error of a failed transfer (result not CURLE_OK): network failures
// keep their kind and errno, TLS failures name the client certificate's
// problem when that was the cause, an oversized body wraps
// ErrResponseTooLarge.
Error TransferError(const TransferFailure& failure, const RequestState& st);

}  // namespace internal
}  // namespace quorvel::api
