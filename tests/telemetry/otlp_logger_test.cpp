// The OTLP logger: the logfmt body, attributes and groups, the span of the
// context, and the fan-out of the multi logger.
#include "telemetry/otlp_logger.h"

#include <gtest/gtest.h>

#include "common/tracing.h"
#include "support/capture_handler.h"
#include "telemetry/fakes.h"
#include "telemetry/log_provider.h"

namespace quorvel::telemetry {
namespace {

using testing::RecordingExporter;

// Installs a process-wide provider for each test, which passes records through a batch processor
// to an exporter that keeps them. Tests log first and then call Flush to see what arrived.
class OtlpLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BatchOptions o;
    // The processor borrows this clock. clock_ is declared first, so it is destroyed after the
    // provider that uses it.
    o.clock = &clock_;
    provider_ = std::make_shared<LogProvider>(std::make_shared<BatchProcessor<LogData>>(exporter_, o));
    SetLogProvider(provider_);
  }
  // Uninstalls the provider so that records logged by later tests do not reach this fixture's
  // exporter.
  void TearDown() override { SetLogProvider(nullptr); }
  // Records wait in the batch until the forced flush, so reading the exporter without it could
  // miss them.
  std::vector<LogData> Flush() {
    EXPECT_FALSE(provider_->ForceFlush(Context::Background()));
    return exporter_->all();
  }

  FakeClock clock_;
  std::shared_ptr<RecordingExporter<LogData>> exporter_ = std::make_shared<RecordingExporter<LogData>>();
  std::shared_ptr<LogProvider> provider_;
};

TEST_F(OtlpLoggerTest, TheBodyIsTheLogfmtLineWithoutTimeAndLevel) {
  log::Logger logger(OtlpLogHandler());
  logger.Info("hello", {{"a", 1}});
  // env is attached before the group is opened and keeps its plain key, while k is logged inside
  // the group and becomes g.k.
  logger.With({{"env", "test"}}).WithGroup("g").Warn("two words", {{"k", "v"}});
  auto got = Flush();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "msg=hello a=1");
  EXPECT_EQ(got[0].scope, "common");
  EXPECT_EQ(got[0].level, log::Level::kInfo);
  ASSERT_EQ(got[0].attributes.size(), 1u);
  EXPECT_EQ(got[0].attributes[0].key, "a");
  EXPECT_EQ(got[1].body, "msg=\"two words\" env=test g.k=v");
  EXPECT_EQ(got[1].level, log::Level::kWarn);
}

TEST_F(OtlpLoggerTest, ARecordCarriesTheSpanOfItsContext) {
  auto [ctx, span] = trace::Start(Context::Background(), "s");
  trace::SpanContext sc;
  sc.trace_id[0] = 1;
  sc.span_id[0] = 2;
  // The span records nothing and just carries the ids, so the ids found in the record must have
  // come from the context.
  Context with_span = trace::ContextWithSpan(Context::Background(), trace::NonRecordingSpan(sc));
  log::Logger(OtlpLogHandler()).InfoContext(with_span, "in span");
  auto got = Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].span.TraceIdHex(), sc.TraceIdHex());
  EXPECT_EQ(got[0].span.SpanIdHex(), sc.SpanIdHex());
}

TEST_F(OtlpLoggerTest, WithoutAProviderRecordsAreDropped) {
  SetLogProvider(nullptr);
  log::Logger logger(OtlpLogHandler());
  EXPECT_FALSE(logger.Enabled(log::Level::kError));
  logger.Error("dropped");
  // Puts the provider back before flushing, so the empty result proves that the record was
  // discarded and not held for later.
  SetLogProvider(provider_);
  EXPECT_TRUE(Flush().empty());
}

TEST_F(OtlpLoggerTest, TheMultiLoggerWritesToStandardErrorAndToTheProvider) {
  quorvel::testing::ProcessLogCapture capture;
  log::SetSecondHandler(OtlpLogHandler());
  log::SetupMultiLogger().Info("fan out", {{"n", 2}});
  auto got = Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "msg=\"fan out\" n=2");
  // The standard error line includes the level, which the OTLP body leaves out because the record
  // has a field for it.
  EXPECT_NE(capture.All().find("level=INFO msg=\"fan out\" n=2"), std::string::npos) << capture.All();
}

}  // namespace
}  // namespace quorvel::telemetry
