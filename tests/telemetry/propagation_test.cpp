// W3C trace context and baggage: what the agent sends parses back into the
// same span context, trace state and members; traceparent and tracestate
// values are read as the W3C recommendation's grammar says, and malformed
// ones are ignored.
#include "telemetry/propagation.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::telemetry {
namespace {

// Both ids are in lower case because they are compared with the hex output as well as used in the
// input.
constexpr char kTraceId[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kSpanId[] = "b7ad6b7169203331";

TEST(Propagation, InjectedHeadersExtractToTheSameSpanStateAndBaggage) {
  trace::SpanContext sc;
  // Gives every byte its own value, 01 to 10 in hex here and a0 to a7 below, so a swapped or lost
  // byte changes the result.
  for (size_t i = 0; i < sc.trace_id.size(); ++i) sc.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < sc.span_id.size(); ++i) sc.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  sc.flags = 1;
  sc.trace_state = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7";
  Context ctx = trace::ContextWithSpan(Context::Background(), trace::NonRecordingSpan(sc));
  ctx = trace::ContextWithBaggage(ctx, {{"env", "test"}, {"ip_version", "v4"}});
  std::map<std::string, std::string> headers;
  trace::InjectHeaders(ctx, &headers);

  // Looking up an absent key in the map inserts and returns an empty string, so Extract sees a
  // missing header as an empty one.
  Context got = Extract(Context::Background(), [&](std::string_view key) { return headers[std::string(key)]; });
  trace::SpanContext remote = trace::SpanFromContext(got)->GetContext();
  EXPECT_EQ(remote.TraceIdHex(), sc.TraceIdHex());
  EXPECT_EQ(remote.SpanIdHex(), sc.SpanIdHex());
  EXPECT_EQ(remote.flags, 1);
  // The original context was not marked remote. Extraction sets the mark.
  EXPECT_TRUE(remote.remote);
  EXPECT_EQ(remote.trace_state, sc.trace_state);
  EXPECT_EQ(trace::BaggageFromContext(got), (trace::Baggage{{"env", "test"}, {"ip_version", "v4"}}));
}

TEST(Propagation, TraceParentForms) {
  const std::string ids = std::string(kTraceId) + "-" + kSpanId;
  struct Case {
    std::string value;
    bool valid;
    uint8_t flags;  // as kept: the sampled bit only
  };
  // Only the lowest flag bit survives: 03 gives 1 and fe gives 0. A version 00 value has exactly
  // 55 characters, 2 + 32 + 16 + 2 plus three dashes. Later versions may be longer if a dash
  // follows the flags, so "-01-future" passes and "-01x" does not. Version ff, all-zero ids and
  // upper-case hex digits are refused.
  const std::vector<Case> cases = {
      {"00-" + ids + "-01", true, 1},
      {"00-" + ids + "-00", true, 0},
      // Flags this version does not define are not kept (and not passed on).
      {"00-" + ids + "-03", true, 1},
      {"00-" + ids + "-fe", true, 0},
      // Header OWS around the value.
      {" \t00-" + ids + "-01 ", true, 1},
      // A later version may append fields after a dash.
      {"01-" + ids + "-01-future", true, 1},
      {"cc-" + ids + "-01", true, 1},
      {"", false, 0},
      {"00-" + ids, false, 0},
      {"00-" + ids + "-01-extra", false, 0},
      {"00-" + ids + "-01-", false, 0},
      {"01-" + ids + "-01x", false, 0},
      {"ff-" + ids + "-01", false, 0},
      {"0g-" + ids + "-01", false, 0},
      {"00-00000000000000000000000000000000-" + std::string(kSpanId) + "-01", false, 0},
      {"00-" + std::string(kTraceId) + "-0000000000000000-01", false, 0},
      {"00-0AF7651916CD43DD8448EB211C80319C-" + std::string(kSpanId) + "-01", false, 0},
      {"00-" + std::string(kTraceId) + "-B7AD6B7169203331-01", false, 0},
      {"00-" + ids + "-0X", false, 0},
      {"00-" + ids + "-1", false, 0},
      {"00-0af7651916cd43dd8448eb211c8031-" + std::string(kSpanId) + "-01", false, 0},
      {"00_" + std::string(kTraceId) + "_" + kSpanId + "_01", false, 0},
  };
  for (const auto& c : cases) {
    auto sc = ParseTraceParent(c.value);
    ASSERT_EQ(sc.has_value(), c.valid) << "\"" << c.value << "\"";
    // Rows that are expected to be invalid end here, since there is no context to compare.
    if (!sc) continue;
    EXPECT_EQ(sc->TraceIdHex(), kTraceId) << c.value;
    EXPECT_EQ(sc->SpanIdHex(), kSpanId) << c.value;
    EXPECT_EQ(sc->flags, c.flags) << c.value;
    EXPECT_TRUE(sc->remote);
  }
}

TEST(Propagation, TraceStateForms) {
  std::string members32, members33;
  // Builds k0=v to k31=v for the longest list that is accepted, and the same list plus k32=v for
  // the first that is too long.
  for (int i = 0; i < 33; ++i) {
    std::string m = "k" + std::to_string(i) + "=v";
    if (i < 32) members32 += (i ? "," : "") + m;
    members33 += (i ? "," : "") + m;
  }
  // An absent want means the whole list is refused, which differs from an empty string, the result
  // of a valid list without members.
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  // Blank members and blanks around members vanish, while a blank inside a value stays. A value
  // may have 256 characters but not 257. A key may start with a digit only in the tenant@vendor
  // form, where the part after the @ is limited to 14 characters: "vendorwaytoolong" has 16. A
  // repeated key or a single bad member refuses the entire list, as "a=1,bad" shows.
  const std::vector<Case> cases = {
      {"", ""},
      {"rojo=00f067aa0ba902b7", "rojo=00f067aa0ba902b7"},
      {"rojo=00f067aa0ba902b7 , \tcongo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"a=1,,  ,b=2", "a=1,b=2"},
      {"fw529a3039@dt=abc 1", "fw529a3039@dt=abc 1"},
      {"1tenant@vendor=x", "1tenant@vendor=x"},
      {"a_-*/=x", "a_-*/=x"},
      {"k=" + std::string(256, 'v'), "k=" + std::string(256, 'v')},
      {members32, members32},
      {members33, std::nullopt},
      {"k=" + std::string(257, 'v'), std::nullopt},
      {std::string(257, 'k') + "=v", std::nullopt},
      {"Rojo=1", std::nullopt},
      {"1rojo=1", std::nullopt},
      {"tenant@1vendor=x", std::nullopt},
      {"tenant@vendorwaytoolong=x", std::nullopt},
      {"a=1,a=2", std::nullopt},
      {"a=", std::nullopt},
      {"a", std::nullopt},
      {"=1", std::nullopt},
      {"a=b=c", std::nullopt},
      {"a=\x01", std::nullopt},
      {"a=caf\xc3\xa9", std::nullopt},
      {"a=1,bad", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTraceState(c.value), c.want) << "\"" << c.value << "\"";
  }
}

TEST(Propagation, TheTraceStateTravelsOnlyWithAValidTraceParent) {
  const std::string tp = std::string("00-") + kTraceId + "-" + kSpanId + "-01";
  // remote says whether a valid parent is expected. want_state is empty when the parent or the
  // list itself is refused.
  struct Case {
    std::string traceparent, tracestate;
    bool remote;
    std::string want_state;
  };
  const std::vector<Case> cases = {
      {tp, "rojo=1", true, "rojo=1"},
      {tp, "rojo=1,Bad=2", true, ""},  // a bad list is dropped, the parent kept
      {"00-bad", "rojo=1", false, ""},
      {"", "rojo=1", false, ""},
  };
  for (const auto& c : cases) {
    Context got = Extract(Context::Background(), c.traceparent, c.tracestate, "k=v");
    // A span is returned even when no parent was accepted. Its context is then invalid, which the
    // next check tells apart.
    trace::SpanContext sc = trace::SpanFromContext(got)->GetContext();
    EXPECT_EQ(sc.IsValid(), c.remote) << c.traceparent;
    EXPECT_EQ(sc.trace_state, c.want_state) << c.traceparent << " " << c.tracestate;
    // The same baggage is expected in every row, so a refused parent or trace state does not
    // affect it.
    EXPECT_EQ(trace::BaggageFromContext(got), (trace::Baggage{{"k", "v"}}));
  }
}

TEST(Propagation, BaggageMembersAreDecodedAndPropertiesDropped) {
  // Bad members are dropped one by one, unlike in the trace state: "broken" has no equals sign,
  // "=novalue" has no key and "%zz" is not a valid escape, yet d after them is kept. Blanks around
  // keys and values are removed, and the text after the semicolon is left out.
  EXPECT_EQ(ParseBaggage(" a = 1 ;prop=x, b=two%20words,broken,=novalue,c=%zz, d=4"),
            (trace::Baggage{{"a", "1"}, {"b", "two words"}, {"d", "4"}}));
  EXPECT_TRUE(ParseBaggage("").empty());
}

}  // namespace
}  // namespace quorvel::telemetry
