#include "api/secure_endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace quorvel::api {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The URL's host as curl reads it (an IPv6 literal without its brackets),
// or empty when it does not parse.
std::string HostOf(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return "";
  std::string host;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    // curl allocates part, so the text is copied into host before curl_free releases it.
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) host = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  // inet_pton rejects brackets, so "[::1]" has to become "::1" before the loopback test.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

Error RequireTLSUnlessLoopback(std::string_view variable, const std::string& url) {
  if (Lower(url.substr(0, 7)) != "http://") return Error();
  const std::string host = HostOf(url);
  if (host.empty() || IsLoopbackHost(host)) return Error();
  return Error::New(std::string(variable) + " \"" + url +
                    "\": http:// would send the monitor's credentials in the clear; use https:// "
                    "(http:// is accepted only for loopback hosts: 127.0.0.0/8, ::1, localhost)");
}

}  // namespace quorvel::api
