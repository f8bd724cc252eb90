// The recording provider behind the span API: identifiers, parent links and
// what a span records, the log correlation of records written with a
// context that carries a span, and spans before any set-up.
#include "telemetry/tracer_provider.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/logger.h"
#include "support/capture_handler.h"
#include "telemetry/fakes.h"

namespace quorvel::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::RecordingExporter;

// Exercises spans in memory: the fixture puts a RecordingTracerProvider in front of a
// BatchProcessor that feeds a RecordingExporter, and installs the provider as the global one.
// Tests start spans through trace::Start, end them, and call Flush to push the queue into the
// exporter and read the finished SpanData back. Spans come back in the order they ended, which the
// index-based checks rely on. Provider and processor share one fake clock, so event times are
// exact.
class TracerProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BatchOptions o;
    o.clock = &clock_;
    processor_ = std::make_shared<BatchProcessor<SpanData>>(exporter_, o);
    provider_ = std::make_shared<RecordingTracerProvider>(processor_, &clock_);
    trace::SetTracerProvider(provider_);
  }
  // The provider holds the address of clock_, which dies with the fixture, so it must not stay
  // installed for the next test.
  void TearDown() override { trace::SetTracerProvider(nullptr); }

  // Only ended spans are in the queue, so a test ends its spans before calling this.
  std::vector<SpanData> Flush() {
    EXPECT_FALSE(provider_->ForceFlush(Context::Background()));
    return exporter_->all();
  }

  // Declared first and therefore destroyed last: the processor and the provider below keep a
  // pointer to it.
  FakeClock clock_;
  std::shared_ptr<RecordingExporter<SpanData>> exporter_ = std::make_shared<RecordingExporter<SpanData>>();
  std::shared_ptr<BatchProcessor<SpanData>> processor_;
  std::shared_ptr<RecordingTracerProvider> provider_;
};

TEST_F(TracerProviderTest, AChildSharesTheTraceAndLinksToItsParent) {
  auto [root_ctx, root] = trace::Start(Context::Background(), "monitor-run");
  auto [child_ctx, child] = trace::Start(root_ctx, "GetServers", {trace::SpanKind::kClient, {{"n", 3}}});
  // Started from the background context while root is still open. It must get a trace of its own,
  // because the parent comes from the context passed in and not from whichever span was started
  // last.
  auto [other_ctx, other] = trace::Start(Context::Background(), "other");
  child->End();
  root->End();
  other->End();

  auto spans = Flush();
  ASSERT_EQ(spans.size(), 3u);
  const SpanData& c = spans[0];
  const SpanData& r = spans[1];
  const SpanData& o = spans[2];
  EXPECT_EQ(c.name, "GetServers");
  EXPECT_EQ(c.kind, trace::SpanKind::kClient);
  EXPECT_EQ(c.scope, "quorvel-tracer");
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent_span_id, r.context.span_id);
  // A root span is marked by a parent id of eight zero bytes.
  EXPECT_EQ(r.parent_span_id, (std::array<uint8_t, 8>{}));
  EXPECT_NE(o.context.trace_id, r.context.trace_id);
  // A set drops duplicates, so a size of 3 means that all three span ids differ.
  std::set<std::string> ids{c.context.SpanIdHex(), r.context.SpanIdHex(), o.context.SpanIdHex()};
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& s : spans) EXPECT_TRUE(s.context.IsValid());
  EXPECT_EQ(c.attributes.at(0).key, "n");
}

TEST_F(TracerProviderTest, ASpanRecordsRenamingAttributesEventsAndStatusUntilItEnds) {
  auto [ctx, span] = trace::Start(Context::Background(), "first");
  EXPECT_TRUE(span->IsRecording());
  span->SetName("renamed");
  span->SetAttributes({{"a", "1"}, {"b", true}});
  // Setting a key again replaces its value in place: "a" stays at index 0 and now holds "2", and
  // the span has two attributes, not three.
  span->SetAttributes({{"a", "2"}});
  clock_.Advance(1500ms);
  span->AddEvent("step", {{"k", 1.5}});
  // Adds an event named exception. The final status message comes from SetError on the next line,
  // so it reads "failed" and not "boom".
  span->RecordError(Error::New("boom"));
  span->SetError("failed");
  span->End();
  EXPECT_FALSE(span->IsRecording());
  // Changes after End are ignored; the exported name stays "renamed".
  span->SetName("after end");
  span->End();  // a second End does nothing

  auto spans = Flush();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.name, "renamed");
  ASSERT_EQ(s.attributes.size(), 2u);
  EXPECT_EQ(std::get<std::string>(s.attributes[0].value), "2");
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].name, "step");
  // Start and event times come from the fake clock, so the distance is exactly the 1500 ms it was
  // advanced.
  EXPECT_EQ(s.events[0].time - s.start, 1500ms);
  EXPECT_EQ(s.events[1].name, "exception");
  EXPECT_EQ(s.status, StatusCode::kError);
  EXPECT_EQ(s.status_message, "failed");
}

TEST_F(TracerProviderTest, EventsPastTheLimitAreCountedNotKept) {
  auto [ctx, span] = trace::Start(Context::Background(), "chatty");
  // Five events more than the limit: the limit's worth is kept and the remaining 5 show up in
  // dropped_events.
  for (size_t i = 0; i < RecordingTracerProvider::kMaxEventsPerSpan + 5; ++i) span->AddEvent("e", {});
  span->End();
  auto spans = Flush();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].events.size(), RecordingTracerProvider::kMaxEventsPerSpan);
  EXPECT_EQ(spans[0].dropped_events, 5u);
}

// One log call has two effects, a text line with the ids appended after its attributes and an
// event on the span. A record at error level also sets the span's status, with the log message as
// the status message.
TEST_F(TracerProviderTest, ALogRecordWithTheSpansContextCarriesItsIdsAndBecomesAnEvent) {
  quorvel::testing::ProcessLogCapture capture;
  auto [ctx, span] = trace::Start(Context::Background(), "monitor-run");
  log::Logger logger = log::Setup();
  logger.InfoContext(ctx, "batch done", {{"count", 3}});
  logger.ErrorContext(ctx, "submit failed");
  span->End();

  auto spans = Flush();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  const std::string ids = "trace_id=" + s.context.TraceIdHex() + " span_id=" + s.context.SpanIdHex();
  EXPECT_NE(capture.All().find("msg=\"batch done\" count=3 " + ids), std::string::npos) << capture.All();
  EXPECT_NE(capture.All().find("msg=\"submit failed\" " + ids), std::string::npos) << capture.All();
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].name, "log_record");
  // The event's attributes start with the message and then the level.
  EXPECT_EQ(std::get<std::string>(s.events[0].attributes.at(0).value), "batch done");
  EXPECT_EQ(std::get<std::string>(s.events[0].attributes.at(1).value), "INFO");
  EXPECT_EQ(s.status, StatusCode::kError);
  EXPECT_EQ(s.status_message, "submit failed");
}

TEST_F(TracerProviderTest, SpansMayBeUsedAndEndedFromSeveralThreads) {
  quorvel::testing::ProcessLogCapture capture;
  auto [ctx, span] = trace::Start(Context::Background(), "shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Structured bindings are captured with initialisers because capturing them by plain name is
    // not allowed before C++20. The context is shared by reference, which holds because the
    // threads are joined before it goes out of scope; the span is copied as a shared handle.
    threads.emplace_back([&ctx = ctx, span = span] {
      for (int i = 0; i < 50; ++i) {
        log::Setup().InfoContext(ctx, "tick");
        span->SetAttributes({{"i", i}});
        span->AddEvent("e", {});
        (void)span->GetContext().TraceIdHex();
        auto [child_ctx, child] = trace::Start(ctx, "child");
        child->End();
      }
      // All four threads end the same span, possibly while others are still writing to it. The
      // first End takes effect and the later ones do nothing, so it is exported once.
      span->End();
    });
  }
  for (auto& t : threads) t.join();
  auto spans = Flush();
  EXPECT_EQ(spans.size(), 201u);  // 200 children and the shared span once
}

TEST_F(TracerProviderTest, AfterShutdownSpansRecordNothing) {
  ASSERT_FALSE(provider_->Shutdown(Context::Background()));
  // Asks the provider directly, which must still return a usable span after its shutdown so that
  // late callers need no null check.
  auto span = provider_->StartSpan("quorvel-tracer", "late", {}, {});
  EXPECT_FALSE(span->IsRecording());
  span->End();
  EXPECT_TRUE(exporter_->all().empty());
}

// Uses no fixture and clears the global provider itself, so the result does not depend on which
// tests ran before. The span can be used and ended as usual, but its context is not valid and
// gives nothing to link to.
TEST(NoTracerProvider, SpansWorkAndRecordNothing) {
  trace::SetTracerProvider(nullptr);
  auto [ctx, span] = trace::Start(Context::Background(), "unrecorded");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetContext().IsValid());
  span->End();
}

}  // namespace
}  // namespace quorvel::telemetry
