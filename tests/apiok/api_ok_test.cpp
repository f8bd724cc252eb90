// The pure pieces of `api ok` (the rounding of the remaining validity, the
// naming of RPC errors) and the deadlines it hands to its steps, against a
// fake application state. The command as a whole, against the fake service,
// a broker and the OTLP receiver, is in tests/e2e/api_ok_test.cpp.
#include <gtest/gtest.h>

#include <optional>

#include "api/connect_error.h"
#include "common/logger.h"
#include "cmd/apiok/api_ok_command.h"
#include "support/capture_handler.h"
#include "support/fake_app_config.h"

namespace quorvel::registration {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::CaptureHandler;
using testing::FakeAppConfig;

// Checks the command's two pure helpers first, then runs the command itself against a fake
// application state. In the later tests, callbacks placed in the fake state and in
// ApiOkEnvironment stand in for the HTTP, RPC and tracing steps; they record the context each step
// receives or return a chosen error. Results are read from the captured log and from the Error
// that Run returns, which is set only when strict mode is on and a check failed.
TEST(ApiOkRounding, RemainingIsRoundedToTheNearestHourHalvesAwayFromZero) {
  const struct {
    nanoseconds in;
    nanoseconds out;
  } cases[] = {
      {90min, 2h},       {89min, 1h},      {30min, 1h},     {29min + 59s, 0h},
      {23h + 59min, 24h}, {0ns, 0h},        {-90min, -2h},   {-89min, -1h},
      {25h + 10min, 25h}, {-30min, -1h},
  };
  // For example, 90 minutes is 1.5 hours and goes up to 2h, while 89 minutes goes down to 1h.
  // Negative values mirror this: -90 minutes gives -2h and -30 minutes gives -1h, where rounding
  // halves upwards would give -1h and 0h.
  for (const auto& c : cases) {
    EXPECT_EQ(RoundToHour(c.in), c.out) << log::FormatDuration(c.in);
  }
}

// Permission denied and unauthenticated get wording of their own, other Connect codes are shown as
// a gRPC error with the code, and everything else becomes "could not get config".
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
    // The description must wrap the error rather than copy its text, so that callers can still
    // match the original with Is.
    EXPECT_TRUE(out.Is(c.in)) << c.text;
  }
}

// Holds a fake state with a key and an active IPv4 address, plus a log capture. The member
// initialisers run before the constructor body, so config already exists when it is filled in
// there.
class ApiOkDeadlineTest : public ::testing::Test {
 protected:
  ApiOkDeadlineTest() {
    config->key = "k";
    config->SetProtocols({"active", IPAddress::Parse("198.51.100.1").value()}, {});
    in.Config = config;
    in.DeployEnv = depenv::DeploymentEnvironment::kTest;
  }
  // Builds the context from the current logs and passes the current in, so a test may replace
  // either before calling. The context has no deadline of its own; any deadline a step sees comes
  // from the command.
  Error Run(ApiOkEnvironment env) {
    return ApiOkCommand(std::move(env)).Run(log::NewContext(Context::Background(), log::Logger(logs)), in);
  }
  std::vector<std::string> Messages() const { return logs->Messages(); }

  std::shared_ptr<FakeAppConfig> config = std::make_shared<FakeAppConfig>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  // Holds its own shared pointer to the state: a test that assigns a new config must also set
  // in.Config, or the command keeps using the old one.
  ApiOkInputs in;
};

TEST_F(ApiOkDeadlineTest, EveryStepSharesTheFortySecondsAndTheTracingShutdownHasItsOwnThree) {
  std::optional<Context::SteadyClock::time_point> http_deadline, tracing_deadline, shutdown_deadline;
  // Starts as true, so the check below passes only if the shutdown callback ran and saw a live
  // context.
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
  const auto start = Context::SteadyClock::now();
  ASSERT_FALSE(Run(env));
  const auto end = Context::SteadyClock::now();

  ASSERT_TRUE(http_deadline && tracing_deadline && shutdown_deadline);
  // The command fixes its deadline at some moment between start and end, so the deadline must lie
  // between start plus the limit and end plus the limit. This needs no tolerance, however slow the
  // machine is.
  EXPECT_GE(*http_deadline, start + kApiOkLimit);
  EXPECT_LE(*http_deadline, end + kApiOkLimit);
  // Equal time points show that the steps share one deadline; a fresh limit for each step would
  // give tracing a later one.
  EXPECT_EQ(*tracing_deadline, *http_deadline);
  EXPECT_GE(*shutdown_deadline, start + kTracingShutdownLimit);
  EXPECT_LE(*shutdown_deadline, end + kTracingShutdownLimit);
  EXPECT_FALSE(shutdown_ctx_done);
  // A failed HTTP test asks for no certificate; the run still completes
  // and reports the shutdown failure after its closing record.
  EXPECT_EQ(config->certificate_requests, 0);
  const auto messages = Messages();
  const auto complete = std::find(messages.begin(), messages.end(), "API diagnostics complete");
  ASSERT_NE(complete, messages.end());
  // The search starts at the closing record, so a shutdown error logged before it would not be
  // found.
  EXPECT_NE(std::find(complete, messages.end(), "Tracing shutdown error"), messages.end());
}

// The fake HTTP step blocks until its context ends, so the 20 ms limit is what lets the run
// finish. Tracing is still attempted afterwards, with the context already expired, and the closing
// record is still written.
TEST_F(ApiOkDeadlineTest, AStepThatHangsEndsAtTheLimitAndIsReportedAsThatStepsFailure) {
  config->on_http_test = [](const Context& ctx) -> Result<bool> {
    ctx.Wait();  // a service that never answers
    return ctx.Err();
  };
  bool tracing_saw_expired = false;
  ApiOkEnvironment env;
  env.limit = 20ms;
  env.init_tracing = [&](const Context& ctx, depenv::DeploymentEnvironment,
                         std::shared_ptr<api::AuthProvider>) -> Result<telemetry::TpShutdownFunc> {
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

// Answers GetConfig with three samples and no broker, or with `error`.
class ScriptedConfigService : public api::MonitorServiceClient {
 public:
  explicit ScriptedConfigService(Error error) : error_(std::move(error)) {}
  Result<api::Response<monitor::v2::GetConfigResponse>> GetConfig(
      const Context&, const api::Request<monitor::v2::GetConfigRequest>&) const override {
    // An empty Error converts to false, so a default-constructed one selects the successful
    // answer.
    if (error_) return error_;
    monitor::v2::GetConfigResponse config;
    config.set_samples(3);
    return api::Response<monitor::v2::GetConfigResponse>{config, {}, {}};
  }
  Result<api::Response<monitor::v2::GetServersResponse>> GetServers(
      const Context&, const api::Request<monitor::v2::GetServersRequest>&) const override {
    return Error::New("not used");
  }
  Result<api::Response<monitor::v2::SubmitResultsResponse>> SubmitResults(
      const Context&, const api::Request<monitor::v2::SubmitResultsRequest>&) const override {
    return Error::New("not used");
  }

 private:
  Error error_;
};

// The report is the same either way; --strict turns the checks that failed
// into the command's error, named in the order they ran, so a script or a
// monitoring plugin can rely on the exit status.
TEST_F(ApiOkDeadlineTest, StrictFailsWhenAnyCheckFailedAndNamesThem) {
  const state::IPConfig live{"active", IPAddress::Parse("198.51.100.1").value()};
  const state::IPConfig pending{"pending", IPAddress::Parse("198.51.100.1").value()};
  struct Case {
    std::string name;
    bool http_fails;
    bool certificate;
    state::IPConfig v4;
    Error rpc_error;
    std::string strict_error;  // empty: success
  };
  // With HTTP down and no certificate, both failures are listed, HTTP first. An address that is
  // still pending counts as a failed monitor status, and a refused RPC is named even though the
  // HTTP test and the certificate passed.
  const Case cases[] = {
      {"every check passes", false, true, live, Error(), ""},
      {"HTTP API down", true, false, live, Error(), "checks failed: HTTP API, certificate"},
      {"not active, no certificate", false, false, pending, Error(), "checks failed: certificate, monitor status"},
      {"RPC refused", false, true, live, Error::Typed(ErrorKind::kConnect, api::kCodeUnavailable, "unavailable"),
       "checks failed: monitor RPC API"},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(c.name + (strict ? " (strict)" : ""));
      // Each of the eight runs gets a new log and a new fake state, so an on_http_test callback or
      // a certificate from one case cannot leak into the next.
      logs = std::make_shared<CaptureHandler>();
      config = std::make_shared<FakeAppConfig>();
      config->key = "k";
      config->have_certificate = c.certificate;
      config->SetProtocols(c.v4, {});
      if (c.http_fails) {
        config->on_http_test = [](const Context&) -> Result<bool> { return Error::New("unexpected response code: 502"); };
      }
      in.Config = config;
      in.Strict = strict;
      ApiOkEnvironment env;
      // The lambda captures this copy by value, so the client factory does not refer back to the
      // case table.
      const Error rpc_error = c.rpc_error;
      env.new_client = [rpc_error](const Context& ctx, const std::string&,
                                   std::shared_ptr<api::AuthProvider>) -> Result<api::APIClient> {
        return api::APIClient{ctx, std::make_shared<ScriptedConfigService>(rpc_error)};
      };
      env.init_tracing = [](const Context&, depenv::DeploymentEnvironment,
                            std::shared_ptr<api::AuthProvider>) -> Result<telemetry::TpShutdownFunc> {
        // Tracing fails in every run, yet the first case still expects success in strict mode: a
        // tracing failure is not one of the checks that strict mode counts.
        return Error::New("no collector in this test");
      };
      Error err = Run(env);
      // Without strict mode no case may return an error, whatever failed; with it, only the case
      // whose expected text is empty may succeed.
      if (!strict || c.strict_error.empty()) {
        EXPECT_FALSE(err) << err.message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.strict_error);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::registration
