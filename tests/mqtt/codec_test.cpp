// Topics, client identifiers, the status message and the broker address:
// the texts the central service and the broker see, checked against literal
// values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "mqtt/setup.h"
#include "mqtt/status_message.h"
#include "mqtt/topics.h"

namespace quorvel::mqtt {
namespace {

using depenv::DeploymentEnvironment;
using namespace std::chrono_literals;

// Checks the text that MQTTTopics, ClientID, StatusMessageJSON and BrokerURL build or parse
// against literals, without a broker. Topics are built and then parsed through a table that mixes
// good and bad input. The status message is rendered in two time zones, for which LocalZone
// changes the TZ of the whole process and puts it back at the end of its scope. Results are
// checked with ok() before their value is read, except where a failed result would fail the test
// anyway.
TEST(TopicsTest, StatusAPITestAndRequestTopicsOfTheTestEnvironment) {
  const MQTTTopics t(DeploymentEnvironment::kTest);
  EXPECT_EQ(t.Status("m1.test"), "/test/monitors/status/m1.test/status");
  EXPECT_EQ(t.StatusAPITest("m1.test"), "/test/monitors/status/m1.test/api-test");
  EXPECT_EQ(t.RequestSubscription("m1.test"), "/test/monitors/requests/m1.test/+");
  EXPECT_EQ(MQTTTopics(DeploymentEnvironment::kProd).Status("N"), "/prod/monitors/status/N/status");
}

TEST(TopicsTest, ParseRequestTopic) {
  struct Case {
    DeploymentEnvironment env;
    std::string topic;
    std::string kind, name, error;
  };
  // The environment's prefix is removed before splitting, so error texts quote only the rest.
  // "/requests/m1/ntp" gives "", "requests", "m1", "ntp": part 2 is the name and part 3 the kind.
  // A trailing slash makes part 3 empty, which still parses.
  const std::vector<Case> cases = {
      {DeploymentEnvironment::kProd, "/prod/monitors/requests/x.test.example/ntp", "ntp", "x.test.example", ""},
      {DeploymentEnvironment::kTest, "/test/monitors/requests/m1/metrics", "metrics", "m1", ""},
      {DeploymentEnvironment::kTest, "/test/monitors/requests/m1",
       "", "", "could not parse request topic: \"/requests/m1\""},
      // Another environment's prefix stays and is split with the rest:
      // "", "prod", "monitors", "requests", ...
      {DeploymentEnvironment::kTest, "/prod/monitors/requests/m1/ntp", "requests", "monitors", ""},
      // Extra levels: part 3 is still the kind.
      {DeploymentEnvironment::kTest, "/test/monitors/requests/m1/ntp/extra", "ntp", "m1", ""},
      {DeploymentEnvironment::kTest, "/test/monitors/requests/m1/", "", "m1", ""},
      {DeploymentEnvironment::kTest, "", "", "", "could not parse request topic: \"\""},
      {DeploymentEnvironment::kTest, "/test/monitors", "", "", "could not parse request topic: \"\""},
      {DeploymentEnvironment::kTest, "a\"b\\c\n\x01\xff", "", "",
       "could not parse request topic: \"a\\\"b\\\\c\\n\\x01\\xff\""},
  };
  for (const auto& c : cases) {
    auto r = MQTTTopics(c.env).ParseRequestTopic(c.topic);
    // An empty error text marks a case that must parse, so a failing case has to name its message.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.topic << ": " << r.error().message();
      EXPECT_EQ(r->kind, c.kind) << c.topic;
      EXPECT_EQ(r->name, c.name) << c.topic;
    } else {
      ASSERT_FALSE(r.ok()) << c.topic;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(TopicsTest, ClientIDDropsTheMonitorDomainSuffix) {
  EXPECT_EQ(ClientID("x.test.mon.quorvel.example"), "x.test");
  // The suffix need not stand at the end: the name is cut where it begins, and ".other" goes with
  // it.
  EXPECT_EQ(ClientID("mon1.test.mon.quorvel.example.other"), "mon1.test");
  EXPECT_EQ(ClientID("mon1.example.org"), "mon1.example.org");
  // Cutting here would leave an empty identifier, so the name stays whole.
  EXPECT_EQ(ClientID(".mon.quorvel.example"), ".mon.quorvel.example");
  EXPECT_EQ(ClientID(""), "");
}

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(StatusMessageTest, MembersInOrderEmptyVersionFieldsLeftOutWholeSecondsLocalZone) {
  version::Info info;
  info.Version = "v1.2.3";
  info.GitRevShort = "abcdef1";
  // The 987 ms must be cut off, not rounded: the expected second is :20, not :21.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000)) + 987ms;
  {
    LocalZone utc("UTC");
    auto m = StatusMessageJSON(true, info, t);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, R"({"Online":true,"Version":{"Version":"v1.2.3","GitRevShort":"abcdef1"},)"
                  R"("UpdatedMQ":"2025-12-17T19:33:20Z"})");
  }
  {
    // POSIX zone strings count west as positive, so "-05:30" lies east of UTC: 19:33:20 becomes
    // 01:03:20 on the next day.
    LocalZone east("XYZ-05:30");
    auto m = StatusMessageJSON(false, info, t);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(nlohmann::json::parse(*m)["UpdatedMQ"], "2025-12-18T01:03:20+05:30");
    EXPECT_EQ(nlohmann::json::parse(*m)["Online"], false);
  }
}

TEST(SetupTest, BrokerURL) {
  EXPECT_EQ(*BrokerURL("mqtt.test.quorvel.example", 8883), "mqtts://mqtt.test.quorvel.example:8883/");
  EXPECT_FALSE(BrokerURL("bad host", 8883).ok());
  EXPECT_FALSE(BrokerURL("host/path", 8883).ok());
  EXPECT_EQ(BrokerURL("h", -1).error().message(), "parse \"mqtts://h:-1/\": invalid port \":-1\" after host");
}

}  // namespace
}  // namespace quorvel::mqtt
