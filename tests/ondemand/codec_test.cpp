// The ntp answer, request decoding and the trace context of requests: the
// texts the central service sees, checked against literal values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/tracing.h"
#include "ondemand/ntp_response.h"
#include "ondemand/request.h"

namespace quorvel::mqtt {
namespace {

using namespace std::chrono_literals;

// One Response is changed step by step and encoded as a full record, as a kiss-of-death answer
// with an error, and finally with no record at all, so each step relies on the fields set before
// it.
TEST(NTPResponseTest, FullRecordWithNanosecondsAndTrimmedTimes) {
  ntp::Response r;
  r.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000)) + 123456789ns;
  r.ClockOffset = -21500ns;
  r.RTT = 300000ns;
  r.Precision = 59ns;
  r.Version = 4;
  r.Stratum = 2;
  // Encoded as one unsigned decimal number, 0x7f7f0101 = 2139029761, not as a dotted address.
  r.ReferenceID = 0x7f7f0101;
  r.ReferenceTime = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000)) + 500ms;
  r.RootDelay = 15258ns;
  r.RootDispersion = 1000000ns;
  // Consistent with the fields above: half the RTT (150000) plus half the root delay (7629) plus
  // the root dispersion (1000000) gives 1157629.
  r.RootDistance = 1157629ns;
  r.Leap = 0;
  r.MinError = 0ns;
  r.Poll = 1s;
  auto json = NTPResponseJSON({r, ""});
  ASSERT_TRUE(json.ok());
  // Comparing the whole text pins the member order and the number format as well as the values.
  // Durations are integer nanoseconds, so a poll of 1s reads 1000000000. An empty KissCode is
  // still written, while an empty error leaves out the "Error" member.
  EXPECT_EQ(*json,
            R"({"NTP":{"Time":"2025-12-17T19:33:20.123456789Z","ClockOffset":-21500,"RTT":300000,"Precision":59,)"
            R"("Version":4,"Stratum":2,"ReferenceID":2139029761,"ReferenceTime":"2025-12-17T19:33:20.5Z",)"
            R"("RootDelay":15258,"RootDispersion":1000000,"RootDistance":1157629,"Leap":0,"MinError":0,)"
            R"("KissCode":"","Poll":1000000000}})");

  r.Stratum = 0;
  r.KissCode = "RATE";
  json = NTPResponseJSON({r, "RATE"});
  ASSERT_TRUE(json.ok());
  // ordered_json keeps the members as they stand in the text. Plain json sorts its keys and would
  // put "Error" before "NTP", so the check of the first key below would fail.
  auto parsed = nlohmann::ordered_json::parse(*json);
  EXPECT_EQ(parsed["NTP"]["KissCode"], "RATE");
  EXPECT_EQ(parsed["Error"], "RATE");
  EXPECT_EQ(parsed.begin().key(), "NTP");

  json = NTPResponseJSON({std::nullopt, "private address"});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"Error":"private address"})");
  // Text that is not UTF-8 still makes valid JSON.
  json = NTPResponseJSON({std::nullopt, "bad \xff byte"});
  ASSERT_TRUE(json.ok());
  // accept() also checks the encoding, so a raw 0xff copied into the string would fail here. Which
  // replacement is written is left open.
  EXPECT_TRUE(nlohmann::json::accept(*json));
}

TEST(NTPResponseTest, RFC3339NanoUTC) {
  using std::chrono::system_clock;
  EXPECT_EQ(FormatRFC3339NanoUTC(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(system_clock::time_point{} + 1ns), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(system_clock::time_point{} + 120ms), "1970-01-01T00:00:00.12Z");
  // Before 1970 (the NTP era start of a zero timestamp).
  EXPECT_EQ(FormatRFC3339NanoUTC(system_clock::time_point{} - std::chrono::seconds(2208988800)),
            "1900-01-01T00:00:00Z");
  // The split into seconds and fraction must round down: -1 ns is second -1 plus 999999999 ns.
  // Truncating toward zero would leave second 0 with a negative fraction.
  EXPECT_EQ(FormatRFC3339NanoUTC(system_clock::time_point{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

// Times within a day of the clock's limits (years 1677 and 2262) have no day
// start the clock can hold; they still format, without overflow (UBSan).
TEST(NTPResponseTest, RFC3339NanoUTCAtTheClockLimits) {
  using std::chrono::system_clock;
  // The minimum is -9223372036854775808 ns, that is second -9223372037 plus 145224192 ns. Midnight
  // of that day lies 12 min 43 s earlier, below what 64 bits can hold.
  const struct {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145224192Z"},
      {system_clock::time_point::min() + 1ns, "1677-09-21T00:12:43.145224193Z"},
      {system_clock::time_point::min() + std::chrono::hours(24) - 1ns, "1677-09-22T00:12:43.145224191Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854775807Z"},
      {system_clock::time_point::max() - std::chrono::hours(23), "2262-04-11T00:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339NanoUTC(c.t), c.text);
}

TEST(RequestDecodingTest, DecodeNTPRequest) {
  struct Case {
    std::string payload;
    bool ok;
    // Compared only when ok is true. The decoder does not check that the text is an address: "a"
    // and even an empty string pass.
    std::string ip;
  };
  // Keys match in any letter case, and a null keeps the value found before it. Only members of the
  // top-level object count, so the nested "IP":5 does no harm while a top-level one is refused.
  // Trailing text or a missing brace refuses the payload even though a complete IP was already
  // read.
  const std::vector<Case> cases = {
      {R"({"IP":"198.51.100.10"})", true, "198.51.100.10"},
      {R"({"ip":"192.0.2.10"})", true, "192.0.2.10"},
      {R"({"iP":"a","Ip":"b"})", true, "b"},  // the last match wins
      {R"({"IP":"a","ip":null})", true, "a"},
      {R"({"other":1,"IP":"x","nested":{"IP":5}})", true, "x"},
      {R"({})", true, ""},
      {R"(null)", true, ""},
      {R"( {"IP" : "2001:db8::1"} )", true, "2001:db8::1"},
      {"not json", false, ""},
      {"", false, ""},
      {R"(["IP"])", false, ""},
      {R"("198.51.100.10")", false, ""},
      {R"({"IP":5})", false, ""},
      {R"({"IP":{"a":1}})", false, ""},
      {R"({"IP":["x"]})", false, ""},
      {R"({"IP":"x"} trailing)", false, ""},
      {R"({"IP":"x")", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeNTPRequest(c.payload);
    EXPECT_EQ(r.ok(), c.ok) << c.payload;
    if (r.ok()) {
      EXPECT_EQ(*r, c.ip) << c.payload;
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(RequestDecodingTest, HostilePayloadsAreRefusedWithoutBuildingThem) {
  // Deep nesting inside an ignored member: streamed, nothing is built.
  std::string deep = R"({"x":)" + std::string(30000, '[') + std::string(30000, ']') + R"(,"IP":"198.51.100.10"})";
  // The IP follows the 30000 nested arrays, so it is found only if the reader leaves the ignored
  // value at the right depth.
  auto r = DecodeNTPRequest(deep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "198.51.100.10");

  const std::string huge = R"({"IP":")" + std::string(4 << 20, 'a') + R"("})";
  // The payload is well-formed JSON with a string IP of 4194304 characters, so its size is the
  // only ground for refusal.
  r = DecodeNTPRequest(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("too large"), std::string::npos);
}

// The propagator's own parsing is tested as a table with it; here: which
// user property each of its fields comes from.
TEST(RequestDecodingTest, TraceContextFromTheFirstUserPropertyOfEachField) {
  Message m;
  // The later copies carry different values, so taking the last property, or joining them, would
  // show in the checks below.
  m.user_properties = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                       {"tracestate", "rojo=00f067aa0ba902b7"},
                       {"baggage", "tenant=ntp,region=eu"},
                       {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"},
                       {"tracestate", "second=1"},
                       {"baggage", "second=1"}};
  Context ctx = ExtractTraceContext(Context::Background(), m);
  trace::SpanContext sc = trace::SpanFromContext(ctx)->GetContext();
  ASSERT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(sc.SpanIdHex(), "b7ad6b7169203331");
  EXPECT_EQ(sc.flags, 1);
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.trace_state, "rojo=00f067aa0ba902b7");
  EXPECT_EQ(trace::BaggageFromContext(ctx), (trace::Baggage{{"tenant", "ntp"}, {"region", "eu"}}));
  EXPECT_EQ(FirstUserProperty(m, "TraceID"), "");

  // Flags other than sampled are not kept; a malformed parent is ignored
  // with its state, while the baggage still counts.
  m.user_properties = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-03"}};
  // Flags 03 has the sampled bit and one more set; only the 01 bit remains.
  EXPECT_EQ(trace::SpanFromContext(ExtractTraceContext(Context::Background(), m))->GetContext().flags, 1);
  // The trace ID is in upper case, which the traceparent format does not allow.
  m.user_properties = {{"traceparent", "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"},
                       {"tracestate", "rojo=1"},
                       {"baggage", "k=v"}};
  ctx = ExtractTraceContext(Context::Background(), m);
  EXPECT_FALSE(trace::SpanFromContext(ctx)->GetContext().IsValid());
  EXPECT_EQ(trace::BaggageFromContext(ctx), (trace::Baggage{{"k", "v"}}));
}

}  // namespace
}  // namespace quorvel::mqtt
