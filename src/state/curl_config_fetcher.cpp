/*
 * Performs the configuration GET with libcurl and collects the answer into an HttpResponse. Each
 * call to Get has its own easy handle and its own Transfer, which libcurl hands back to the
 * callbacks while curl_easy_perform blocks, so concurrent calls share no transfer state. The
 * callbacks gather headers and body, and OnProgress ends the transfer on cancellation or when
 * headers are late. Get then turns the outcome into a response or an error; any HTTP status counts
 * as a response.
 */
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "state/config_fetcher.h"

namespace quorvel::state {

namespace {

// std::tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Lives on the stack of Get and borrows the caller's context, so it is usable only during that
// call.
struct Transfer {
  const Context* ctx = nullptr;
  HttpResponse response;
  bool headers_done = false;
  bool header_timeout = false;
  CURL* handle = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->response.body.append(data, size * count);
  // Returning any other number than the bytes received would make libcurl abort the transfer.
  return size * count;
}

// Called for each header line, including the status line and the blank line that ends the block.
// The data is not null-terminated, so the length must be used.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) {
    transfer->headers_done = true;
    return size * count;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();  // a new response (after 100 Continue)
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    // "Traceid: abc" is stored as "traceid" with value "abc". A repeated name keeps only its last
    // value.
    transfer->response.headers[Lower(line.substr(0, colon))] = value;
  }
  return size * count;
}

// A non-zero return aborts the transfer. The abort looks the same to libcurl for both causes, so
// `header_timeout` records which one it was.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->ctx->Done()) return 1;
  // libcurl has no response-header time-out of its own: count from the
  // moment the request could be sent (connection and TLS done).
  if (!transfer->headers_done) {
    curl_off_t pretransfer = 0;
    curl_off_t total = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(transfer->handle, CURLINFO_TOTAL_TIME_T, &total);
    // Times are in microseconds, and zero means the connection is not ready yet. With pretransfer
    // at 400,000 and total at 10,500,000 the wait is 10,100,000, just over the 10 s limit.
    if (pretransfer > 0 && total - pretransfer > 10'000'000) {
      transfer->header_timeout = true;
      return 1;
    }
  }
  return 0;
}

// libcurl's own CA file setting would hide OpenSSL's default locations and
// with them SSL_CERT_FILE / SSL_CERT_DIR; load the defaults instead.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

class CurlConfigFetcher : public ConfigFetcher {
 public:
  CurlConfigFetcher() {
    static std::once_flag once;
    // Global initialisation belongs to the process, so it runs once however many fetchers are
    // built.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> Get(const Context& ctx, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error::New("http: cannot create a transfer");
    Transfer transfer;
    transfer.ctx = &ctx;
    transfer.handle = curl.get();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // libcurl keeps a pointer to the list, so the list must live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // The asterisk matches every host, so proxy variables in the environment have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for time-outs, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears libcurl's built-in CA locations, leaving the ones that OnSslContext loads.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // Progress callbacks are off by default; without this line OnProgress would not run, and
    // neither cancellation nor the header time-out would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // The two causes raised by OnProgress are tested first, since the libcurl code would only
      // say that a callback aborted.
      if (ctx.Done()) return Error::Wrap("Get " + url, ctx.Cause());
      if (transfer.header_timeout) {
        return Error::New("Get " + url + ": timeout awaiting response headers");
      }
      // libcurl may leave the buffer empty, in which case the general text for the code is used.
      std::string detail = error_buffer[0] != 0 ? error_buffer : curl_easy_strerror(rc);
      return Error::Network("Get " + url, Error::Typed(ErrorKind::kPlain, rc, detail));
    }
    // libcurl writes a long through this pointer, so an int here would be overrun where the sizes
    // differ.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
};

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  // OnHeader stores names in lower case, so lowering the requested name makes the lookup ignore
  // case.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::shared_ptr<ConfigFetcher> DefaultConfigFetcher() {
  // Initialising a function-local static is thread-safe, so simultaneous first callers get the
  // same fetcher.
  static std::shared_ptr<ConfigFetcher> fetcher = std::make_shared<CurlConfigFetcher>();
  return fetcher;
}

}  // namespace quorvel::state
