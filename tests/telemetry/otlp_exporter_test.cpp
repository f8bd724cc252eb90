// The OTLP sender on a fake HTTP transport: what a request looks like on
// each protocol, and how answers become results (HTTP status, gRPC status
// and message from the trailers, framing faults).
#include "telemetry/otlp_exporter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>

#include "support/log_capture.h"

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace quorvel::telemetry {
namespace {

// Exercises the OTLP sender and the span exporter without a network. FakeTransport gives the same
// answer to each request and records what it was sent, so a test builds a sender on it, exports
// one span and then examines the request or the returned Error. SwitchingSender takes the place of
// the whole sender where only the exporter's reaction to repeated failure counts. The mutex guards
// the recorded requests, which are written during an export and read by the test.
class FakeTransport : public api::HttpTransport {
 public:
  explicit FakeTransport(api::HttpResponse answer) : answer_(std::move(answer)) {}
  Result<api::HttpResponse> RoundTrip(const Context&, const api::HttpRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return answer_;
  }
  void CloseIdleConnections() override {}
  // Returns a copy made under the lock. At least one request must have been recorded, since back()
  // on an empty vector is undefined.
  api::HttpRequest last() {
    std::lock_guard lock(mu_);
    return requests_.back();
  }

 private:
  std::mutex mu_;
  api::HttpResponse answer_;
  std::vector<api::HttpRequest> requests_;
};

// Inflates in a single call into a 65536-byte buffer (1 << 16), so it suits the small one-span
// bodies of these tests. The buffer is then cut to total_out, the number of bytes produced.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; plain 15 would
  // expect the zlib format.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Each id gets one nonzero byte because an all-zero trace or span id counts as invalid in W3C
// trace context.
SpanData OneSpan() {
  SpanData s;
  s.name = "monitor-run";
  s.context.trace_id[15] = 7;
  s.context.span_id[7] = 9;
  return s;
}

// For the gRPC cases the headers also carry what a server sends as trailers, such as grpc-status.
api::HttpResponse Answer(int status, api::HttpHeaders headers = {}, std::string body = "") {
  api::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The scheme is left at its default, which the tests expect to come out as https. The path serves
// HTTP only: with gRPC the expected URL has the service path in place of /v1/traces.
OtlpClientConfig Config(OtlpProtocol protocol, bool gzip) {
  OtlpClientConfig c;
  c.protocol = protocol;
  c.gzip = gzip;
  c.endpoint.host = "collector.example:4318";
  c.endpoint.path = "/v1/traces";
  c.headers.Set("x-tenant", "quorvel");
  return c;
}

TEST(OtlpSender, HttpPostsTheGzippedProtobufWithTheConfiguredHeaders) {
  auto transport = std::make_shared<FakeTransport>(Answer(200));
  auto sender = NewOtlpSender(Config(OtlpProtocol::kHttpProtobuf, true), transport);
  ASSERT_TRUE(sender.ok());
  // Export returns an Error that is false on success. The attribute map given to the exporter
  // becomes the resource, which is checked in the decoded message below.
  ASSERT_FALSE(NewOtlpSpanExporter(*sender, {{"service.name", "monitor"}})->Export(Context::Background(), {OneSpan()}));
  api::HttpRequest req = transport->last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://collector.example:4318/v1/traces");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(req.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(req.headers.Get("x-tenant"), "quorvel");
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(Gunzip(req.body)));
  // The indexed reads below need this size, so the test stops here if it is wrong.
  ASSERT_EQ(decoded.resource_spans_size(), 1);
  EXPECT_EQ(decoded.resource_spans(0).scope_spans(0).spans(0).name(), "monitor-run");
  EXPECT_EQ(decoded.resource_spans(0).resource().attributes(0).value().string_value(), "monitor");
}

TEST(OtlpSender, GrpcSendsOneLengthPrefixedCompressedMessage) {
  // The grpc-status of 0 is needed for success; a bare 200 is treated as a stream that closed
  // without trailers.
  auto transport = std::make_shared<FakeTransport>(Answer(200, {{"grpc-status", "0"}}));
  auto sender = NewOtlpSender(Config(OtlpProtocol::kGrpc, true), transport);
  ASSERT_TRUE(sender.ok());
  ASSERT_FALSE(NewOtlpSpanExporter(*sender, {})->Export(Context::Background(), {OneSpan()}));
  api::HttpRequest req = transport->last();
  EXPECT_EQ(req.url, "https://collector.example:4318/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/grpc");
  EXPECT_EQ(req.headers.Get("grpc-encoding"), "gzip");
  EXPECT_EQ(req.headers.Get("TE"), "trailers");
  // The frame starts with one flag byte and four length bytes. The check protects the indexing
  // below and substr(5).
  ASSERT_GE(req.body.size(), 5u);
  EXPECT_EQ(req.body[0], 1);  // compressed flag
  // The length is big-endian: bytes 00 00 01 02 mean 258. Each char goes through uint8_t first,
  // since a negative char such as 0x80 would otherwise be sign-extended and fill the upper bits.
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(req.body[1])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(req.body[2])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(req.body[3])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(req.body[4]));
  EXPECT_EQ(n, req.body.size() - 5);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest decoded;
  // The five prefix bytes are not part of the gzip data and must be skipped before inflating.
  EXPECT_TRUE(decoded.ParseFromString(Gunzip(req.body.substr(5))));
}

TEST(OtlpSender, AnswersBecomeResults) {
  struct Case {
    const char* name;
    OtlpProtocol protocol;
    // In the truncated row the body is built with an explicit size, because a plain C string would
    // end at its first zero byte. Its prefix announces 9 bytes and only the 3 of "abc" follow, so
    // the export fails even though grpc-status is 0.
    api::HttpResponse answer;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"http ok", OtlpProtocol::kHttpProtobuf, Answer(200), ""},
      {"http 503", OtlpProtocol::kHttpProtobuf, Answer(503, {}, "overloaded"),
       "failed to send to https://collector.example:4318/v1/traces: 503 (overloaded)"},
      {"grpc ok", OtlpProtocol::kGrpc, Answer(200, {{"grpc-status", "0"}}), ""},
      {"grpc status with an encoded message", OtlpProtocol::kGrpc,
       Answer(200, {{"grpc-status", "16"}, {"grpc-message", "bad%20certificate"}}),
       "rpc error: code = Unauthenticated desc = bad certificate"},
      {"grpc without trailers", OtlpProtocol::kGrpc, Answer(200),
       "rpc error: code = Internal desc = server closed the stream without sending trailers"},
      {"grpc over a non-200 answer", OtlpProtocol::kGrpc, Answer(502),
       "rpc error: code = Unavailable desc = unexpected HTTP status 502"},
      {"grpc truncated response message", OtlpProtocol::kGrpc,
       Answer(200, {{"grpc-status", "0"}}, std::string("\0\0\0\0\x09", 5) + "abc"),
       "rpc error: code = Internal desc = truncated response message"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>(c.answer);
    auto sender = NewOtlpSender(Config(c.protocol, false), transport);
    ASSERT_TRUE(sender.ok());
    Error err = NewOtlpSpanExporter(*sender, {})->Export(Context::Background(), {OneSpan()});
    // One comparison covers both outcomes, as a successful export is expected to have an empty
    // message.
    EXPECT_EQ(err.message(), c.want_error) << c.name;
  }
}

// A sender whose answers the test switches between failure and success.
class SwitchingSender : public OtlpSender {
 public:
  // The failure text reappears in the err field of the log line that the test counts.
  Result<std::string> Send(const Context&, const std::string&) override {
    if (fail.load()) return Error::New("connection refused");
    return std::string();
  }
  void CloseIdleConnections() override {}
  // Starts as true, so exports fail until the test clears it.
  std::atomic<bool> fail{true};
};

TEST(OtlpExporter, ACollectorThatStaysDownIsReportedOnceAndItsRecoveryOnce) {
  quorvel::testing::LogCapture capture;
  auto sender = std::make_shared<SwitchingSender>();
  auto exporter = NewOtlpSpanExporter(sender, {});
  // The caller gets the error from all five exports; only the logging is limited to one line.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(exporter->Export(Context::Background(), {OneSpan()}));
  sender->fail = false;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(exporter->Export(Context::Background(), {OneSpan()}));
  const std::string& text = capture.text();
  // Counts matches by searching again from one character past the previous hit until find returns
  // npos.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("msg=\"otel export failed\" signal=traces err=\"connection refused\""), 1u) << text;
  EXPECT_EQ(count("msg=\"otel export recovered\""), 1u) << text;
}

TEST(OtlpSender, AnExporterThatIsShutDownSendsNothing) {
  auto transport = std::make_shared<FakeTransport>(Answer(200));
  auto sender = NewOtlpSender(Config(OtlpProtocol::kHttpProtobuf, false), transport);
  ASSERT_TRUE(sender.ok());
  auto exporter = NewOtlpSpanExporter(*sender, {});
  ASSERT_FALSE(exporter->Shutdown(Context::Background()));
  // The transport would have answered 200, so this error comes from the exporter's own state after
  // Shutdown.
  EXPECT_TRUE(exporter->Export(Context::Background(), {OneSpan()}).Is(ErrExporterShutdown()));
}

}  // namespace
}  // namespace quorvel::telemetry
