// W3C trace context and baggage: what the agent sends parses back into the
// same span context and members, and malformed headers are ignored.
#include "telemetry/propagation.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::telemetry {
namespace {

// Sends a span context and baggage through their header form and back, then gives handwritten
// headers to the parsers. Extract starts from a fresh background context, so what it returns can
// only have come from the two header strings. In the direct parser tests a bad traceparent is
// refused as a whole, whereas a bad baggage member is dropped without losing its neighbours.
TEST(Propagation, InjectedHeadersExtractToTheSameSpanAndBaggage) {
  trace::SpanContext sc;
  for (size_t i = 0; i < sc.trace_id.size(); ++i) sc.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < sc.span_id.size(); ++i) sc.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  sc.flags = 1;
  Context ctx = trace::ContextWithSpan(Context::Background(), trace::NonRecordingSpan(sc));
  ctx = trace::ContextWithBaggage(ctx, {{"env", "test"}, {"ip_version", "v4"}});
  std::map<std::string, std::string> headers;
  trace::InjectHeaders(ctx, &headers);

  Context got = Extract(Context::Background(), headers["traceparent"], headers["baggage"]);
  trace::SpanContext remote = trace::SpanFromContext(got)->GetContext();
  EXPECT_EQ(remote.TraceIdHex(), sc.TraceIdHex());
  EXPECT_EQ(remote.SpanIdHex(), sc.SpanIdHex());
  EXPECT_EQ(remote.flags, 1);
  EXPECT_TRUE(remote.remote);
  EXPECT_EQ(trace::BaggageFromContext(got), (trace::Baggage{{"env", "test"}, {"ip_version", "v4"}}));
}

TEST(Propagation, MalformedTraceParentsAreIgnored) {
  const std::string good = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  EXPECT_TRUE(ParseTraceParent(good));
  // A later version may carry extra fields, so this is accepted, while the same kind of suffix on
  // version 00 is refused below.
  EXPECT_TRUE(ParseTraceParent("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-future"));
  // The rows are, in order: empty, version ff, zero trace id, zero span id, uppercase hex, a
  // suffix on version 00, and a trace id of 30 digits instead of 32.
  for (const std::string& bad : {
           std::string(""),
           std::string("ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
           std::string("00-00000000000000000000000000000000-b7ad6b7169203331-01"),
           std::string("00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01"),
           std::string("00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"),
           std::string("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra"),
           std::string("00-0af7651916cd43dd8448eb211c8031-b7ad6b7169203331-01"),
       }) {
    EXPECT_FALSE(ParseTraceParent(bad)) << bad;
  }
}

TEST(Propagation, BaggageMembersAreDecodedAndPropertiesDropped) {
  // Spaces are trimmed and the property after the semicolon is cut off. Three members disappear:
  // broken has no equals sign, =novalue has no key, and %zz is not a valid escape.
  EXPECT_EQ(ParseBaggage(" a = 1 ;prop=x, b=two%20words,broken,=novalue,c=%zz, d=4"),
            (trace::Baggage{{"a", "1"}, {"b", "two words"}, {"d", "4"}}));
  EXPECT_TRUE(ParseBaggage("").empty());
}

}  // namespace
}  // namespace quorvel::telemetry
