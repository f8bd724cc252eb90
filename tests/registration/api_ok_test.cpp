// The pure pieces of `api ok` (the rounding of the remaining validity, the
// naming of RPC errors) and the deadlines it hands to its steps, against a
// fake application state. The command as a whole, against the fake service,
// a broker and the OTLP receiver, is in tests/e2e/api_ok_test.cpp.
#include <gtest/gtest.h>

#include <optional>

#include "api/connect_error.h"
#include "common/logger.h"
#include "fakes.h"
#include "registration/api_ok_command.h"

namespace quorvel::registration {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::CaptureHandler;
using testing::FakeAppConfig;

// Each case sits on or next to a half hour: 90min and -90min go to 2h and -2h, while 89min and
// -89min stay at 1h and -1h. The sign matters at -30min, which must give -1h and not 0h.
TEST(ApiOkRounding, RemainingIsRoundedToTheNearestHourHalvesAwayFromZero) {
  const struct {
    nanoseconds in;
    nanoseconds out;
  } cases[] = {
      {90min, 2h},       {89min, 1h},      {30min, 1h},     {29min + 59s, 0h},
      {23h + 59min, 24h}, {0ns, 0h},        {-90min, -2h},   {-89min, -1h},
      {25h + 10min, 25h}, {-30min, -1h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundToHour(c.in), c.out) << log::FormatDuration(c.in);
  }
}

TEST(ApiOkErrors, ConnectErrorsAreNamedByTheirCodeAndKeepTheirIdentity) {
  const Error denied = api::NewConnectError(api::kCodePermissionDenied, "not yours");
  const Error unauthenticated = api::NewConnectError(api::kCodeUnauthenticated, "who");
  const Error unavailable = api::NewConnectError(api::kCodeUnavailable, "connection refused");
  const Error plain = Error::New("boom");
  const struct {
    Error in;
    std::string text;
  } cases[] = {
      {denied, "permission denied: permission_denied: not yours"},
      {unauthenticated, "authentication failed: unauthenticated: who"},
      {unavailable, "gRPC error (code unavailable): unavailable: connection refused"},
      // Only the error itself counts: a Connect error inside another one
      // is no RPC answer of the service.
      {Error::Wrap("transport", denied), "could not get config: transport: permission_denied: not yours"},
      {plain, "could not get config: boom"},
  };
  for (const auto& c : cases) {
    const Error out = DescribeGetConfigError(c.in);
    EXPECT_EQ(out.message(), c.text);
    // The text may gain a prefix, but the result must still match the input through Is(), so
    // callers can go on testing for the original error after it has been described.
    EXPECT_TRUE(out.Is(c.in)) << c.text;
  }
}

class ApiOkDeadlineTest : public ::testing::Test {
 protected:
  ApiOkDeadlineTest() {
    config->key = "k";
    config->SetProtocols({"active", IPAddress::Parse("198.51.100.1").value()}, {});
    in.Config = config;
    in.DeployEnv = depenv::DeploymentEnvironment::kTest;
  }
  // The background context carries no deadline, so any deadline a hook sees was set by the command
  // itself. The logger in the context sends the records to logs, where the tests read them.
  Error Run(ApiOkEnvironment env) {
    return ApiOkCommand(std::move(env)).Run(log::NewContext(Context::Background(), log::Logger(logs)), in);
  }
  std::vector<std::string> Messages() const { return logs->Messages(); }

  std::shared_ptr<FakeAppConfig> config = std::make_shared<FakeAppConfig>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  ApiOkInputs in;
};

TEST_F(ApiOkDeadlineTest, EveryStepSharesTheFortySecondsAndTheTracingShutdownHasItsOwnThree) {
  // These stay empty if a hook is not called or its context has no deadline, so they are asserted
  // together before any is dereferenced.
  std::optional<Context::SteadyClock::time_point> http_deadline, tracing_deadline, shutdown_deadline;
  // Starts at the failing value; only a shutdown called with a live context clears it.
  bool shutdown_ctx_done = true;
  config->on_http_test = [&](const Context& ctx) -> Result<bool> {
    http_deadline = ctx.Deadline();
    return Error::New("unexpected response code: 500 (trace t)");
  };
  ApiOkEnvironment env;
  env.init_tracing = [&](const Context& ctx, depenv::DeploymentEnvironment,
                         std::shared_ptr<api::AuthProvider>) -> Result<telemetry::TpShutdownFunc> {
    tracing_deadline = ctx.Deadline();
    return telemetry::TpShutdownFunc([&](const Context& shutdown) {
      shutdown_deadline = shutdown.Deadline();
      shutdown_ctx_done = shutdown.Done();
      return Error::New("collector gone");
    });
  };
  // The command takes its own time somewhere between start and end, so a deadline must lie between
  // start + limit and end + limit. With a limit of 40 s, a run from 100.0 s to 100.2 s allows
  // 140.0 s to 140.2 s.
  const auto start = Context::SteadyClock::now();
  ASSERT_FALSE(Run(env));
  const auto end = Context::SteadyClock::now();

  ASSERT_TRUE(http_deadline && tracing_deadline && shutdown_deadline);
  EXPECT_GE(*http_deadline, start + kApiOkLimit);
  EXPECT_LE(*http_deadline, end + kApiOkLimit);
  // Exact equality shows one deadline shared by both steps; a limit started anew for tracing would
  // fall slightly later.
  EXPECT_EQ(*tracing_deadline, *http_deadline);
  EXPECT_GE(*shutdown_deadline, start + kTracingShutdownLimit);
  // The upper bound is what tells the limits apart: a shutdown that inherited the run's longer
  // deadline would land well beyond it.
  EXPECT_LE(*shutdown_deadline, end + kTracingShutdownLimit);
  EXPECT_FALSE(shutdown_ctx_done);
  // A failed HTTP test asks for no certificate; the run still completes
  // and reports the shutdown failure after its closing record.
  EXPECT_EQ(config->certificate_requests, 0);
  const auto messages = Messages();
  const auto complete = std::find(messages.begin(), messages.end(), "API diagnostics complete");
  ASSERT_NE(complete, messages.end());
  // The search starts at the closing record, so a shutdown error logged before it does not count.
  EXPECT_NE(std::find(complete, messages.end(), "Tracing shutdown error"), messages.end());
}

TEST_F(ApiOkDeadlineTest, AStepThatHangsEndsAtTheLimitAndIsReportedAsThatStepsFailure) {
  config->on_http_test = [](const Context& ctx) -> Result<bool> {
    // Blocks until the context is done, so the test ends only because the command puts a limit on
    // it.
    ctx.Wait();  // a service that never answers
    return ctx.Err();
  };
  bool tracing_saw_expired = false;
  ApiOkEnvironment env;
  // Shortens the limit so the hanging step costs milliseconds.
  env.limit = 20ms;
  env.init_tracing = [&](const Context& ctx, depenv::DeploymentEnvironment,
                         std::shared_ptr<api::AuthProvider>) -> Result<telemetry::TpShutdownFunc> {
    // Tracing is still attempted after the HTTP step has used up the time, and gets the expired
    // context. Returning its error makes this a second failure, logged separately.
    tracing_saw_expired = ctx.Err().Is(ErrDeadlineExceeded());
    return ctx.Err();
  };
  ASSERT_FALSE(Run(env));
  auto failed = logs->With("✗ HTTP API test failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("err"), "context deadline exceeded");
  EXPECT_TRUE(tracing_saw_expired);
  EXPECT_EQ(logs->With("Tracing initialization failed").size(), 1u);
  EXPECT_EQ(logs->With("API diagnostics complete").size(), 1u);
}

}  // namespace
}  // namespace quorvel::registration
