/*
 * Turns a failed curl transfer into an Error, and later sorts errors by kind for callers that no
 * longer have the curl result. The two halves meet in literal text and codes: TransferError writes
 * prefixes such as "tls: " and "x509: " and attaches errnos, and the classifiers search for them.
 * No state is kept between calls.
 */
#include "api/transport_error.h"

#include <cerrno>
#include <cstdlib>

#include "api/curl_tls_hooks.h"
#include "api/http_types.h"
#include "core/system_error.h"

namespace quorvel::api {

bool isTLSError(const Error& err) {
  if (!err) return false;
  // The outermost text includes every wrapped text.
  const std::string& text = err.message();
  return text.find("certificate") != std::string::npos || text.find("tls:") != std::string::npos ||
         text.find("x509:") != std::string::npos;
}

bool isConnectionError(const Error& err) {
  if (!err) return false;
  if (err.Is(ErrConnectionDied())) return true;
  // Codes are tried before texts; the text search catches errors that carry the words but no
  // errno. ETIMEDOUT is not in the list, so the code of TransferError's timeout does not match
  // here.
  for (int code : {ECONNREFUSED, ECONNRESET, EPIPE, ECONNABORTED}) {
    if (HasErrno(err, code)) return true;
  }
  const std::string& text = err.message();
  return text.find("connection refused") != std::string::npos ||
         text.find("connection reset") != std::string::npos ||
         text.find("broken pipe") != std::string::npos;
}

bool IsExpiredCertificateError(const Error& err) {
  if (!err) return false;
  const std::string& text = err.message();
  // OpenSSL's texts, carried by TransferError: X509_V_ERR_CERT_HAS_EXPIRED
  // in the "x509: " error of our verification, and the received alert in
  // the "tls: " error of a handshake the service ended.
  return text.find("certificate has expired") != std::string::npos ||
         text.find("alert certificate expired") != std::string::npos;
}

namespace internal {
namespace {

// CURLE_PEER_FAILED_VERIFICATION is left out because TransferError gives it the "x509: " prefix
// instead of "tls: ".
bool IsTlsFailure(CURLcode result) {
  switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string JoinHostPort(const std::string& ip, long port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// A negative fatal_alert means there is no alert to judge, so it is ruled out before
// RefusesClientCertificate is asked.
bool ClientCertificateRefused(const RequestState& st) {
  return st.client_cert_presented && st.fatal_alert >= 0 && RefusesClientCertificate(st.fatal_alert);
}

// The order decides: a refusing alert wins over curl's result, then the TLS codes, then the
// remaining results one by one.
Error TransferError(const TransferFailure& f, const RequestState& st) {
  const long os_errno = f.os_errno;
  const std::string& errtext = f.text;
  // Whatever curl made of the broken connection (a TLS error, a reset, a
  // broken pipe), the server's alert is the reason.
  if (ClientCertificateRefused(st)) {
    return Error::New("tls: the server refused the client certificate: alert " + AlertText(st.fatal_alert));
  }
  if (IsTlsFailure(f.result)) {
    // The recorded certificate problem is more precise than curl's text, and it is passed on as
    // the cause too.
    if (st.client_cert_error) {
      return Error::WithCause("tls: client certificate: " + st.client_cert_error.message(), st.client_cert_error);
    }
    return Error::New("tls: " + errtext);
  }
  switch (f.result) {
    case CURLE_COULDNT_CONNECT: {
      // Without a peer address the URL's host and port stand in, as in "dial tcp example.com:443".
      std::string addr = f.remote_ip.empty() ? JoinHostPort(f.host, std::strtol(f.port.c_str(), nullptr, 10))
                                             : JoinHostPort(f.remote_ip, f.remote_port);
      return os_errno ? Error::Network("dial tcp " + addr, SystemError("connect", static_cast<int>(os_errno)))
                      : Error::Network("dial tcp " + addr, Error::New(errtext));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::Network("dial tcp", Error::New("lookup " + f.host + ": " + errtext));
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Typed(ErrorKind::kNetwork, ETIMEDOUT, "timeout: " + errtext);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error::New("x509: " + errtext);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The connection broke under the request.
      if (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED) {
        return Error::Network(f.result == CURLE_SEND_ERROR ? "write" : "read",
                              SystemError(static_cast<int>(os_errno)));
      }
      // Tested after the errnos, so a reset whose text mentions SSL stays a network error.
      if (errtext.find("SSL") != std::string::npos) return Error::New("tls: " + errtext);
      // The sentinel lets isConnectionError recognise this error even when os_errno is 0.
      return Error::Typed(ErrorKind::kNetwork, static_cast<int>(os_errno), errtext, ErrConnectionDied());
    case CURLE_GOT_NOTHING:
      return Error::Typed(ErrorKind::kNetwork, 0, "EOF");
    case CURLE_PARTIAL_FILE:
      return Error::Typed(ErrorKind::kNetwork, 0, "unexpected EOF");
    case CURLE_WRITE_ERROR:
      // Curl reports a write error whenever the body callback refuses data; too_large singles out
      // the size limit.
      if (st.too_large) {
        return Error::WithCause("response body too large (limit " + std::to_string(st.body_limit) + " bytes)",
                                ErrResponseTooLarge());
      }
      return Error::New(errtext);
    default:
      return Error::New(errtext);
  }
}

}  // namespace internal
}  // namespace quorvel::api
