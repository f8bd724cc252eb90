// `api ok` in process against the Node fake service that stops answering:
// the real state object, HTTP client and Connect client, with the command's
// limit made short, so a hanging service costs the test a second or two.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "cmd/apiok/api_ok_command.h"
#include "state/app_config.h"
#include "support/capture_handler.h"
#include "support/agent_workspace.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "support/testnet.h"

namespace quorvel::registration {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::CaptureHandler;
namespace fs = std::filesystem;

// Runs the whole command against a local service scripted to delay one answer by 30 seconds, and
// checks that the command gives up at its own short limit. The fixture starts the service, points
// this process's environment at it, and lays out a state directory with an active monitor and its
// certificate, so that the run gets as far as the RPC step. The test then scripts the hang for the
// HTTP step and for the RPC step in turn, and reads the outcome from the captured log records.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ApiOkHangingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_PKI();
    // A skip or a failed ASSERT leaves SetUp early and the test body does not run, but GoogleTest
    // still calls TearDown, so the members are holders that can be reset while empty.
    if (!::quorvel::testing::FakeServiceModulesInstalled()) {
      GTEST_SKIP() << "fakeservice dependencies missing: run npm ci in fakeservice";
    }
    const std::string pki = ::quorvel::testing::TestPkiDir();
    ::quorvel::testing::FakeServiceOptions options;
    // The same key goes into state.json below, so the service and the loaded state agree on it.
    options.api_key = kKey;
    auto fake = ::quorvel::testing::FakeService::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    env_.emplace(::quorvel::testing::AgentEnvFor(*fake_));

    temp_.emplace("apiok-hang");
    ASSERT_TRUE(temp_->ok());
    dir_ = temp_->path();
    const std::string env_dir = dir_ + "/test";
    fs::create_directories(env_dir);
    fs::permissions(env_dir, fs::perms::owner_all);
    // A monitor that a previous run found live, with its certificate.
    std::ofstream(env_dir + "/state.json")
        << json{{"API", {{"APIKey", kKey}}},
                {"Data",
                 {{"Name", "mon1"},
                  {"TLSName", "mon1.test.mon.quorvel.example"},
                  {"IPv4", {{"Status", "active"}, {"IP", "198.51.100.1"}}},
                  {"IPv6", {{"Status", ""}, {"IP", nullptr}}}}}}
               .dump();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(env_dir + "/cert.pem") << ReadFile(pki + "/client.pem");
    std::ofstream(env_dir + "/key.pem") << ReadFile(pki + "/client.key");
    fs::permissions(env_dir + "/key.pem", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    // Undone in reverse order of SetUp: the environment stops pointing at the service before the
    // service goes away.
    env_.reset();
    fake_.reset();
    temp_.reset();
  }

  std::unique_ptr<::quorvel::testing::FakeService> fake_;
  std::optional<::quorvel::testing::ScopedEnv> env_;  // points this process at fake_
  std::optional<::quorvel::testing::TempDir> temp_;  // holds dir_
  std::string dir_;
};

TEST_F(ApiOkHangingServiceTest, AHangingServiceFailsTheStepInProgressAtTheLimit) {
  const struct {
    const char* name;
    const char* script;
    const char* failed;      // the record of the step that hung
    const char* err_prefix;  // its err
  } cases[] = {
      {"HTTP API", R"({"config": [{"delayMs": 30000}]})", "✗ HTTP API test failed", ""},
      {"RPC API", R"({"GetConfig": [{"delayMs": 30000}]})", "✗ gRPC API test failed",
       "gRPC error (code deadline_exceeded): deadline_exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one service and one state directory, so the script is reset for each; the log
    // handler is new each time, which lets the counts below be exactly one.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->Script(json::parse(c.script)));
    auto logs = std::make_shared<CaptureHandler>();
    const Context ctx = log::NewContext(Context::Background(), log::Logger(logs));
    state::AppConfigOptions options;
    options.defer_api_fetch = true;
    // This ctx has no deadline; env.limit applies only inside Run, so a hang here would not be cut
    // short.
    auto config = state::NewAppConfig(ctx, depenv::DeploymentEnvironment::kTest, dir_, false, options);
    ASSERT_TRUE(config.ok()) << config.error().message();

    ApiOkEnvironment env;
    env.limit = 1500ms;
    env.init_tracing = [](const Context&, depenv::DeploymentEnvironment,
                          std::shared_ptr<api::AuthProvider>) -> Result<telemetry::TpShutdownFunc> {
      return Error::New("no telemetry in this test");
    };
    const auto start = std::chrono::steady_clock::now();
    // A false Error means success: without strict mode a step that timed out is logged but does
    // not fail the command.
    EXPECT_FALSE(ApiOkCommand(env).Run(ctx, {*config, depenv::DeploymentEnvironment::kTest}));
    // Far below the 30-second hang and the transports' own time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    auto failed = logs->With(c.failed);
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(logs->Messages());
    const std::string err = failed[0].Get("err").value_or("");
    // rfind from position 0 is a starts-with test. The empty prefix of the HTTP case matches any
    // text, so there only the search for "deadline" below checks the error.
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
    EXPECT_NE(err.find("deadline"), std::string::npos) << err;
    EXPECT_EQ(logs->With("API diagnostics complete").size(), 1u);
  }
}

}  // namespace
}  // namespace quorvel::registration
