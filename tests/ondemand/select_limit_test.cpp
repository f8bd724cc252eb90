// The MQTT session next to a large batch: the measurement engine's sockets
// and the broker connection in one process, against a real mosquitto broker.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "mqtt/mqtt_fixture.h"
#include "mqtt/setup.h"
#include "mqtt/topics.h"
#include "ntp/query_socket.h"

namespace quorvel::mqtt::testing {
namespace {

const MQTTTopics kTopics(depenv::DeploymentEnvironment::kTest);

// A large batch holds a socket per server while it measures. libmosquitto's
// loop waits with select(), which cannot watch a descriptor at or above
// FD_SETSIZE: a connection made while over a thousand measurement sockets
// are open must still get one it can use, or MQTT stays down until the
// batch ends.
TEST_F(BrokerTest, ConnectsWhileMeasurementSocketsHoldOverAThousandDescriptors) {
  constexpr size_t kHeld = 1100;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < kHeld + 512) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = before;
  raised.rlim_cur = std::max<rlim_t>(before.rlim_cur, std::min<rlim_t>(before.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  {
    // Connected UDP sockets to loopback, as the engine opens them; nothing
    // is sent.
    const ntp::ServerAddress server{*IPAddress::Parse("127.0.0.1"), ntp::kNtpPort};
    std::vector<ntp::QuerySocket> held;
    for (size_t i = 0; i < kHeld; ++i) {
      auto sock = ntp::QuerySocket::Open(server, "");
      ASSERT_TRUE(sock.ok()) << sock.error().message();
      held.push_back(std::move(*sock));
    }
    auto mq = mqtt::Setup(ctx_, kMonitorName, kTopics.Status(kMonitorName), {kTopics.RequestSubscription(kMonitorName)},
                          std::nullopt, config_, auth_);
    ASSERT_TRUE(mq.ok()) << mq.error().message();
    EXPECT_TRUE(logs_->WaitFor("mqtt subscription setup")) << logs_->Dump();
    (*mq)->Close();
  }
}

}  // namespace
}  // namespace quorvel::mqtt::testing
