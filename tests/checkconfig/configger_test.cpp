#include "checkconfig/configger.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::checkconfig {
namespace {

// The address is given as raw bytes, not text. MQTT settings stay absent unless AddMQTT is called
// on the result.
monitor::v2::GetConfigResponse Response(int32_t samples, std::string ip, std::vector<std::string> checks) {
  monitor::v2::GetConfigResponse r;
  r.set_samples(samples);
  r.set_ip_bytes(std::move(ip));
  for (auto& c : checks) r.add_base_checks(std::move(c));
  return r;
}

void AddMQTT(monitor::v2::GetConfigResponse* r, std::string host, std::string jwt) {
  // The mutable accessor creates the submessage, which is what makes the response carry MQTT
  // settings.
  auto* m = r->mutable_mqtt_config();
  m->set_host(std::move(host));
  m->set_port(8883);
  m->set_jwt(std::move(jwt));
  m->set_prefix("/devel");
}

// Until thread `tid` of this process sleeps in the kernel (state S), so that
// an update made next finds it waiting; bounded, and the caller goes on
// either way.
void UntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ConfiggerTest, NewHolderIsEmpty) {
  Configger c;
  EXPECT_EQ(c.GetConfig(), nullptr);
  EXPECT_EQ(c.GetMQTTConfig(), nullptr);
}

TEST(ConfiggerTest, ConvertsTheResponse) {
  FakeClock clock;
  Configger c(clock);
  // The bytes c6 33 64 07 are 198, 51, 100 and 7, hence the address expected below.
  auto r = Response(3, std::string("\xc6\x33\x64\x07", 4), {"ntp1.example", "198.51.100.11"});
  AddMQTT(&r, "mqtt.test.quorvel.example", "token");
  c.SetConfigFromApi(r);

  auto cfg = c.GetConfig();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Samples, 3);
  EXPECT_EQ(cfg->IP.String(), "198.51.100.7");
  EXPECT_TRUE(cfg->IPNat.IsValid()) << "an empty NAT field is '::', not absent";
  EXPECT_EQ(cfg->IPNat.String(), "::");
  EXPECT_EQ(cfg->BaseChecks, (std::vector<std::string>{"ntp1.example", "198.51.100.11"}));
  ASSERT_NE(cfg->MQTTConfig, nullptr);
  EXPECT_EQ(cfg->MQTTConfig->Host, "mqtt.test.quorvel.example");
  EXPECT_EQ(cfg->MQTTConfig->Port, 8883);
  EXPECT_EQ(cfg->MQTTConfig->JWT, "token");
  EXPECT_EQ(cfg->MQTTConfig->Prefix, "/devel");
  // Compares pointers: both getters must hand out the same object, not equal copies.
  EXPECT_EQ(c.GetMQTTConfig(), cfg->MQTTConfig);
  // The fake clock is not moved in this test, so the times match exactly.
  EXPECT_EQ(c.LastSet(), clock.WallNow());

  auto back = cfg->MQTTConfig->ApiConfig();
  EXPECT_EQ(back.host(), "mqtt.test.quorvel.example");
  EXPECT_EQ(back.jwt(), "token");
}

TEST(ConfiggerTest, EmptyIpAndNoBaseChecks) {
  Configger c;
  c.SetConfigFromApi(Response(0, "", {}));
  auto cfg = c.GetConfig();
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(cfg->IP.Is6());
  EXPECT_TRUE(cfg->IP.IsUnspecified());
  EXPECT_TRUE(cfg->BaseChecks.empty());
  // With no earlier settings to carry over, the pointer stays null.
  EXPECT_EQ(cfg->MQTTConfig, nullptr);
}

TEST(ConfiggerTest, MQTTSettingsSurviveUpdatesWithoutThemAndAreReplacedByNewOnes) {
  Configger c;
  auto first = Response(1, "", {"a"});
  AddMQTT(&first, "broker-1", "jwt-1");
  c.SetConfigFromApi(first);
  // Held across the next two updates to show that they do not modify it.
  auto old_snapshot = c.GetConfig();

  c.SetConfigFromApi(Response(2, "", {"b"}));
  // Samples come from the second response, the broker still from the first.
  ASSERT_NE(c.GetMQTTConfig(), nullptr);
  EXPECT_EQ(c.GetMQTTConfig()->Host, "broker-1");
  EXPECT_EQ(c.GetConfig()->Samples, 2);

  auto third = Response(3, "", {"c"});
  AddMQTT(&third, "broker-2", "jwt-2");
  c.SetConfigFromApi(third);
  EXPECT_EQ(c.GetMQTTConfig()->Host, "broker-2");
  EXPECT_EQ(c.GetMQTTConfig()->JWT, "jwt-2");

  // A snapshot taken earlier is untouched by the later updates.
  EXPECT_EQ(old_snapshot->Samples, 1);
  EXPECT_EQ(old_snapshot->BaseChecks, std::vector<std::string>{"a"});
  EXPECT_EQ(old_snapshot->MQTTConfig->Host, "broker-1");
}

TEST(ConfiggerTest, NewMQTTSettingsAloneKeepTheRestOfTheConfiguration) {
  FakeClock clock;
  Configger c(clock);
  auto only = Response(0, "", {});
  AddMQTT(&only, "broker-0", "jwt-0");
  c.SetMQTTConfigFromApi(only.mqtt_config());  // before any configuration
  ASSERT_NE(c.GetMQTTConfig(), nullptr);
  EXPECT_EQ(c.GetMQTTConfig()->JWT, "jwt-0");

  auto first = Response(4, std::string("\xc6\x33\x64\x07", 4), {"a"});
  AddMQTT(&first, "broker-1", "jwt-1");
  c.SetConfigFromApi(first);
  auto old_snapshot = c.GetConfig();
  clock.Advance(std::chrono::seconds(5));
  auto renewed = first;
  renewed.mutable_mqtt_config()->set_jwt("jwt-2");
  c.SetMQTTConfigFromApi(renewed.mqtt_config());

  auto cfg = c.GetConfig();
  EXPECT_EQ(cfg->MQTTConfig->JWT, "jwt-2");
  EXPECT_EQ(cfg->MQTTConfig->Host, "broker-1");
  EXPECT_EQ(cfg->Samples, 4);
  EXPECT_EQ(cfg->IP.String(), "198.51.100.7");
  EXPECT_EQ(cfg->BaseChecks, std::vector<std::string>{"a"});
  EXPECT_EQ(c.LastSet(), clock.WallNow());
  EXPECT_EQ(old_snapshot->MQTTConfig->JWT, "jwt-1");
}

// The MQTT task waits on the holder instead of polling it: the wait ends
// with the update that brings MQTT settings (not with an earlier one without
// them), at once when they are there already, and with a null when its
// context ends first.
// What a WaitForMQTTConfig that is asleep before `updates` run returns.
std::shared_ptr<const MQTTConfig> WaitAcross(Configger& c, const std::function<void()>& updates) {
  std::shared_ptr<const MQTTConfig> got;
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    got = c.WaitForMQTTConfig(Context::Background());
  });
  while (tid.load() == 0) std::this_thread::yield();
  UntilAsleep(tid.load());
  updates();
  waiter.join();
  return got;
}

TEST(ConfiggerTest, WaitForMQTTConfigEndsWithTheUpdateThatBringsIt) {
  Configger c;
  auto got = WaitAcross(c, [&] {
    c.SetConfigFromApi(Response(1, "", {"a"}));
    auto with_mqtt = Response(2, "", {"a"});
    AddMQTT(&with_mqtt, "broker-w", "jwt-w");
    c.SetConfigFromApi(with_mqtt);
  });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Host, "broker-w");

  // Already there: no wait at all.
  auto again = c.WaitForMQTTConfig(Context::Background());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Host, "broker-w");
}

// MQTT settings that come with a batch alone end the wait as well.
TEST(ConfiggerTest, WaitForMQTTConfigEndsWithSettingsFromABatch) {
  Configger c;
  auto got = WaitAcross(c, [&] {
    auto batch = Response(1, "", {});
    AddMQTT(&batch, "broker-b", "jwt-b");
    c.SetMQTTConfigFromApi(batch.mqtt_config());
  });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->JWT, "jwt-b");
}

TEST(ConfiggerTest, WaitForMQTTConfigEndsWithItsContext) {
  Configger c;
  c.SetConfigFromApi(Response(1, "", {"a"}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ended_null = false;
  std::thread waiter([&, ctx = ctx] { ended_null = c.WaitForMQTTConfig(ctx) == nullptr; });
  cancel();
  waiter.join();
  EXPECT_TRUE(ended_null);

  // A context that is over before the call returns at once.
  EXPECT_EQ(c.WaitForMQTTConfig(ctx), nullptr);
}

// Readers must always see a whole configuration from one update: samples and
// the base-check list are written together, so a torn read shows up as a
// mismatch. Run under TSan as well.
TEST(ConfiggerTest, ConcurrentReadersSeeWholeSnapshots) {
  Configger c;
  ConfigGetter& getter = c;
  ConfigUpdater& updater = c;
  constexpr int kUpdates = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Below the first sample count of 0, and kept per reader. Seeing the same snapshot twice is
      // fine; only a smaller number counts as bad.
      int last_seen = -1;
      while (!done.load()) {
        auto cfg = getter.GetConfig();
        // Readers may start before the first update, when there is no configuration yet.
        if (!cfg) continue;
        reads.fetch_add(1);
        const int n = cfg->Samples;
        // Update 9 has 9 % 7 = 2 checks and update 10 has 3, so 9 samples with 3 checks would be a
        // mix of both.
        if (cfg->BaseChecks.size() != static_cast<size_t>(n % 7) ||
            (n > 0 && (!cfg->MQTTConfig || cfg->MQTTConfig->Host != "broker"))) {
          bad.fetch_add(1);
        }
        if (n < last_seen) bad.fetch_add(1);  // snapshots never go back in time
        last_seen = n;
      }
    });
  }
  for (int i = 0; i < kUpdates; ++i) {
    std::vector<std::string> checks(i % 7, "host");
    auto r = Response(i, "", checks);
    // Sent once only, so every later snapshot must have carried the broker over.
    if (i == 0) AddMQTT(&r, "broker", "jwt");
    updater.SetConfigFromApi(r);
  }
  done = true;
  // Joined before the counters are read and before the locals the threads captured by reference go
  // away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one read, zero bad snapshots would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(c.GetConfig()->Samples, kUpdates - 1);
}

}  // namespace
}  // namespace quorvel::checkconfig
