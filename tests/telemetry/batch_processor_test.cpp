// The batching processor on a FakeClock: when batches leave, what a full
// queue does, and that a hanging exporter costs the producer nothing and
// cannot hold up shutdown past its context.
#include "telemetry/batch_processor.h"

#include <gtest/gtest.h>

#include <thread>

#include "telemetry/fakes.h"
#include "telemetry/record_counts.h"

namespace quorvel::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::RecordingExporter;

SpanData Span(std::string name) {
  SpanData s;
  s.name = std::move(name);
  return s;
}

struct Fixture {
  FakeClock clock;
  std::shared_ptr<RecordingExporter<SpanData>> exporter = std::make_shared<RecordingExporter<SpanData>>();
  BatchOptions Options(size_t max_batch = 4, size_t max_queue = 8) {
    BatchOptions o;
    o.max_batch = max_batch;
    o.max_queue = max_queue;
    o.batch_timeout = 3s;
    o.clock = &clock;
    return o;
  }
};

// The batch timeout counts from the first item queued: items that come
// later leave with it.
TEST(BatchProcessor, ExportsAPartialBatchOnlyWhenTheBatchTimeoutPasses) {
  Fixture f;
  BatchProcessor<SpanData> p(f.exporter, f.Options());
  p.Add(Span("a"));
  f.clock.Advance(1s);
  p.Add(Span("b"));
  f.clock.Advance(1s);
  EXPECT_EQ(f.exporter->calls(), 0);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.exporter->WaitForCalls(1));
  auto got = f.exporter->all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].name, "b");
  for (auto d : f.clock.SleepHistory()) EXPECT_LE(d, std::chrono::nanoseconds(3s));
}

// With nothing queued the worker keeps no timer: it does not wake up until
// an item arrives, however much time passes, and then exports it after the
// batch timeout.
TEST(BatchProcessor, AnEmptyQueueKeepsNoTimer) {
  Fixture f;
  BatchProcessor<SpanData> p(f.exporter, f.Options());
  EXPECT_FALSE(f.clock.WaitForSleepCalls(1, 300ms));
  f.clock.Advance(1h);
  EXPECT_FALSE(f.clock.WaitForSleepCalls(1, 100ms));
  EXPECT_EQ(f.exporter->calls(), 0);

  p.Add(Span("a"));
  ASSERT_TRUE(f.clock.WaitForSleepCalls(1));
  EXPECT_EQ(f.clock.SleepHistory().front(), std::chrono::nanoseconds(3s));
  f.clock.Advance(3s);
  ASSERT_TRUE(f.exporter->WaitForCalls(1));
  // Empty again: no timer again.
  EXPECT_FALSE(f.clock.WaitForSleepCalls(2, 300ms));
  EXPECT_EQ(p.exported(), 1u);
}

TEST(BatchProcessor, AFullBatchLeavesWithoutWaitingForTheTimer) {
  Fixture f;
  BatchProcessor<SpanData> p(f.exporter, f.Options(/*max_batch=*/3));
  for (int i = 0; i < 3; ++i) p.Add(Span("s" + std::to_string(i)));
  ASSERT_TRUE(f.exporter->WaitForCalls(1));
  EXPECT_EQ(f.exporter->batches().at(0).size(), 3u);
}

TEST(BatchProcessor, AHangingExporterNeverBlocksAddAndTheOverflowIsCounted) {
  Fixture f;
  f.exporter->set_hang(true);
  BatchProcessor<SpanData> p(f.exporter, f.Options(/*max_batch=*/2, /*max_queue=*/4));
  p.Add(Span("a"));
  p.Add(Span("b"));
  ASSERT_TRUE(f.exporter->WaitForCalls(1));  // the worker now hangs with a, b
  // 4 fit in the queue; the other 96 are dropped, and Add returns at once.
  for (int i = 0; i < 100; ++i) p.Add(Span("x"));
  EXPECT_EQ(p.dropped(), 96u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // shutdown has no time left
  Error err = p.Shutdown(ctx);
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
  EXPECT_EQ(f.exporter->shutdowns(), 1);
  EXPECT_EQ(p.dropped(), 100u);  // what was still queued is lost too
}

TEST(BatchProcessor, ShutdownExportsEverythingQueuedAndASecondCallDoesNothing) {
  Fixture f;
  BatchProcessor<SpanData> p(f.exporter, f.Options(/*max_batch=*/4, /*max_queue=*/16));
  for (int i = 0; i < 10; ++i) p.Add(Span("s"));
  EXPECT_FALSE(p.Shutdown(Context::Background()));
  EXPECT_EQ(f.exporter->all().size(), 10u);
  EXPECT_EQ(p.exported(), 10u);
  EXPECT_FALSE(p.Shutdown(Context::Background()));
  EXPECT_EQ(f.exporter->shutdowns(), 1);
  p.Add(Span("late"));
  EXPECT_EQ(p.dropped(), 1u);
}

TEST(BatchProcessor, ForceFlushReturnsOnceTheQueuedItemsAreExported) {
  Fixture f;
  BatchProcessor<SpanData> p(f.exporter, f.Options());
  p.Add(Span("a"));
  EXPECT_FALSE(p.ForceFlush(Context::Background()));
  EXPECT_EQ(f.exporter->all().size(), 1u);
}

TEST(BatchProcessor, AFailedExportLosesItsBatchButLaterBatchesStillGo) {
  Fixture f;
  f.exporter->set_fail(true);
  BatchProcessor<SpanData> p(f.exporter, f.Options(/*max_batch=*/1));
  p.Add(Span("lost"));
  ASSERT_TRUE(f.exporter->WaitForCalls(1));
  EXPECT_FALSE(p.ForceFlush(Context::Background()));
  f.exporter->set_fail(false);
  p.Add(Span("kept"));
  EXPECT_FALSE(p.ForceFlush(Context::Background()));
  auto got = f.exporter->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "kept");
  EXPECT_EQ(p.failed_exports(), 1u);
}

// The process's counts (the monitor's self-metrics) see every way a record
// leaves: exported, refused by a full queue, lost with a failed export,
// dropped at a stop that had no time left. Other suites' processors may run
// in this process too, so only the change across the test is compared.
TEST(BatchProcessor, TheProcessCountsEveryRecordExportedOrDropped) {
  const RecordCounts before = ProcessRecordCounts();
  Fixture f;
  BatchProcessor<SpanData> p(f.exporter, f.Options(/*max_batch=*/2, /*max_queue=*/2));
  p.Add(Span("a"));
  p.Add(Span("b"));
  ASSERT_FALSE(p.ForceFlush(Context::Background()));  // 2 exported

  f.exporter->set_fail(true);
  p.Add(Span("c"));
  p.Add(Span("d"));
  ASSERT_FALSE(p.ForceFlush(Context::Background()));  // 2 lost with the export
  f.exporter->set_fail(false);

  f.exporter->set_hang(true);
  p.Add(Span("e"));
  p.Add(Span("f"));
  ASSERT_TRUE(f.exporter->WaitForCalls(3));  // the worker hangs with e, f
  p.Add(Span("g"));
  p.Add(Span("h"));
  p.Add(Span("i"));  // the queue holds 2: one refused
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (void)p.Shutdown(ctx);  // g, h dropped; e, f lost with the aborted export

  const RecordCounts after = ProcessRecordCounts();
  EXPECT_EQ(after.exported - before.exported, 2u);
  EXPECT_EQ(after.dropped - before.dropped, 2u + 1u + 2u + 2u);
}

}  // namespace
}  // namespace quorvel::telemetry
