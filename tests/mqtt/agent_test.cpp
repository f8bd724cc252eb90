// `quorvel-agent monitor` as a real process with the fake central service
// handing out MQTT settings that point at a real mosquitto broker: the
// agent connects with its fetched client certificate, announces itself
// online, and on SIGTERM publishes its offline status, leaves with an MQTT
// DISCONNECT and exits 0 promptly.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mqtt/broker.h"
#include "mqtt/mqtt_fixture.h"
#include "mqtt/topics.h"
#include "support/agent_child.h"
#include "support/agent_workspace.h"
#include "support/fake_service.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/testnet.h"

namespace quorvel::mqtt::testing {
namespace {

using ::quorvel::testing::IsolateDefaults;

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kApiKey[] = "mqtt0123456789abcdef0123456789ab";

TEST(AgentMQTTTest, AnnouncesItselfOnlineAndLeavesOfflineOnSIGTERM) {
  QUORVEL_REQUIRE_TESTNET();  // the agent's own checks go to the test network
  QUORVEL_REQUIRE_TEST_PKI();
  const char* binary = std::getenv("QUORVEL_AGENT_BINARY");
  ASSERT_NE(binary, nullptr);
  if (!::quorvel::testing::FakeServiceModulesInstalled()) {
    GTEST_SKIP() << "fakeservice dependencies missing: run npm ci in fakeservice";
  }
  auto broker = Broker::Start(kMonitorName, kToken);
  ASSERT_TRUE(broker.ok()) << broker.error().message();

  ::quorvel::testing::FakeServiceOptions fo;
  fo.listen = "127.0.0.1,::1";
  fo.api_key = kApiKey;
  auto fake = ::quorvel::testing::FakeService::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  ASSERT_TRUE((*fake)->Monitor(
      {{"mqtt", {{"host", "127.0.0.1"}, {"port", (*broker)->port()}, {"jwt", kToken}, {"prefix", "/test"}}}}));

  const ::quorvel::testing::TempDir temp("mqtt-agent");
  ASSERT_TRUE(temp.ok());
  const std::string dir = temp.path();
  ::quorvel::testing::WriteStoredKey(dir + "/state", kApiKey);

  ::quorvel::testing::SubprocessOptions o;
  o.argv = {binary, "--env", "test", "--state-dir", dir + "/state", "--debug", "monitor"};
  o.env_changes = ::quorvel::testing::AgentEnvFor(**fake);
  o.child_setup = IsolateDefaults;
  auto agent = ::quorvel::testing::Subprocess::Start(o);
  ASSERT_TRUE(agent.ok()) << agent.error().message();

  ASSERT_TRUE((*agent)->WaitForStderr("mqtt connection up", 30s)) << (*agent)->err();
  EXPECT_TRUE((*broker)->WaitForLog("as mon1.test (p5, c1, k120, u'mon1.test.mon.quorvel.example')"))
      << (*broker)->Log();
  const MQTTTopics topics(depenv::DeploymentEnvironment::kTest);
  ASSERT_TRUE((*agent)->WaitForStderr("sending mqtt status message", 10s)) << (*agent)->err();
  auto sub = Subscriber::Start(**broker, topics.Status(kMonitorName), 1, 10);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u) << (*broker)->Log();
  EXPECT_EQ(json::parse(json::parse(lines[0])["payload"].get<std::string>())["Online"], true);

  const auto stop = std::chrono::steady_clock::now();
  EXPECT_FALSE((*agent)->Signal(SIGTERM));
  auto r = (*agent)->Wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  ::quorvel::testing::ExpectNoSanitizerReport(r.err);
  // A batch under way gets the stop's grace before the session ends.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s) << r.err;
  // "disconnected." follows a DISCONNECT; a lost connection would read
  // "closed its connection" and leave the will pending.
  EXPECT_TRUE((*broker)->WaitForLog("Client mon1.test disconnected.")) << (*broker)->Log();
  EXPECT_EQ((*broker)->CountInLog("Client mon1.test closed its connection"), 0u);
  // The retained status already says offline (the will would take 30 s).
  auto after = Subscriber::Start(**broker, topics.Status(kMonitorName), 1, 10);
  ASSERT_TRUE(after.ok()) << after.error().message();
  auto after_lines = (*after)->Wait();
  ASSERT_EQ(after_lines.size(), 1u) << (*broker)->Log();
  EXPECT_EQ(json::parse(json::parse(after_lines[0])["payload"].get<std::string>())["Online"], false) << after_lines[0];
}

}  // namespace
}  // namespace quorvel::mqtt::testing
