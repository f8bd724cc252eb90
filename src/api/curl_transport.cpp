// The libcurl transport behind HttpClient.
//
// Connection reuse without sharing curl state between threads: the transport
// keeps a pool of "slots", each a private multi handle with one easy handle.
// The multi handle owns the slot's connection cache (at most one connection),
// so a slot checked out by one thread for one request keeps its connection
// for the next request to the same origin. Closing idle connections means
// destroying idle slots. The multi interface also lets a cancelled context
// wake the transfer at once (curl_multi_wakeup) and lets the loop enforce the
// TLS-handshake and response-header time-outs that curl does not have.
//
// A request is sent at most once per RoundTrip. When a reused connection dies
// before any answer, curl would quietly send the request again on a new
// connection, although the server may have processed it already; the
// pre-request callback refuses every attempt after the first, and the
// RoundTrip fails with ErrConnectionDied so that the caller decides (the pool
// flusher retries once, and logs it).

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "api/curl_request_state.h"
#include "api/curl_tls_hooks.h"
#include "api/http_client.h"
#include "api/ip_version.h"
#include "api/transport_error.h"

namespace quorvel::api {
namespace {

using internal::CurrentRequest;
using internal::JoinHostPort;
using internal::RequestState;
using internal::SslCtxCallback;

using SteadyClock = std::chrono::steady_clock;

// curl's global setup has to finish before other threads use curl; call_once makes concurrent
// first callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* st = static_cast<RequestState*>(user);
  size_t len = size * n;
  // Tested before the copy, so the body does not grow past the limit, while a body of exactly
  // body_limit bytes is accepted. With a limit of 65536 and 65000 bytes held, a chunk of 536
  // passes and one of 537 ends the transfer.
  if (st->body.size() + len > st->body_limit) {
    st->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  // An exception must not cross curl's C frames, so a failed allocation also becomes a short
  // count, with too_large left false.
  try {
    st->body.append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* st = static_cast<RequestState*>(user);
  size_t len = size * n;
  try {
    std::string_view line(data, len);
    // Set by whichever header line comes first, a 1xx status line included, and ends the wait for
    // response headers in the transfer loop.
    st->header_seen = true;
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after 1xx answers): only the final headers count.
      st->headers = HttpHeaders();
      return len;
    }
    // Only the first colon splits the line, so a value such as "10:30" stays whole. The blank line
    // that closes the headers has no colon and must still return len, because a shorter count
    // aborts the transfer.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    st->headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
  return len;
}

// Runs each time curl is about to send the request on a connection: once,
// unless a reused connection died before any answer and curl wants to try
// again on a new one. That second attempt is refused.
int PreRequest(void* user, char*, char*, int, int) noexcept {
  auto* st = static_cast<RequestState*>(user);
  if (++st->send_attempts == 1) return CURL_PREREQFUNC_OK;
  // Lets RoundTrip tell this refusal from other failures and answer with ErrConnectionDied.
  st->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// The method as the request's error texts name it: "Post", "Get".
std::string TitleCaseMethod(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); i++) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

// Pairs one multi handle with one easy handle. A slot is owned either by idle_ or by the RoundTrip
// that checked it out, which the unique_ptr enforces, since curl handles must not be used by two
// threads at once.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // origin of the connection kept in the cache
  SteadyClock::time_point idle_since;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // One cached connection matches the single origin string; Checkout would know nothing of a
    // second one.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The easy handle goes first, as curl wants easy handles gone before their multi handle is
    // cleaned up.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the cached connection
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi && easy; }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The parts of a request URL that pick a pooled connection: requests with
// the same origin (scheme, host, port and IP version) may share one.
struct Target {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // the scheme's default when the URL has none
  std::string origin;
};

Result<Target> ParseTarget(const std::string& url, IPVersion ipv) {
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error::New("invalid URL");
  }
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  Target t;
  t.scheme = part(CURLUPART_SCHEME, 0);
  t.host = part(CURLUPART_HOST, 0);
  t.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (t.scheme != "http" && t.scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + t.scheme + "\"");
  }
  if (!t.host.empty() && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.origin = t.scheme + "://" + t.host + ":" + t.port + "/" + std::to_string(static_cast<int>(ipv));
  return t;
}

// Tells the context's connection hook, once per request, which connection
// the request got, as soon as curl has one ready for the transfer.
class ConnectionReporter {
 public:
  explicit ConnectionReporter(const Context& ctx) : hook_(ConnectionHookFromContext(ctx)) {}

  void Report(CURL* e) {
    if (called_ || !hook_ || !*hook_) return;
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0)
      return;
    called_ = true;
    ConnectionInfo info;
    char* ip = nullptr;
    long port = 0;
    long new_connections = 0;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
    info.remote_ip = ip ? ip : "";
    info.remote_port = static_cast<int>(port);
    info.remote_addr = JoinHostPort(info.remote_ip, port);
    info.reused = new_connections == 0;
    try {
      (*hook_)(info);
    } catch (...) {
    }
  }

 private:
  const ConnectionHook* hook_;
  bool called_ = false;
};

// How the transfer loop ended: curl's result when the transfer finished,
// or the reason the loop abandoned it (context done, phase time-out).
struct TransferOutcome {
  CURLcode result = CURLE_OK;
  Error aborted;
};

// What curl knows about a finished transfer, read before the slot goes back
// to the pool.
struct TransferInfo {
  long status = 0;
  long new_connections = 0;
  long os_errno = 0;
  long remote_port = 0;
  std::string remote_ip;
};

TransferInfo ReadTransferInfo(CURL* e) {
  TransferInfo info;
  char* ip = nullptr;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &info.status);
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &info.new_connections);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &info.os_errno);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &info.remote_port);
  info.remote_ip = ip ? ip : "";
  return info;
}

// What the request tells of the certificate its own handshake presented;
// nothing for a reused connection, a request that never got that far or one
// abandoned by the caller (its context, a time-out).
std::optional<ClientCertificateOutcome> CertificateOutcome(const TransferOutcome& outcome, const RequestState& st) {
  if (!st.client_cert_presented || outcome.aborted) return std::nullopt;
  if (outcome.result == CURLE_OK || st.header_seen) return ClientCertificateOutcome::kAnswered;
  if (internal::ClientCertificateRefused(st)) return ClientCertificateOutcome::kRefused;
  // A TLS 1.3 server judges the certificate after the client has finished
  // its part of the handshake, and some servers then just close: the
  // client hears of it only as a connection that died under its request.
  switch (outcome.result) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return ClientCertificateOutcome::kEndedUnanswered;
    default:
      return std::nullopt;
  }
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(HttpClientSettings settings) : settings_(std::move(settings)) {
    hook_.provider = settings_.client_certificates;
    hook_.log_certificates = settings_.log_server_certificates;
    hook_.system_store = !settings_.roots.has_value();
    if (settings_.client_certificates) hook_.sessions = std::make_shared<internal::TlsSessionCache>();
    if (settings_.roots) hook_.roots = internal::SharedTrustStore(settings_.roots->certificates());
  }
  ~CurlTransport() override { CloseIdleConnections(); }

  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& request) override;
  void CloseIdleConnections() override;

 private:
  Result<Target> TargetOf(const std::string& url, IPVersion ipv);
  std::unique_ptr<Slot> Checkout(const std::string& origin);
  void Checkin(std::unique_ptr<Slot> slot, std::string origin);
  Error Configure(CURL* easy, const Context& ctx, const HttpRequest& request, RequestState* st,
                  curl_slist** headers, char* errbuf);
  void SetConnectionOptions(CURL* easy, const Context& ctx);
  void SetTlsOptions(CURL* easy);
  TransferOutcome Transfer(CURLM* multi, CURL* easy, const Context& ctx, const Target& target,
                           const RequestState& st);
  Error CheckPhaseTimeouts(CURL* easy, const Target& target, const RequestState& st,
                           SteadyClock::duration elapsed, std::chrono::nanoseconds& next_check) const;

  const HttpClientSettings settings_;
  internal::TlsHookData hook_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Slot>> idle_;  // oldest first

  // Parsed request URLs: a client sends to a handful of URLs again and
  // again, and curl's URL parser costs more than the rest of a request's
  // set-up. Bounded; emptied when full.
  static constexpr size_t kMaxTargets = 64;
  std::mutex targets_mu_;
  std::unordered_map<std::string, Target> targets_;  // GUARDED_BY(targets_mu_)
};

Result<Target> CurlTransport::TargetOf(const std::string& url, IPVersion ipv) {
  std::string key = url;
  key.push_back(static_cast<char>('0' + static_cast<int>(ipv)));
  {
    std::lock_guard<std::mutex> lock(targets_mu_);
    if (auto it = targets_.find(key); it != targets_.end()) return it->second;
  }
  Result<Target> target = ParseTarget(url, ipv);
  if (!target.ok()) return target;
  std::lock_guard<std::mutex> lock(targets_mu_);
  if (targets_.size() >= kMaxTargets) targets_.clear();
  targets_.emplace(std::move(key), *target);
  return target;
}

std::unique_ptr<Slot> CurlTransport::Checkout(const std::string& origin) {
  std::vector<std::unique_ptr<Slot>> expired;
  std::unique_ptr<Slot> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = SteadyClock::now();
    // Checkin stamps and appends under the same lock, so idle_ is ordered by idle_since and the
    // scan can stop at the first slot that is young enough. With a lifetime of 120 s, a slot idle
    // for exactly 120 s is dropped.
    while (!idle_.empty() && now - idle_.front()->idle_since >= settings_.idle_connection_lifetime) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    // Searching from the newest end picks the connection least likely to have been closed by the
    // server and lets older ones age out at the front.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin == origin) {
        found = std::move(*it);
        // base() of a reverse iterator points one element past it, so next(it).base() names the
        // slot just taken. The erase invalidates the iterators, hence the break.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  expired.clear();  // cleaned up outside the lock
  if (!found) found = std::make_unique<Slot>();
  return found;
}

void CurlTransport::Checkin(std::unique_ptr<Slot> slot, std::string origin) {
  // Declared outside the locked block so that evicted slots are destroyed after the lock is
  // released; closing a connection can do network I/O.
  std::vector<std::unique_ptr<Slot>> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A maximum of 0 turns reuse off: the connection is closed when this method returns.
    if (settings_.max_idle_connections == 0) {
      evicted.push_back(std::move(slot));
    } else {
      slot->origin = std::move(origin);
      slot->idle_since = SteadyClock::now();
      idle_.push_back(std::move(slot));
      // The maximum counts slots of all origins together. With a maximum of 10, an eleventh slot
      // pushes out the one that has been idle longest.
      while (idle_.size() > settings_.max_idle_connections) {
        evicted.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
    }
  }
}

void CurlTransport::CloseIdleConnections() {
  std::deque<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Slots in use by a RoundTrip are not in idle_, so their transfers go on and they can enter
    // the pool later.
    idle.swap(idle_);
  }
}

long Milliseconds(std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(d.count(), 1)); }
long Seconds(std::chrono::milliseconds d) { return std::max<long>(1, static_cast<long>(d.count() / 1000)); }

// HTTP version, time-outs, keep-alive, connection age and IP version.
void CurlTransport::SetConnectionOptions(CURL* e, const Context& ctx) {
  long http_version = CURL_HTTP_VERSION_1_1;
  if (settings_.http_versions == HttpVersions::kHttp2Offered) http_version = CURL_HTTP_VERSION_2TLS;
  if (settings_.http_versions == HttpVersions::kHttp2Only) http_version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, http_version);
  // curl's connect time-out covers TCP and TLS together; the TLS part alone
  // is watched by the transfer loop.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   Milliseconds(settings_.connect_timeout + settings_.tls_handshake_timeout));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Milliseconds(settings_.request_timeout));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Milliseconds(settings_.expect_continue_timeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(settings_.tcp_keepalive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(settings_.tcp_keepalive));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(settings_.idle_connection_lifetime));
  // A transfer ended (cancelled, timed out) while its name lookup still runs
  // leaves that lookup to finish on its own thread instead of waiting for it
  // when the handle is taken off the multi handle: a resolver that does not
  // answer would otherwise hold up a stop for its whole time-out.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  switch (GetIPVersionFromContext(ctx)) {
    case IPVersion::k4: curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4); break;
    case IPVersion::k6: curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6); break;
    default: curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_WHATEVER); break;
  }
}

// Trust, the TLS session cache and the hook that installs the shared trust
// store and the certificate callbacks on each new connection's SSL_CTX.
void CurlTransport::SetTlsOptions(CURL* e) {
  // The roots go in as the shared store (SslCtxCallback); the PEM bundle is
  // the fallback when that store could not be built.
  if (settings_.roots && !hook_.roots) {
    const std::string& pem = settings_.roots->pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Without this curl also trusts its built-in bundle and directory; the
  // system store comes from OpenSSL's defaults (SslCtxCallback).
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (settings_.client_certificates) {
    // curl's cache would resume a session made with an older certificate
    // and so present that one again; the hooks keep sessions with their
    // certificate instead (TlsSessionCache).
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (settings_.client_certificates || settings_.log_server_certificates || !settings_.roots || hook_.roots) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &hook_);
  }
}


void SetMethodAndBody(CURL* e, const HttpRequest& request) {
  bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                  request.method == "PATCH";
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The request's header fields as curl's list, with curl's own Accept and
// Content-Type defaults removed where the caller set none.
Result<std::unique_ptr<curl_slist, SlistFree>> HeaderList(const HttpHeaders& headers) {
  std::unique_ptr<curl_slist, SlistFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers.fields()) {
    // A header field may not smuggle further fields or a second request.
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 ", 5)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New("invalid header field " + std::string(name.empty() ? "(empty)" : name));
    }
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!headers.Has("Accept")) ok = ok && append("Accept:");
  if (!headers.Has("Content-Type")) ok = ok && append("Content-Type:");
  if (!ok) return Error::New("out of memory");
  return list;
}


Error CurlTransport::Configure(CURL* e, const Context& ctx, const HttpRequest& request,
                               RequestState* st, curl_slist** headers, char* errbuf) {
  Result<std::unique_ptr<curl_slist, SlistFree>> list = HeaderList(request.headers);
  if (!list.ok()) return list.error();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  SetConnectionOptions(e, ctx);
  SetTlsOptions(e);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, st);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, st);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, PreRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, st);
  SetMethodAndBody(e, request);
  *headers = list->release();
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, *headers);
  return Error();
}

// Phase time-outs, from curl's own timers (microseconds since the start;
// zero until reached): the TLS handshake once TCP is connected, and the
// response headers once the request is sent. Shortens `next_check` to the
// next limit that can pass.
Error CurlTransport::CheckPhaseTimeouts(CURL* e, const Target& target, const RequestState& st,
                                        SteadyClock::duration elapsed,
                                        std::chrono::nanoseconds& next_check) const {
  curl_off_t t_connect = 0, t_app = 0, t_pre = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &t_connect);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &t_app);
  curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &t_pre);
  if (target.scheme == "https" && t_connect > 0 && t_app == 0 && t_pre == 0) {
    auto limit = std::chrono::microseconds(t_connect) + settings_.tls_handshake_timeout;
    if (elapsed >= limit) return Error::New("tls handshake timeout");
    next_check = std::min<std::chrono::nanoseconds>(next_check, limit - elapsed);
  }
  if (t_pre > 0 && !st.header_seen) {
    auto limit = std::chrono::microseconds(t_pre) + settings_.response_header_timeout;
    if (elapsed >= limit) return Error::New("timeout awaiting response headers");
    next_check = std::min<std::chrono::nanoseconds>(next_check, limit - elapsed);
  }
  return Error();
}

// Drives the transfer of `easy` on `multi` until it finishes, the context
// ends or a phase time-out passes; reports the connection on the way.
TransferOutcome CurlTransport::Transfer(CURLM* m, CURL* e, const Context& ctx, const Target& target,
                                        const RequestState& st) {
  TransferOutcome outcome;
  ConnectionReporter reporter(ctx);
  const auto start = SteadyClock::now();
  const auto deadline = ctx.Deadline();
  curl_multi_add_handle(m, e);
  {
    // Wakes curl_multi_poll from the cancelling thread; the loop then sees
    // ctx.Done() and abandons the transfer.
    CancelRegistration cancel = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        outcome.aborted = Error::New(std::string("curl: ") + curl_multi_strerror(mc));
        break;
      }
      bool done = false;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          outcome.result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      reporter.Report(e);
      if (ctx.Done()) {
        outcome.aborted = ctx.Err();
        break;
      }
      std::chrono::nanoseconds next_check = std::chrono::seconds(1);
      if (deadline) {
        next_check = std::min<std::chrono::nanoseconds>(
            next_check, std::max<std::chrono::nanoseconds>(*deadline - SteadyClock::now(), {}));
      }
      if (Error err = CheckPhaseTimeouts(e, target, st, SteadyClock::now() - start, next_check)) {
        outcome.aborted = err;
        break;
      }
      int wait_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_check).count()) + 1;
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }
    reporter.Report(e);
  }  // the cancel callback is gone before the slot can move on
  curl_multi_remove_handle(m, e);
  return outcome;
}

Result<HttpResponse> CurlTransport::RoundTrip(const Context& ctx, const HttpRequest& request) {
  const std::string op = TitleCaseMethod(request.method) + " \"" + request.url + "\"";
  if (Error err = ctx.Err()) return Error::Wrap(op, err);
  Result<Target> target = TargetOf(request.url, GetIPVersionFromContext(ctx));
  if (!target.ok()) return Error::Wrap(op, target.error());

  GlobalInit();
  std::unique_ptr<Slot> slot = Checkout(target->origin);
  if (!slot->ok()) return Error::Wrap(op, Error::New("could not create a curl handle"));
  CURL* e = slot->easy;
  curl_easy_reset(e);

  RequestState st;
  st.ctx = &ctx;
  st.host = target->host;
  st.origin = target->origin;
  st.body_limit = settings_.max_response_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* raw_headers = nullptr;
  if (Error err = Configure(e, ctx, request, &st, &raw_headers, errbuf)) {
    Checkin(std::move(slot), target->origin);
    return Error::Wrap(op, err);
  }
  std::unique_ptr<curl_slist, SlistFree> header_list(raw_headers);

  TransferOutcome outcome;
  {
    CurrentRequest current(&st);
    outcome = Transfer(slot->multi, e, ctx, *target, st);
  }
  TransferInfo info = ReadTransferInfo(e);
  std::string errtext = errbuf[0] ? errbuf : curl_easy_strerror(outcome.result);
  Checkin(std::move(slot), target->origin);

  Error err;
  if (outcome.aborted) {
    err = outcome.aborted;
  } else if (st.resend_refused) {
    err = ErrConnectionDied();
  } else if (outcome.result != CURLE_OK) {
    internal::TransferFailure failure{outcome.result, errtext, info.os_errno, info.remote_ip, info.remote_port,
                                      target->host, target->port};
    err = internal::TransferError(failure, st);
  }
  // The provider may replace a certificate the server will not take.
  if (std::optional<ClientCertificateOutcome> verdict = CertificateOutcome(outcome, st); verdict && hook_.provider) {
    hook_.provider->ReportClientCertificate(*st.client_cert_presented, *verdict, err);
  }
  if (err) return Error::Wrap(op, err);

  HttpResponse resp;
  resp.status = static_cast<int>(info.status);
  resp.headers = std::move(st.headers);
  resp.body = std::move(st.body);
  resp.remote_ip = std::move(info.remote_ip);
  resp.remote_port = static_cast<int>(info.remote_port);
  resp.reused_connection = info.new_connections == 0;
  return resp;
}

}  // namespace

Result<std::shared_ptr<HttpTransport>> NewCurlTransport(HttpClientSettings settings) {
  GlobalInit();
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Checked when the transport is created, so a libcurl built without TLS shows up before the
  // first https request.
  if (!info || !(info->features & CURL_VERSION_SSL)) return Error::New("libcurl without TLS support");
  return std::shared_ptr<HttpTransport>(std::make_shared<CurlTransport>(std::move(settings)));
}

}  // namespace quorvel::api
