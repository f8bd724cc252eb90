/*
 * Checks how log records become key=value lines and how a tracing wrapper adds to them. Small
 * helpers check time stamps by shape, since their values change from run to run; most line tests
 * switch the time off and compare whole strings. Loggers under test write into a local string
 * through a callback, so the string has to live as long as the logger. For tracing, a fake span
 * placed in the context records the events and error status it receives.
 */
#include "common/logfmt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>


#include "common/tracing.h"

namespace quorvel::log {
namespace {

using namespace std::chrono_literals;

// True when `s` matches `pattern`, where 'D' stands for one decimal digit and
// every other character for itself.
bool MatchesDigits(std::string_view s, std::string_view pattern) {
  // Equal lengths are required first, which keeps the index into the pattern in range and rules
  // out trailing text.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters because std::isdigit has undefined behaviour for negative char values,
    // which bytes above 0x7f can be.
    if (pattern[i] == 'D' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

// RFC 3339 with exactly `frac` fractional digits (none when 0) and Z or an offset.
bool IsRfc3339(std::string_view s, size_t frac) {
  // With frac 3 the pattern becomes "DDDD-DD-DDTDD:DD:DD.DDD", 23 characters, and whatever follows
  // must be the zone. Only the shape is checked, so a month of 99 would pass.
  std::string pattern = "DDDD-DD-DDTDD:DD:DD";
  if (frac > 0) pattern += "." + std::string(frac, 'D');
  // substr throws when its start lies past the end, so short input has to be turned away before
  // the zone is cut out.
  if (s.size() < pattern.size()) return false;
  std::string_view zone = s.substr(pattern.size());
  if (!MatchesDigits(s.substr(0, pattern.size()), pattern)) return false;
  // starts_with is false for an empty zone, so substr(1) is reached only when there is a sign to
  // skip.
  return zone == "Z" || ((zone.starts_with('+') || zone.starts_with('-')) && MatchesDigits(zone.substr(1), "DD:DD"));
}

TEST(Logfmt, QuotingRules) {
  struct Case {
    // A std::string and not a char pointer, so that the row with an embedded NUL keeps all five of
    // its bytes.
    std::string text;
    bool quoted;
  };
  const Case cases[] = {
      {"", true},
      {"plain", false},
      {"abc-1.2:3/x,y;z@[ok](fine)!", false},  // punctuation other than = and " stays bare
      {"127.0.0.1:123", false},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"tab\there", true},
      {"line\nend", true},
      {std::string("nul\0x", 5), true},
      {"del\x7f", true},
      {"caf\xc3\xa9", false},          // printable non-ASCII letter
      {"no\xc2\xa0" "break", true},    // non-breaking space is white space
      {"em\xe2\x80\x83space", true},   // em space
      {"zw\xe2\x80\x8bsp", true},      // zero-width space is not printable
      {"bad\xff", true},               // invalid UTF-8
      {"back\\slash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The decision depends on decoded characters and not just on bytes: the two bytes of an
    // accented letter stay bare, while a lone 0xff forces quotes. A backslash alone does not force
    // them either, although it is escaped once quotes are needed.
    EXPECT_EQ(NeedsQuoting(c.text), c.quoted);
  }
}

TEST(Logfmt, QuoteEscapes) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a b"), "\"a b\"");
  EXPECT_EQ(Quote("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(Quote("a\\b c"), "\"a\\\\b c\"");
  EXPECT_EQ(Quote("l1\nl2\tx\r"), "\"l1\\nl2\\tx\\r\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 ok"), "\"caf\xc3\xa9 ok\"");
  EXPECT_EQ(Quote("no\xc2\xa0" "break"), "\"no\\u00a0break\"");
}

Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs) {
  Record r;
  // The current time is used, so a test that prints it can check its form but not its value.
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

TEST(Logfmt, LineFormat) {
  // Format returns the line directly, so the output callback has nothing to do here.
  TextHandler h({}, [](const std::string&) {});
  std::string line = h.Format(MakeRecord(Level::kWarn, "hello world",
                                         {{"err", Error::New("boom: x")},
                                          {"n", 42},
                                          {"d", 1500ms},
                                          {"empty", ""},
                                          {"list", std::vector<std::string>{"a", "b"}},
                                          {"ok", true}}));
  ASSERT_TRUE(line.starts_with("time=")) << line;
  size_t space = line.find(' ');
  // Skips the five characters of "time=" and stops at the first space. The stamp must have exactly
  // three fractional digits.
  EXPECT_TRUE(IsRfc3339(std::string_view(line).substr(5, space - 5), 3)) << line;
  // The tail begins with the space itself. 1500 ms is printed as 1.5s, and the list needs quotes
  // because its text "[a b]" contains a space.
  EXPECT_EQ(line.substr(space),
            " level=WARN msg=\"hello world\" err=\"boom: x\" n=42 d=1.5s empty=\"\" list=\"[a b]\" ok=true\n");
}

TEST(Logfmt, WithoutTimeStartsWithLevel) {
  TextHandlerOptions options;
  options.with_time = false;
  TextHandler h(options, [](const std::string&) {});
  EXPECT_EQ(h.Format(MakeRecord(Level::kInfo, "x", {})), "level=INFO msg=x\n");
  // With both time and level off, the line begins with the message.
  options.with_level = false;
  TextHandler body(options, [](const std::string&) {});
  EXPECT_EQ(body.Format(MakeRecord(Level::kInfo, "hello", {{"a", 1}})), "msg=hello a=1\n");
}

// A group name prefixes what is added after it. "env" was attached before WithGroup and stays
// bare, while "k" and the record's own attributes get "g."; a group value nests further, giving
// g.grp.inner.
TEST(Logfmt, DerivedAttributesComeFirstAndGroupsJoinWithDots) {
  std::string out;
  TextHandlerOptions options;
  options.with_time = false;
  Logger base(std::make_shared<TextHandler>(options, [&](const std::string& l) { out += l; }));
  Logger l = base.With({{"env", "test"}}).WithGroup("g").With({{"k", "v"}});
  l.Info("m", {{"own", 1}, {"grp", Value::Group({{"inner", "x"}})}});
  EXPECT_EQ(out, "level=INFO msg=m env=test g.k=v g.own=1 g.grp.inner=x\n");
}

TEST(Logfmt, MinimumLevelIsReadAtEveryRecord) {
  std::string out;
  Level min = Level::kInfo;
  TextHandlerOptions options;
  options.with_time = false;
  // The callback captures min by reference, so the assignment between the two Debug calls takes
  // effect without building a new logger.
  options.min_level = [&] { return min; };
  Logger l(std::make_shared<TextHandler>(options, [&](const std::string& line) { out += line; }));
  l.Debug("hidden");
  min = Level::kDebug;
  l.Debug("shown");
  EXPECT_EQ(out, "level=DEBUG msg=shown\n");
}

// A span that records what the trace handler does to it.
class RecordingSpan : public trace::Span {
 public:
  struct Event {
    std::string name;
    std::vector<trace::Attribute> attributes;
  };
  // Fills the ids with counting bytes, so the expected hex text is easy to predict: the trace id
  // runs a0, a1, a2 and on, the span id 10, 11, 12 and on. A swapped or shortened id would show up
  // in the output line.
  explicit RecordingSpan(bool recording = true) : recording_(recording) {
    for (size_t i = 0; i < sc_.trace_id.size(); ++i) sc_.trace_id[i] = static_cast<uint8_t>(0xa0 + i);
    for (size_t i = 0; i < sc_.span_id.size(); ++i) sc_.span_id[i] = static_cast<uint8_t>(0x10 + i);
    sc_.flags = 1;
  }
  bool IsRecording() const override { return recording_; }
  trace::SpanContext GetContext() const override { return sc_; }
  void SetName(std::string) override {}
  void SetAttributes(const std::vector<trace::Attribute>&) override {}
  void AddEvent(std::string name, const std::vector<trace::Attribute>& attributes) override {
    // Events are kept in arrival order with a copy of their attributes, so they can be inspected
    // after the log call returns.
    events.push_back({std::move(name), attributes});
  }
  void SetError(std::string description) override { error = std::move(description); }
  void RecordError(const Error&) override {}
  void End() override {}

  std::vector<Event> events;
  // Empty until SetError is called, which lets a test tell that no error status was set.
  std::string error;

 private:
  bool recording_;
  trace::SpanContext sc_;
};

std::string AttrText(const trace::Attribute& a) {
  if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
  // Other value types give "?", so an attribute of an unexpected type fails the text comparison
  // instead of throwing.
  return "?";
}

TEST(TraceHandler, RecordingSpanGetsEventAndIdsAndErrorStatus) {
  std::string out;
  TextHandlerOptions options;
  options.with_time = false;
  Logger l(std::make_shared<TraceHandler>(
      std::make_shared<TextHandler>(options, [&](const std::string& line) { out += line; })));
  auto span = std::make_shared<RecordingSpan>();
  // The span reaches the handler through the context, so the calls below must use the Context
  // variants of the log methods.
  Context ctx = trace::ContextWithSpan(Context::Background(), span);

  l.InfoContext(ctx, "checked", {{"server", "x"}, {"n", 3}});
  // The ids follow the record's own attributes in the text line.
  EXPECT_EQ(out,
            "level=INFO msg=checked server=x n=3 trace_id=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf "
            "span_id=1011121314151617\n");
  ASSERT_EQ(span->events.size(), 1u);
  const auto& ev = span->events[0];
  EXPECT_EQ(ev.name, "log_record");
  // Three fixed attributes, msg, level and time, come before the record's two. The trace and span
  // ids are not repeated in the event.
  ASSERT_EQ(ev.attributes.size(), 5u);
  EXPECT_EQ(ev.attributes[0].key, "msg");
  EXPECT_EQ(AttrText(ev.attributes[0]), "checked");
  EXPECT_EQ(ev.attributes[1].key, "level");
  EXPECT_EQ(AttrText(ev.attributes[1]), "INFO");
  EXPECT_EQ(ev.attributes[2].key, "time");
  std::string event_time = AttrText(ev.attributes[2]);
  // Unlike the text line with its fixed three digits, the event time may carry any number of
  // fractional digits from 0 to 9, so each length is tried.
  bool nanos_form = false;
  for (size_t digits = 0; digits <= 9; ++digits) nanos_form |= IsRfc3339(event_time, digits);
  EXPECT_TRUE(nanos_form) << event_time;
  EXPECT_EQ(ev.attributes[3].key, "server");
  EXPECT_EQ(ev.attributes[4].key, "n");
  EXPECT_EQ(AttrText(ev.attributes[4]), "3");
  // An info record must leave the span's error status alone; the error record below sets it to the
  // message.
  EXPECT_TRUE(span->error.empty());

  out.clear();
  l.ErrorContext(ctx, "failed hard");
  EXPECT_EQ(span->error, "failed hard");
  EXPECT_NE(out.find("trace_id="), std::string::npos);
}

TEST(TraceHandler, BaggageBecomesAttributesAndNonRecordingSpanAddsNothing) {
  std::string out;
  TextHandlerOptions options;
  options.with_time = false;
  Logger l(std::make_shared<TraceHandler>(
      std::make_shared<TextHandler>(options, [&](const std::string& line) { out += line; })));
  // The record is logged at error level on purpose: even then, a span that is not recording gets
  // no event and no status, and the line carries no ids.
  auto span = std::make_shared<RecordingSpan>(/*recording=*/false);
  Context ctx = trace::ContextWithSpan(Context::Background(), span);
  ctx = trace::ContextWithBaggage(ctx, {{"request", "r1"}, {"who", "a b"}});
  l.ErrorContext(ctx, "m", {{"own", 1}});
  // Baggage members follow the record's own attributes and obey the same quoting rules. They are
  // added even though the span is not recording.
  EXPECT_EQ(out, "level=ERROR msg=m own=1 request=r1 who=\"a b\"\n");
  EXPECT_TRUE(span->events.empty());
  EXPECT_TRUE(span->error.empty());
}

}  // namespace
}  // namespace quorvel::log
