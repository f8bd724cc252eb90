// The OTLP sender on a fake HTTP transport: what a request looks like on
// each protocol, and how answers become results (HTTP status, gRPC status
// and message from the trailers, framing faults).
#include "telemetry/otlp_exporter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "support/instant_clock.h"
#include "support/capture_handler.h"
#include "support/scripted_transport.h"

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace quorvel::telemetry {
namespace {

using ::quorvel::testing::ScriptedAnswer;
using ::quorvel::testing::ScriptedTransport;

// Inflates one gzip stream into a fixed buffer of 65536 bytes. Callers must keep the plain data
// within that size, which the Gzip test asserts for its inputs.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib expect a gzip header and
  // trailer instead of its own zlib wrapper.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  // By default zlib declares next_in as a non-const pointer although inflate only reads from it,
  // hence the const_cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH fits because the whole input and all the output space are handed over at once, so one
  // call can complete the stream.
  inflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes produced, otherwise the zero padding would be part of the
  // result.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The deflate state is kept between calls: each result must still be a
// complete gzip member of its own input only, whatever came before.
TEST(Gzip, EachCallIsAWholeStreamOfItsOwnInput) {
  std::string large;
  for (int i = 0; i < 3000; ++i) large += "span " + std::to_string(i * 7919 % 1013) + ";";  // beyond the window
  // The order matters. "short" comes once after the large text and once after a 9000-byte slice,
  // so equal output shows that the predecessor has no influence. The slice repeats text of the
  // first input, so a match reaching back into an earlier call would make it impossible to inflate
  // on its own.
  const std::string inputs[] = {large, "short", "", large.substr(100, 9000), "short"};
  std::vector<std::string> first_round;
  for (const std::string& in : inputs) {
    auto z = Gzip(in);
    ASSERT_TRUE(z.ok()) << z.error().message();
    // Keeps the input inside the fixed output buffer of Gunzip.
    ASSERT_LT(in.size(), 1u << 16);
    EXPECT_EQ(Gunzip(*z), in);
    first_round.push_back(*z);
  }
  EXPECT_EQ(first_round[1], first_round[4]);  // nothing carried over from the call before
  EXPECT_LT(first_round[0].size(), large.size() / 3);
}

// One non-zero byte in each id is enough to make the span valid, since OpenTelemetry treats an
// all-zero trace or span id as invalid.
SpanData OneSpan() {
  SpanData s;
  s.name = "monitor-run";
  s.context.trace_id[15] = 7;
  s.context.span_id[7] = 9;
  return s;
}

// Takes the headers before the body, the reverse of Reply, because most rows need headers but no
// body. gRPC rows pass grpc-status and grpc-message through the same headers argument.
ScriptedAnswer Answer(int status, api::HttpHeaders headers = {}, std::string body = "") {
  return ::quorvel::testing::Reply(status, std::move(body), std::move(headers));
}

// The host carries its port, and the scheme is left at its default, which the tests expect to be
// https. The path matters for HTTP only: the gRPC test uses this same configuration and expects
// the service method in its place.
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
  auto transport = ScriptedTransport::Answering(Answer(200));
  auto sender = NewOtlpSender(Config(OtlpProtocol::kHttpProtobuf, true), transport);
  ASSERT_TRUE(sender.ok());
  // Export returns an error that converts to false when empty, so ASSERT_FALSE means the batch was
  // accepted. The resource attribute given here is looked up again in the decoded request below.
  ASSERT_FALSE(NewOtlpSpanExporter(*sender, {{"service.name", "monitor"}})->Export(Context::Background(), {OneSpan()}));
  api::HttpRequest req = transport->Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://collector.example:4318/v1/traces");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(req.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(req.headers.Get("x-tenant"), "quorvel");
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest decoded;
  // The body has to be decompressed first, because with HTTP the gzip stream covers the whole
  // protobuf message.
  ASSERT_TRUE(decoded.ParseFromString(Gunzip(req.body)));
  ASSERT_EQ(decoded.resource_spans_size(), 1);
  EXPECT_EQ(decoded.resource_spans(0).scope_spans(0).spans(0).name(), "monitor-run");
  EXPECT_EQ(decoded.resource_spans(0).resource().attributes(0).value().string_value(), "monitor");
}

TEST(OtlpSender, GrpcSendsOneLengthPrefixedCompressedMessage) {
  // The grpc-status entry is required for success: a plain 200 without it counts as a stream
  // closed without trailers.
  auto transport = ScriptedTransport::Answering(Answer(200, {{"grpc-status", "0"}}));
  auto sender = NewOtlpSender(Config(OtlpProtocol::kGrpc, true), transport);
  ASSERT_TRUE(sender.ok());
  ASSERT_FALSE(NewOtlpSpanExporter(*sender, {})->Export(Context::Background(), {OneSpan()}));
  api::HttpRequest req = transport->Requests().back();
  EXPECT_EQ(req.url, "https://collector.example:4318/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/grpc");
  EXPECT_EQ(req.headers.Get("grpc-encoding"), "gzip");
  EXPECT_EQ(req.headers.Get("TE"), "trailers");
  // A gRPC message starts with one flag byte and four length bytes. The assertion also protects
  // the indexing below.
  ASSERT_GE(req.body.size(), 5u);
  EXPECT_EQ(req.body[0], 1);  // compressed flag
  // The length is big-endian, so the bytes 0, 0, 1, 2 mean 258. Each byte goes through uint8_t
  // first because char may be signed, and 0x80 would otherwise widen to 0xffffff80 and spoil the
  // upper bits.
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(req.body[1])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(req.body[2])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(req.body[3])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(req.body[4]));
  // Equality shows that the body is exactly one message with nothing behind it.
  EXPECT_EQ(n, req.body.size() - 5);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest decoded;
  // The five prefix bytes are not part of the gzip stream and must be cut off before inflating.
  EXPECT_TRUE(decoded.ParseFromString(Gunzip(req.body.substr(5))));
}

TEST(OtlpSender, AnswersBecomeResultsAndSayWhetherToRetry) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    OtlpProtocol protocol;
    ScriptedAnswer answer;
    std::string want_error;  // empty: success
    bool retryable;
    std::optional<Clock::Duration> retry_after;
  };
  // Expected HTTP error texts contain this URL, while the gRPC texts carry the status code name
  // and description instead.
  const std::string url = "https://collector.example:4318/v1/traces";
  // Over HTTP 429, 502, 503 and 504 may be retried, 500 and 400 may not. Retry-After is kept only
  // with a retryable status: 500 with "1" yields no wait, and the unreadable "soon" on 504 leaves
  // the retry but gives no wait. In the truncated gRPC row the prefix announces 9 bytes and 3
  // follow; its string is built with an explicit length of 5 because the literal starts with zero
  // bytes.
  const std::vector<Case> cases = {
      {"http ok", OtlpProtocol::kHttpProtobuf, Answer(200), "", false, std::nullopt},
      {"http 503", OtlpProtocol::kHttpProtobuf, Answer(503, {}, "overloaded"),
       "failed to send to " + url + ": 503 (overloaded)", true, std::nullopt},
      {"http 429 with Retry-After", OtlpProtocol::kHttpProtobuf, Answer(429, {{"Retry-After", "7"}}),
       "failed to send to " + url + ": 429", true, seconds(7)},
      {"http 502", OtlpProtocol::kHttpProtobuf, Answer(502), "failed to send to " + url + ": 502", true, std::nullopt},
      {"http 504", OtlpProtocol::kHttpProtobuf, Answer(504, {{"Retry-After", "soon"}}),
       "failed to send to " + url + ": 504", true, std::nullopt},
      {"http 500 is final", OtlpProtocol::kHttpProtobuf, Answer(500, {{"Retry-After", "1"}}),
       "failed to send to " + url + ": 500", false, std::nullopt},
      {"http 400 is final", OtlpProtocol::kHttpProtobuf, Answer(400), "failed to send to " + url + ": 400", false,
       std::nullopt},
      {"grpc ok", OtlpProtocol::kGrpc, Answer(200, {{"grpc-status", "0"}}), "", false, std::nullopt},
      {"grpc status with an encoded message", OtlpProtocol::kGrpc,
       Answer(200, {{"grpc-status", "16"}, {"grpc-message", "bad%20certificate"}}),
       "rpc error: code = Unauthenticated desc = bad certificate", false, std::nullopt},
      {"grpc unavailable", OtlpProtocol::kGrpc, Answer(200, {{"grpc-status", "14"}}),
       "rpc error: code = Unavailable desc = ", true, std::nullopt},
      {"grpc resource exhausted", OtlpProtocol::kGrpc, Answer(200, {{"grpc-status", "8"}}),
       "rpc error: code = ResourceExhausted desc = ", true, std::nullopt},
      {"grpc invalid argument is final", OtlpProtocol::kGrpc, Answer(200, {{"grpc-status", "3"}}),
       "rpc error: code = InvalidArgument desc = ", false, std::nullopt},
      {"grpc without trailers", OtlpProtocol::kGrpc, Answer(200),
       "rpc error: code = Internal desc = server closed the stream without sending trailers", false, std::nullopt},
      {"grpc over a 502 answer", OtlpProtocol::kGrpc, Answer(502),
       "rpc error: code = Unavailable desc = unexpected HTTP status 502", true, std::nullopt},
      {"grpc over a 404 answer", OtlpProtocol::kGrpc, Answer(404),
       "rpc error: code = Unavailable desc = unexpected HTTP status 404", false, std::nullopt},
      {"grpc truncated response message", OtlpProtocol::kGrpc,
       Answer(200, {{"grpc-status", "0"}}, std::string("\0\0\0\0\x09", 5) + "abc"),
       "rpc error: code = Internal desc = truncated response message", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto transport = ScriptedTransport::Answering(c.answer);
    auto sender = NewOtlpSender(Config(c.protocol, false), transport);
    ASSERT_TRUE(sender.ok());
    // The payload is arbitrary text, not protobuf, since the outcome under test depends on the
    // answer alone.
    SendResult sent = (*sender)->Send(Context::Background(), "message");
    // This is read for successful rows too, where the message is expected to be empty.
    EXPECT_EQ(sent.body.error().message(), c.want_error) << c.name;
    EXPECT_EQ(sent.retryable, c.retryable) << c.name;
    EXPECT_EQ(sent.retry_after, c.retry_after) << c.name;
  }
}

TEST(ExportRetry, RetryAfterIsSecondsOrAnHttpDate) {
  using std::chrono::seconds;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const Clock::WallTime now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string value;
    std::optional<Clock::Duration> want;
  };
  // A date is turned into the distance from now: 08:50:07 minus 08:49:37 is 30 seconds, and a past
  // date gives zero instead of a negative wait. A number too large to hold is capped at 999999999
  // seconds. Surrounding blanks are accepted, but signs, fractions, zones other than GMT and text
  // after the date make the value unusable, which is different from a wait of zero.
  const std::vector<Case> cases = {
      {"0", seconds(0)},
      {"120", seconds(120)},
      {" 3 ", seconds(3)},
      {"99999999999999999999", seconds(999'999'999)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},  // in the past: no wait
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 CET", std::nullopt},
      {"Sun, 06 Foo 1994 08:50:07 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << "\"" << c.value << "\"";
}

// A sender that answers from a script, then succeeds; records what it sent.
class ScriptedSender : public OtlpSender {
 public:
  explicit ScriptedSender(std::vector<SendResult> script) : script_(std::move(script)) {}
  // Records the request before choosing the answer, so failed attempts count in sent as well. Once
  // the script is used up, each further call succeeds with an empty response body.
  SendResult Send(const Context&, const std::string& request) override {
    sent.push_back(request);
    if (next_ < script_.size()) return script_[next_++];
    return {std::string()};
  }
  void CloseIdleConnections() override {}
  std::vector<std::string> sent;

 private:
  std::vector<SendResult> script_;
  size_t next_ = 0;
};

// Sets the retry fields by hand, since no HTTP answer is parsed in these tests. The error text
// merely mirrors the flag.
SendResult Failure(bool retryable, std::optional<Clock::Duration> after = std::nullopt) {
  SendResult r{Error::New(retryable ? "503" : "400")};
  r.retryable = retryable;
  r.retry_after = after;
  return r;
}

TEST(OtlpExporter, TemporaryFailuresAreSentAgainAfterGrowingWaits) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<SendResult> script;
    bool ok;
    size_t sends;
    // Bounds of each wait (the jitter spreads them).
    std::vector<std::pair<Clock::Duration, Clock::Duration>> waits;
  };
  // The bounds fit a first interval of 1 s and growth by 1.5, each spread by half: 1 s gives 500
  // to 1500 ms, 1.5 s gives 750 to 2250 ms. A longer Retry-After replaces its wait exactly, yet
  // the interval still grows underneath, so the wait after the 20 s one is in the second range. An
  // hour exceeds the budget, so there is no wait and no second send.
  const std::vector<Case> cases = {
      {"one 503, then taken", {Failure(true)}, true, 2, {{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)}}},
      {"Retry-After longer than the backoff", {Failure(true, seconds(20)), Failure(true)}, true, 3,
       {{seconds(20), seconds(20)}, {std::chrono::milliseconds(750), std::chrono::milliseconds(2250)}}},
      {"a final failure is not retried", {Failure(false)}, false, 1, {}},
      {"Retry-After beyond the budget gives up at once", {Failure(true, std::chrono::hours(1))}, false, 1, {}},
  };
  for (const auto& c : cases) {
    ::quorvel::testing::InstantClock clock;
    auto sender = std::make_shared<ScriptedSender>(c.script);
    // The clock is passed by pointer and is declared before the exporter, so it is destroyed after
    // it.
    auto exporter = NewOtlpSpanExporter(sender, {}, ExportRetry{&clock});
    Error err = exporter->Export(Context::Background(), {OneSpan()});
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
    // Stops the test on a wrong count, because the comparison below reads sent[0]. The same goes
    // for the sleeps, which are indexed by the expected waits.
    ASSERT_EQ(sender->sent.size(), c.sends) << c.name;
    for (const auto& m : sender->sent) EXPECT_EQ(m, sender->sent[0]) << c.name;  // the same batch each time
    ASSERT_EQ(clock.sleeps.size(), c.waits.size()) << c.name;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_GE(clock.sleeps[i], c.waits[i].first) << c.name << " wait " << i;
      EXPECT_LE(clock.sleeps[i], c.waits[i].second) << c.name << " wait " << i;
    }
  }
}

TEST(OtlpExporter, ACollectorDownForGoodCostsABoundedRetryBudget) {
  ::quorvel::testing::InstantClock clock;
  // Far more failures than the bounds below permit sends, so the sender cannot reach the point
  // where it starts to succeed.
  std::vector<SendResult> always(1000, Failure(true));
  auto sender = std::make_shared<ScriptedSender>(always);
  ExportRetry retry{&clock};
  auto exporter = NewOtlpSpanExporter(sender, {}, retry);
  EXPECT_TRUE(exporter->Export(Context::Background(), {OneSpan()}));
  Clock::Duration waited{0};
  for (auto d : clock.sleeps) {
    // The jitter may lift a wait to half above its interval, so the limit is one and a half times
    // max_interval.
    EXPECT_LE(d, retry.max_interval * 3 / 2);
    waited += d;
  }
  // The fake clock's sleeps are all that counts here, since the scripted sender answers at once.
  // The two bounds on sends below show that retries do happen and that the waits between them grow
  // enough to keep their number small.
  EXPECT_LE(waited, retry.max_elapsed_time);
  EXPECT_LT(sender->sent.size(), 20u);
  EXPECT_GT(sender->sent.size(), 3u);
}

TEST(OtlpExporter, AWaitEndsWithTheExportsContext) {
  ::quorvel::testing::InstantClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels the context from inside the first wait. The capture needs an initializer because
  // cancel is a structured binding, which C++17 does not let a lambda capture directly.
  clock.on_sleep = [&cancel = cancel](size_t) { cancel(); };
  auto sender = std::make_shared<ScriptedSender>(std::vector<SendResult>{Failure(true)});
  auto exporter = NewOtlpSpanExporter(sender, {}, ExportRetry{&clock});
  EXPECT_TRUE(exporter->Export(ctx, {OneSpan()}));
  // The script holds one failure, so a second send would have succeeded. One recorded request
  // together with an error shows that the cancelled wait ended the export.
  EXPECT_EQ(sender->sent.size(), 1u);
}

// A sender whose answers the test switches between failure and success.
class SwitchingSender : public OtlpSender {
 public:
  // Reads the switch on each call and leaves the retry fields of the result at their defaults.
  SendResult Send(const Context&, const std::string&) override {
    if (fail.load()) return {Error::New("connection refused")};
    return {std::string()};
  }
  void CloseIdleConnections() override {}
  std::atomic<bool> fail{true};
};

TEST(OtlpExporter, ACollectorThatStaysDownIsReportedOnceAndItsRecoveryOnce) {
  // Must exist before the first export, so that the log lines of the failures are captured.
  quorvel::testing::ProcessLogCapture capture;
  auto sender = std::make_shared<SwitchingSender>();
  auto exporter = NewOtlpSpanExporter(sender, {});
  // Five failures in a row followed by three successes: the log is expected to follow the two
  // changes of state, not the eight exports.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(exporter->Export(Context::Background(), {OneSpan()}));
  sender->fail = false;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(exporter->Export(Context::Background(), {OneSpan()}));
  const std::string text = capture.All();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Continues one character after each hit. A start position past the end makes find return
    // npos, which ends the loop.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("msg=\"otel export failed\" signal=traces err=\"connection refused\""), 1u) << text;
  EXPECT_EQ(count("msg=\"otel export recovered\""), 1u) << text;
}

TEST(OtlpSender, AnExporterThatIsShutDownSendsNothing) {
  auto transport = ScriptedTransport::Answering(Answer(200));
  auto sender = NewOtlpSender(Config(OtlpProtocol::kHttpProtobuf, false), transport);
  ASSERT_TRUE(sender.ok());
  auto exporter = NewOtlpSpanExporter(*sender, {});
  ASSERT_FALSE(exporter->Shutdown(Context::Background()));
  // The transport would answer 200, so the error comes from the exporter's own state. It is
  // matched by identity through Is, not by its text.
  EXPECT_TRUE(exporter->Export(Context::Background(), {OneSpan()}).Is(ErrExporterShutdown()));
}

}  // namespace
}  // namespace quorvel::telemetry
