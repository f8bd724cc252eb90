// ConfigFetcher is the HTTP GET that the configuration fetch needs, behind a
// small interface so the state object does not depend on a transport. The
// process-wide implementation (DefaultConfigFetcher) is libcurl with the
// configuration client's settings: the system trust store (OpenSSL's default
// paths, so SSL_CERT_FILE / SSL_CERT_DIR apply), no client certificate, no
// proxy, HTTP/1.1, 10 s to connect (TCP and TLS), 10 s for the response
// headers, 30 s for the whole request, TCP keep-alive every 30 s.
//
// Implementations must be safe for concurrent use; Get ends early when the
// context is cancelled.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::state {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Header value by case-insensitive name; empty when absent.
  std::string Header(const std::string& name) const;
};

class ConfigFetcher {
 public:
  virtual ~ConfigFetcher() = default;
  virtual Result<HttpResponse> Get(const Context& ctx, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers) = 0;
};

// The process-wide configuration HTTP client, created on first use.
std::shared_ptr<ConfigFetcher> DefaultConfigFetcher();

}  // namespace quorvel::state
