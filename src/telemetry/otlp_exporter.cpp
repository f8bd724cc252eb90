/*
 * Turns batches of spans or log records into serialised OTLP requests and sends them over HTTP or
 * gRPC framing. An exporter encodes a batch on an arena, serialises it once, and hands the same
 * bytes to the sender for each attempt; the sender compresses, adds headers and framing, and
 * reduces the reply to a SendResult. The retry loop reads only that result, so the sender decides
 * what is temporary and the exporter decides how long to go on. Compression state is kept per
 * thread, while the failure notice and the shutdown flag are atomics shared by concurrent exports.
 */
#include "telemetry/otlp_exporter.h"
#include "telemetry/text.h"

#include <google/protobuf/arena.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>

#include "common/logger.h"
#include "core/backoff.h"
#include "common/version.h"
#include "telemetry/otlp_encode.h"

namespace quorvel::telemetry {

namespace {

std::string GrpcCodeName(int code) {
  // The position in the table is the gRPC status code, so the order must not change: 14 gives
  // "Unavailable", while 42 is outside the table and gives "Code(42)".
  static const char* names[] = {"OK",       "Canceled",           "Unknown",          "InvalidArgument",
                                "DeadlineExceeded", "NotFound",   "AlreadyExists",    "PermissionDenied",
                                "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                "Unimplemented", "Internal",      "Unavailable",      "DataLoss",
                                "Unauthenticated"};
  if (code >= 0 && code < 17) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

// Inflates in 16 KiB pieces and checks `limit` after each one, so a small body that expands
// enormously is stopped at most one piece past the limit. Empty input is an error, because inflate
// can make no progress on it.
Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream zs{};
  // 15 selects the largest window (32 KiB), which can read a stream made with any smaller one;
  // adding 16 makes zlib accept only the gzip wrapper. From here on each return has to call
  // inflateEnd first, or the inflate state leaks.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("gzip: inflateInit failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error::New("gzip: corrupt data");
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return Error::New("gzip: response too large");
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return out;
}

class HttpSender : public OtlpSender {
 public:
  // `url_` is computed from the member `config_`, not from the moved-from parameter, so `config_`
  // must stay declared before `url_`.
  HttpSender(OtlpClientConfig config, std::shared_ptr<api::HttpTransport> transport, Clock& clock)
      : config_(std::move(config)), client_(std::move(transport)), url_(config_.URL()), clock_(clock) {}

  SendResult Send(const Context& ctx, const std::string& message) override {
    api::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    // Configured headers go in first and the sender's own after them, so the order matters
    // wherever the names coincide.
    for (const auto& [k, v] : config_.headers.fields()) req.headers.Set(k, v);
    req.headers.Set("User-Agent", "quorvel-agent/" + version::Version());
    const bool grpc = config_.protocol == OtlpProtocol::kGrpc;
    std::string payload;
    // Compression comes before framing because the gRPC length prefix counts the bytes on the
    // wire, that is the compressed size.
    if (config_.gzip) {
      auto z = Gzip(message);
      if (!z.ok()) return {z.error()};
      payload = std::move(z).value();
    } else {
      payload = message;
    }
    if (grpc) {
      req.headers.Set("Content-Type", "application/grpc");
      req.headers.Set("TE", "trailers");
      // The "m" suffix is gRPC's unit for milliseconds, so `count()` has to yield milliseconds.
      req.headers.Set("grpc-timeout", std::to_string(config_.timeout.count()) + "m");
      if (config_.gzip) req.headers.Set("grpc-encoding", "gzip");
      req.headers.Set("grpc-accept-encoding", "gzip");
      // The gRPC message prefix: one byte for the compressed flag, then the length as four
      // big-endian bytes. A payload of 300 bytes without gzip gives 0, 0, 0, 1, 44 (1 * 256 + 44).
      std::string frame(5, '\0');
      frame[0] = config_.gzip ? 1 : 0;
      uint32_t n = static_cast<uint32_t>(payload.size());
      frame[1] = static_cast<char>(n >> 24);
      frame[2] = static_cast<char>(n >> 16);
      frame[3] = static_cast<char>(n >> 8);
      frame[4] = static_cast<char>(n);
      req.body = frame + payload;
    } else {
      req.headers.Set("Content-Type", "application/x-protobuf");
      if (config_.gzip) req.headers.Set("Content-Encoding", "gzip");
      req.body = std::move(payload);
    }

    auto resp = client_.Do(ctx, req);
    // A transport error leaves `retryable` at its default of false, so SendWithRetries gives up on
    // it at once.
    if (!resp.ok()) return {resp.error()};
    if (grpc) return GrpcResult(*resp);
    if (resp->status < 200 || resp->status > 299) {
      // Only the first 256 bytes of the reply go into the error, which keeps log lines short when
      // a proxy answers with a whole page.
      std::string body = resp->body.substr(0, 256);
      SendResult failed{Error::New("failed to send to " + url_ + ": " + std::to_string(resp->status) +
                                   (body.empty() ? "" : " (" + body + ")"))};
      failed.retryable = RetryableHttpStatus(resp->status);
      // Retry-After may be a number of seconds or a date; a date only becomes a wait when compared
      // with the wall clock. It is read for temporary failures only, since the others are not sent
      // again.
      if (failed.retryable) failed.retry_after = ParseRetryAfter(resp->headers.Get("Retry-After"), clock_.WallNow());
      return failed;
    }
    // The limit of 1 MiB applies to the decompressed body, separately from the transport's own
    // limit on received bytes.
    if (EqualFoldGzip(resp->headers.Get("Content-Encoding"))) return {Gunzip(resp->body, 1 << 20)};
    return {std::move(resp->body)};
  }

  void CloseIdleConnections() override { client_.CloseIdleConnections(); }

 private:
  static bool EqualFoldGzip(const std::string& v) { return api::EqualFold(v, "gzip"); }

  // Checks in the order in which the protocol can fail: HTTP status, then grpc-status, then the
  // message frame. A gRPC call can fail with HTTP status 200, so the body is looked at only once
  // grpc-status is 0. No path here sets `retry_after`; gRPC retries wait by the backoff alone.
  SendResult GrpcResult(const api::HttpResponse& resp) {
    if (resp.status != 200) {
      // The HTTP statuses of an overloaded or restarting proxy map to
      // UNAVAILABLE, which is retried; the others are final.
      SendResult failed{
          Error::New("rpc error: code = Unavailable desc = unexpected HTTP status " + std::to_string(resp.status))};
      failed.retryable = RetryableHttpStatus(resp.status);
      return failed;
    }
    std::string status = resp.headers.Get("grpc-status");
    // The empty case must be caught before strtol, which would turn "" into 0 and so report a
    // missing status as success.
    if (status.empty()) {
      return {Error::New("rpc error: code = Internal desc = server closed the stream without sending trailers")};
    }
    char* end = nullptr;
    long code = std::strtol(status.c_str(), &end, 10);
    // Text after the digits makes the status unreadable, and it becomes 2 (Unknown): "14" stays
    // 14, "14x" becomes 2.
    if (!end || *end != '\0') code = 2;
    if (code != 0) {
      // gRPC sends grpc-message percent-encoded, hence the decoding before it goes into the error
      // text.
      SendResult failed{Error::New("rpc error: code = " + GrpcCodeName(static_cast<int>(code)) +
                                   " desc = " + PercentDecodeLenient(resp.headers.Get("grpc-message")))};
      failed.retryable = RetryableGrpcCode(static_cast<int>(code));
      return failed;
    }
    const std::string& body = resp.body;
    // Status OK with no complete prefix counts as success with an empty response. The check also
    // keeps `body.size() - 5` below from wrapping around.
    if (body.size() < 5) return {std::string()};
    // The casts through uint8_t matter where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set the higher bits of the length.
    uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 24) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(body[3])) << 8) |
                 static_cast<uint32_t>(static_cast<uint8_t>(body[4]));
    if (n > body.size() - 5) return {Error::New("rpc error: code = Internal desc = truncated response message")};
    std::string msg = body.substr(5, n);
    if (body[0] == 1) return {Gunzip(msg, 1 << 20)};
    return {std::move(msg)};
  }

  OtlpClientConfig config_;
  api::HttpClient client_;
  std::string url_;
  Clock& clock_;  // for Retry-After dates
};

// Warns at the first failure after a success (and at the first failure of
// all), and tells when exports work again: a collector that is down for a
// day yields two lines, not one per batch.
class FailureNotice {
 public:
  explicit FailureNotice(std::string what) : what_(std::move(what)) {}
  void Report(const Error& err) {
    if (err) {
      // `exchange` returns the previous state, so of several exports failing at the same time
      // exactly one sees false and logs. The results fail, fail, ok, ok give one warning and one
      // recovery line; successes before the first failure log nothing.
      if (!failing_.exchange(true)) log::Setup().Warn("otel export failed", {{"signal", what_}, {"err", err}});
    } else if (failing_.exchange(false)) {
      log::Setup().Info("otel export recovered", {{"signal", what_}});
    }
  }

 private:
  std::string what_;
  std::atomic<bool> failing_{false};
};

// One template serves both signals; `T` picks the encoder at compile time, and anything other than
// SpanData takes the log branch. The sender is held by shared_ptr, so several exporters can use
// one connection pool.
template <typename T>
class OtlpExporter : public Exporter<T> {
 public:
  // `clock_` is a reference, so a clock given in `retry` must outlive the exporter; a null one
  // falls back to the real clock.
  OtlpExporter(std::shared_ptr<OtlpSender> sender, Resource resource, std::string what, ExportRetry retry)
      : sender_(std::move(sender)),
        resource_(std::move(resource)),
        notice_(std::move(what)),
        retry_(retry),
        clock_(retry.clock ? *retry.clock : RealClock()) {}

  Error Export(const Context& ctx, const std::vector<T>& batch) override {
    if (shut_down_.load()) return ErrExporterShutdown();
    // An empty batch succeeds without a request and without touching the failure notice, so it
    // cannot pass for a recovery.
    if (batch.empty()) return Error();
    std::string message;
    // The arena owns the request and frees it in one go when Export returns; `message` is an
    // ordinary string outside it, and retries resend that without encoding again.
    google::protobuf::Arena arena;
    if constexpr (std::is_same_v<T, SpanData>) {
      auto* req = google::protobuf::Arena::CreateMessage<otlp_collector_trace::ExportTraceServiceRequest>(&arena);
      EncodeSpansInto(resource_, batch, req);
      req->SerializeToString(&message);
    } else {
      auto* req = google::protobuf::Arena::CreateMessage<otlp_collector_logs::ExportLogsServiceRequest>(&arena);
      EncodeLogsInto(resource_, batch, req);
      req->SerializeToString(&message);
    }
    Error err = SendWithRetries(ctx, message);
    // A cancelled export (shutdown past its deadline) is not a collector fault.
    if (!ctx.Done()) notice_.Report(err);
    return err;
  }

  Error Shutdown(const Context&) override {
    // The exchange makes repeated calls harmless: only the first closes the connections. A running
    // Export is not waited for; its retry loop sees the flag after its next failed send.
    if (!shut_down_.exchange(true)) sender_->CloseIdleConnections();
    return Error();
  }

 private:
  // Sends until the collector takes the message, the failure is final, the
  // retry budget is spent or ctx ends; returns the last failure.
  Error SendWithRetries(const Context& ctx, const std::string& message) {
    ExponentialBackoff::Settings settings;
    settings.initial_interval = retry_.initial_interval;
    settings.max_interval = retry_.max_interval;
    settings.max_elapsed_time = retry_.max_elapsed_time;
    // A new backoff for each export, so every batch starts with the initial interval and its own
    // full time budget.
    ExponentialBackoff backoff(settings, clock_);
    for (;;) {
      SendResult sent = sender_->Send(ctx, message);
      if (sent.body.ok()) return Error();
      // Tested after the send, so a message gets at least one attempt even when retries are
      // disabled.
      if (!retry_.enabled || !sent.retryable || ctx.Done() || shut_down_.load()) return sent.body.error();
      Clock::Duration wait = backoff.NextBackOff();
      if (wait == ExponentialBackoff::kStop) return sent.body.error();
      // The collector's wait can only lengthen the backoff: with a backoff of 5 s, a Retry-After
      // of 30 s gives 30 s and one of 1 s still gives 5 s.
      if (sent.retry_after && *sent.retry_after > wait) wait = *sent.retry_after;
      // Gives up now if the wait would run past the budget, instead of sleeping for nothing: with
      // 60 s allowed, 50 s elapsed and a wait of 30 s, 80 > 60 ends the loop.
      if (backoff.ElapsedTime() + wait > retry_.max_elapsed_time) return sent.body.error();
      // An interrupted wait returns the collector's failure, which says more than the interruption
      // does.
      if (clock_.Sleep(ctx, wait)) return sent.body.error();
    }
  }

  std::shared_ptr<OtlpSender> sender_;
  Resource resource_;
  FailureNotice notice_;
  const ExportRetry retry_;
  Clock& clock_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

namespace {

// One deflate state per thread that compresses (the exporters' workers),
// reset between requests: a fresh deflateInit2 per request allocated and
// cleared its tables each time and, once freed, gave the heap's top back to
// the kernel, a few hundred microseconds of page faults and memset per export.
// An 8 KiB window and memLevel 7 keep the state at about 96 KiB; OTLP
// messages repeat their names and attributes within a span or record, so
// a longer window compresses them little better.
class Deflater {
 public:
  Deflater() {
    // 13 is the window (2^13 = 8 KiB) and adding 16 asks for the gzip wrapper. A failure is kept
    // in `ok_`, since a constructor has no result to return; Compress reports it on each call.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 13 + 16, 7, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  // zlib's internal state points back to its z_stream, so a copy would be unusable and would free
  // the same state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Result<std::string> Compress(std::string_view data) {
    // The reset also clears whatever a failed call left behind and sets `total_out` to 0, which
    // the final resize relies on.
    if (!ok_ || deflateReset(&zs_) != Z_OK) return Error::New("gzip: deflateInit failed");
    std::string out;
    // deflateBound is the worst-case output size, so a single deflate call with Z_FINISH can
    // complete the stream and no output loop is needed.
    out.resize(deflateBound(&zs_, static_cast<uLong>(data.size())) + 32);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs_, Z_FINISH);
    zs_.next_in = nullptr;  // the caller's buffer is not kept
    if (rc != Z_STREAM_END) return Error::New("gzip: compression failed");
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

// The deflater is built on a thread's first call and freed when the thread ends; since no two
// threads share one, no lock is needed.
Result<std::string> Gzip(std::string_view data) {
  thread_local Deflater deflater;
  return deflater.Compress(data);
}

Result<std::shared_ptr<OtlpSender>> NewOtlpSender(const OtlpClientConfig& config,
                                                  std::shared_ptr<api::HttpTransport> transport) {
  // These settings apply only to the transport built here; a transport passed in by the caller
  // brings its own protocol versions, TLS settings and limits.
  if (!transport) {
    api::HttpClientSettings s;
    s.roots = config.roots;
    s.client_certificates = config.client_certificate;
    // gRPC needs HTTP/2 because its framing and trailers are defined on it, so falling back to
    // HTTP/1.1 must not happen.
    s.http_versions = config.protocol == OtlpProtocol::kGrpc ? api::HttpVersions::kHttp2Only
                                                             : api::HttpVersions::kHttp11Only;
    s.max_idle_connections = 2;
    // Connecting gets at most 10 s of the configured time-out: 30 s is cut to 10 s, while 3 s
    // stays 3 s.
    s.connect_timeout = std::min<std::chrono::milliseconds>(config.timeout, std::chrono::seconds(10));
    s.tls_handshake_timeout = std::min<std::chrono::milliseconds>(config.timeout, std::chrono::seconds(10));
    s.response_header_timeout = config.timeout;
    s.request_timeout = config.timeout;
    s.max_response_body = 1 << 20;
    auto t = api::NewCurlTransport(std::move(s));
    if (!t.ok()) return t.error();
    transport = std::move(t).value();
  }
  return std::shared_ptr<OtlpSender>(std::make_shared<HttpSender>(config, std::move(transport), RealClock()));
}

std::shared_ptr<SpanExporter> NewOtlpSpanExporter(std::shared_ptr<OtlpSender> sender, Resource resource,
                                                  ExportRetry retry) {
  // "traces" serves only as the `signal` field of the failure and recovery log lines; the request
  // path is the sender's matter, so `sender` must have been configured for the same signal.
  return std::make_shared<OtlpExporter<SpanData>>(std::move(sender), std::move(resource), "traces", retry);
}

std::shared_ptr<LogExporter> NewOtlpLogExporter(std::shared_ptr<OtlpSender> sender, Resource resource,
                                                ExportRetry retry) {
  return std::make_shared<OtlpExporter<LogData>>(std::move(sender), std::move(resource), "logs", retry);
}

}  // namespace quorvel::telemetry
