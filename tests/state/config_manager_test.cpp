// The configuration manager: inotify with debounce, the debounce and the
// reload timer on a fake clock, liveness logs and the expiry gauge.
#include "state/config_manager.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "metrics/registry.h"
#include "state/app_config.h"
#include "state/config_fetch.h"
#include "state/managed_state.h"
#include "state/monitor_status_config.h"
#include "state/replace_file.h"
#include "state/state_file_store.h"
#include "state_test_support.h"
#include "support/eventually.h"

namespace quorvel::state {
namespace {

using ::quorvel::testing::Eventually;
using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr milliseconds kDebounce{500};  // the default of ConfigManagerOptions

std::atomic<int> g_replacements{0};
void CountReplacement(const std::string&) { ++g_replacements; }

// The state as the manager sees it, made of the real parts: state.json
// through a StateFileStore, the configuration fetch over the scripted
// transport.
class FileBackedState : public ManagedState {
 public:
  FileBackedState(const std::string& dir, Clock& clock, std::shared_ptr<api::HttpTransport> transport)
      : clock_(clock), files_(dir, "test", clock), client_(std::move(transport)) {}

  Clock& clock() const override { return clock_; }
  std::string StateFilePath() const override { return files_.Path("state.json"); }
  Error Reload(const Context& ctx) override {
    ++reloads_;
    StateFileContent content;
    {
      std::lock_guard guard(mu_);
      content = state_;
    }
    {
      auto lock = files_.Lock(ctx);
      if (!lock.ok()) return lock.error();
      if (Error err = files_.Read(ctx, *lock, &content)) return err;
    }
    {
      std::lock_guard guard(mu_);
      state_.APIKey = content.APIKey;
    }
    Result<ConfigAnswer> answer =
        RequestConfig(ctx, log::FromContext(ctx), client_, ConfigEndpoint("https://api.test"), content.APIKey);
    if (!answer.ok()) return answer.error();
    Result<ValidatedAddresses> addresses = ValidateMonitorAddresses(answer->config);
    if (!addresses.ok()) return addresses.error();
    std::lock_guard guard(mu_);
    state_.Data.IPv4 = addresses->IPv4;
    state_.Data.IPv6 = addresses->IPv6;
    return Error();
  }
  // The reloads asked for since the last ResetReloads(), counted as each
  // starts.
  int reloads() const { return reloads_.load(); }
  void ResetReloads() { reloads_ = 0; }
  IPConfig IPv4() const override {
    std::lock_guard guard(mu_);
    return state_.Data.IPv4;
  }
  IPConfig IPv6() const override {
    std::lock_guard guard(mu_);
    return state_.Data.IPv6;
  }

  std::string APIKey() const {
    std::lock_guard guard(mu_);
    return state_.APIKey;
  }
  Error SetAPIKey(const std::string& key) {
    auto lock = files_.Lock(Context::Background());
    if (!lock.ok()) return lock.error();
    std::lock_guard guard(mu_);
    state_.APIKey = key;
    bool adopted = false;
    return files_.Write(*lock, &state_, &adopted);
  }

 private:
  Clock& clock_;
  StateFileStore files_;
  api::HttpClient client_;
  mutable std::mutex mu_;
  std::atomic<int> reloads_{0};
  StateFileContent state_;
};

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"k1"}})");
    transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
    config_ = std::make_unique<FileBackedState>(dir_.path(), clock_, transport_);
    ASSERT_FALSE(config_->Reload(logs_.context()));  // as creation loads the state
    config_->ResetReloads();
    g_replacements = 0;
    replace_file_before_rename_hook = CountReplacement;
  }
  void TearDown() override {
    manager_.reset();
    replace_file_before_rename_hook = nullptr;
  }
  void StartManager(ConfigManagerOptions options = {}) {
    manager_ = ConfigManager::Start(ctx_.first, *config_, std::move(options));
    // The reload task is up once it sleeps on the timer.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  // Writes `key` into a new file and renames it onto the state file: one
  // event that counts (the rename's arrival), none for the new file itself.
  void MoveOntoStateFile(const std::string& key) {
    testing::WriteFile(dir_.Join("test/incoming"), R"({"API":{"APIKey":")" + key + R"("}})");
    ASSERT_EQ(::rename(dir_.Join("test/incoming").c_str(), dir_.Join("test/state.json").c_str()), 0);
  }

  FakeClock clock_;
  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::shared_ptr<testing::ScriptedTransport> transport_ = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<FileBackedState> config_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(logs_.context());
  std::unique_ptr<ConfigManager> manager_;
};

TEST_F(ConfigManagerTest, OwnSaveTriggersOneReloadThatSavesNothing) {
  StartManager();
  ASSERT_FALSE(config_->SetAPIKey("k2"));
  ASSERT_EQ(g_replacements, 1);
  // The change waits out the debounce, on the clock.
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  EXPECT_EQ(clock_.SleepHistory()[1], kDebounce);
  EXPECT_EQ(config_->reloads(), 0);
  clock_.Advance(kDebounce);
  // Asleep again, on the timer the reload set.
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  EXPECT_EQ(clock_.SleepHistory()[2], minutes(5));
  EXPECT_EQ(config_->reloads(), 1);
  // The reload saved nothing, so no change is left to set off another.
  EXPECT_EQ(g_replacements, 1);
  EXPECT_TRUE(logs_.Has({"appconfig-manager.file=state.json", "state file changed, triggering reload"}));
  EXPECT_TRUE(logs_.Has({"debounce timer fired, triggering reload"}));
  // The first successful reload reports IPv4 live.
  EXPECT_TRUE(logs_.Has({"IPv4 protocol status changed", "appconfig-manager.previous=false",
                         "appconfig-manager.current=true", "appconfig-manager.ip=198.51.100.1"}));
  EXPECT_FALSE(logs_.Has({"IPv6 protocol status changed"}));
}

TEST_F(ConfigManagerTest, KeyWrittenByAnotherProcessIsPickedUp) {
  StartManager();
  const std::string path = dir_.Join("test/state.json");
  const std::string script = "printf '%s' '{\"API\":{\"APIKey\":\"from-setup\"}}' > '" + path + ".tmp' && mv '" +
                             path + ".tmp' '" + path + "'";
  ASSERT_EQ(std::system(script.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return logs_.Has({"state file changed, triggering reload"}); }));
  // Nothing is reloaded before the debounce has passed on the clock.
  EXPECT_EQ(config_->reloads(), 0);
  EXPECT_EQ(config_->APIKey(), "k1");
  // The rename may reach the watcher as one read or two; each restarts the
  // debounce, so the clock moves on until the reload has run.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(kDebounce);
    return config_->APIKey() == "from-setup";
  }));
  EXPECT_TRUE(logs_.Has({"debounce timer fired, triggering reload"}));
  // The reload goes on to fetch with the new key.
  EXPECT_TRUE(Eventually([&] { return transport_->Requests().back().headers.Get("Authorization") == "Bearer from-setup"; }));
}

TEST_F(ConfigManagerTest, CertificateTouchChmodAndRemovalTriggerNothing) {
  StartManager();
  testing::WriteFile(dir_.Join("test/cert.pem"), "x");
  ASSERT_EQ(std::system(("touch '" + dir_.Join("test/key.pem") + "'").c_str()), 0);
  ::chmod(dir_.Join("test/state.json").c_str(), 0640);
  ::unlink(dir_.Join("test/state.json").c_str());
  // Behind them a change that counts: the watcher reads events in order, so
  // once this one is logged it has judged all of the others.
  MoveOntoStateFile("k2");
  ASSERT_TRUE(Eventually([&] { return logs_.Has({"state file changed, triggering reload", "CREATE", "test/state.json"}); }))
      << logs_.All();
  EXPECT_EQ(logs_.Count({"state file changed, triggering reload"}), 1) << logs_.All();
  EXPECT_EQ(config_->reloads(), 0);
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  clock_.Advance(kDebounce);
  EXPECT_TRUE(Eventually([&] { return config_->reloads() == 1; }));
}

// Each change starts the debounce again: the reload comes one debounce
// after the last change, once.
TEST_F(ConfigManagerTest, DebounceRestartsWithEachChange) {
  StartManager();
  MoveOntoStateFile("k2");
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  EXPECT_EQ(clock_.SleepHistory()[1], kDebounce);
  clock_.Advance(milliseconds(300));
  MoveOntoStateFile("k3");
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  EXPECT_EQ(clock_.SleepHistory()[2], kDebounce);  // counted from the second change
  // Past the end of the first change's debounce: the task sleeps on (a
  // sleeper of the fake clock wakes only at its own end or on a change).
  clock_.Advance(milliseconds(300));
  EXPECT_EQ(clock_.SleepHistory().size(), 3u);
  EXPECT_EQ(config_->reloads(), 0);
  clock_.Advance(milliseconds(200));
  ASSERT_TRUE(clock_.WaitForSleepCalls(4));
  EXPECT_EQ(config_->reloads(), 1);
  EXPECT_EQ(config_->APIKey(), "k3");
  EXPECT_EQ(logs_.Count({"debounce timer fired, triggering reload"}), 1);
}

TEST_F(ConfigManagerTest, TimerReloadsEveryFiveMinutesAndTwoAfterFailure) {
  StartManager();
  transport_->Repeat(testing::StatusAnswer(500));
  clock_.Advance(minutes(5));
  ASSERT_TRUE(Eventually([&] { return config_->reloads() == 1 && clock_.SleepHistory().size() >= 2; }));
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  EXPECT_EQ(clock_.SleepHistory().back(), minutes(2));
  EXPECT_TRUE(logs_.Has({"level=WARN", "failed to reload AppConfig", "unexpected response code: 500"}));
  clock_.Advance(minutes(2));
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  EXPECT_EQ(config_->reloads(), 2);
  EXPECT_EQ(clock_.SleepHistory().back(), minutes(2));  // still failing
  transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  clock_.Advance(minutes(2));
  ASSERT_TRUE(clock_.WaitForSleepCalls(4));
  EXPECT_EQ(clock_.SleepHistory().back(), minutes(5));  // back to normal after a success
  EXPECT_TRUE(logs_.Has({"timer triggered reload"}));
  EXPECT_TRUE(logs_.Has({"scheduling next AppConfig reload", "duration=5m0s"}));
}

TEST_F(ConfigManagerTest, ShutsDownWithItsContext) {
  StartManager();
  ctx_.second();
  ASSERT_TRUE(Eventually([&] { return logs_.Has({"AppConfig hot reloader shutting down"}); }));
  manager_.reset();  // joins
}

TEST_F(ConfigManagerTest, UnwatchableDirectoryFallsBackToTimer) {
  // The state directory lies below a regular file: it can neither be made
  // nor watched.
  testing::TempDir other;
  testing::WriteFile(other.Join("file"), "not a directory");
  FileBackedState broken(other.Join("file/sub"), clock_, transport_);
  auto manager = ConfigManager::Start(logs_.context(), broken, ConfigManagerOptions{});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(logs_.Has({"failed to watch state file directory, falling back to timer-only reloading"}));
  manager.reset();
}

// Once the watch is lost the manager reloads at once and then only on its
// timer: a changed state file is picked up by the next timed reload.
class WatchLossTest : public ConfigManagerTest {
 protected:
  // Writes a new key the way setup does (temporary file, rename).
  void WriteKeyAsSetupDoes(const std::string& key) {
    testing::WriteFile(dir_.Join("test/state.json.tmp"), R"({"API":{"APIKey":")" + key + R"("}})");
    ASSERT_EQ(::rename(dir_.Join("test/state.json.tmp").c_str(), dir_.Join("test/state.json").c_str()), 0);
  }
  // After the one reload for the loss: file changes reload nothing, the
  // timer does.
  void ExpectTimerOnly() {
    ASSERT_TRUE(Eventually([&] { return config_->reloads() == 1; }));
    // Counted as the reload starts: a sleeper from now on is asleep on the
    // timer that reload set.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    const auto next = clock_.SleepHistory().back();
    const size_t sleeps = clock_.SleepHistory().size();
    std::filesystem::create_directories(dir_.Join("test"));
    WriteKeyAsSetupDoes("k3");
    EXPECT_NE(config_->APIKey(), "k3");
    // The timer picks the change up. A change that had still reached the
    // reload task would have made this a debounced reload instead (it is
    // due by then as well, and comes first).
    clock_.Advance(next);
    ASSERT_TRUE(clock_.WaitForSleepCalls(sleeps + 1));
    EXPECT_EQ(config_->reloads(), 2);
    EXPECT_EQ(config_->APIKey(), "k3");
    EXPECT_TRUE(logs_.Has({"timer triggered reload"}));
    EXPECT_FALSE(logs_.Has({"debounce timer fired, triggering reload"}));
  }
};

TEST_F(WatchLossTest, RemovedDirectory) {
  StartManager();
  std::filesystem::remove_all(dir_.Join("test"));
  ASSERT_TRUE(Eventually([&] { return logs_.Has({"level=WARN", "file watcher events channel closed"}); }))
      << logs_.All();
  ExpectTimerOnly();
}

TEST_F(WatchLossTest, PollFailureIsLoggedWithItsCause) {
  ConfigManagerOptions options;
  options.poll = [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  };
  StartManager(std::move(options));
  ASSERT_TRUE(Eventually([&] { return logs_.Has({"level=WARN", "file watcher error channel closed"}); }))
      << logs_.All();
  EXPECT_EQ(logs_.Count({"level=WARN", "msg=\"file watcher error\"", "err=\"poll: cannot allocate memory\""}), 1)
      << logs_.All();
  ExpectTimerOnly();
}

// A read error leaves the descriptor readable; a watcher that went on
// would report it, and reload, in a tight loop.
TEST_F(WatchLossTest, ReadFailureEndsTheWatchInsteadOfSpinning) {
  ConfigManagerOptions options;
  options.read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  StartManager(std::move(options));
  WriteKeyAsSetupDoes("k2");  // wakes the watcher
  ASSERT_TRUE(Eventually([&] { return logs_.Has({"level=WARN", "file watcher error channel closed"}); }))
      << logs_.All();
  EXPECT_EQ(logs_.Count({"msg=\"file watcher error\"", "err=\"read inotify: input/output error\""}), 1)
      << logs_.All();
  ExpectTimerOnly();
}

// An overflowed event queue lost events but not the watch: one reload for
// what may have been missed, and watching goes on.
TEST_F(ConfigManagerTest, QueueOverflowReloadsAndKeepsWatching) {
  ConfigManagerOptions options;
  auto overflowed = std::make_shared<std::atomic<bool>>(false);
  options.read = [overflowed](int fd, void* buffer, size_t size) -> ssize_t {
    const ssize_t n = ::read(fd, buffer, size);
    if (n <= 0 || overflowed->exchange(true)) return n;
    inotify_event event{};
    event.wd = -1;
    event.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &event, sizeof event);
    return static_cast<ssize_t>(sizeof event);
  };
  StartManager(std::move(options));
  testing::WriteFile(dir_.Join("test/unrelated"), "x");  // wakes the watcher
  // Reloaded at once, without a debounce, and asleep on the next timer.
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  EXPECT_EQ(config_->reloads(), 1);
  EXPECT_EQ(clock_.SleepHistory()[1], minutes(5));
  EXPECT_TRUE(logs_.Has({"level=WARN", "msg=\"file watcher error\"", "inotify event queue overflow"})) << logs_.All();
  ASSERT_FALSE(config_->SetAPIKey("k2"));  // our own save is still seen
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  EXPECT_EQ(clock_.SleepHistory()[2], kDebounce);
  clock_.Advance(kDebounce);
  ASSERT_TRUE(Eventually([&] { return config_->reloads() == 2; }));
  EXPECT_TRUE(logs_.Has({"debounce timer fired, triggering reload"}));
  EXPECT_FALSE(logs_.Has({"channel closed"}));
}

// Manager runs as a task of its own: on a thread here, ended by its context.
class ManagerTask {
 public:
  // `cancel` ends `ctx`; the destructor calls it so a failed assertion
  // never leaves the thread running.
  ManagerTask(AppConfig& config, const Context& ctx, CancelFunc cancel, metrics::Registry& registry)
      : cancel_(std::move(cancel)), thread_([&config, ctx, &registry, this] {
          Error err = config.Manager(ctx, registry);
          std::lock_guard guard(mu_);
          result_ = err;
          done_ = true;
        }) {}
  ~ManagerTask() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const {
    std::lock_guard guard(mu_);
    return done_;
  }
  Error Join() {
    thread_.join();
    std::lock_guard guard(mu_);
    return result_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  Error result_;
  CancelFunc cancel_;
  std::thread thread_;
};

// The state object runs the manager over itself.
class StateManagerTest : public ConfigManagerTest {
 protected:
  void SetUp() override {
    ConfigManagerTest::SetUp();
    AppConfigOptions options;
    options.clock = &clock_;
    options.transport = transport_;
    auto created = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
    ASSERT_TRUE(created.ok()) << created.error().message();
    state_ = *created;
  }
  std::shared_ptr<AppConfig> state_;
};

TEST_F(StateManagerTest, ManagerRunsUntilItsContextEndsAndJoinsItsTask) {
  metrics::Registry registry;
  ManagerTask task(*state_, ctx_.first, ctx_.second, registry);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the reload task is up
  // One timed reload later the manager still runs.
  clock_.Advance(minutes(5));
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  EXPECT_FALSE(task.Done());
  EXPECT_FALSE(logs_.Has({"AppConfig hot reloader shutting down"}));
  ctx_.second();
  EXPECT_FALSE(task.Join());
  // Returned only after its reload task had ended.
  EXPECT_TRUE(logs_.Has({"AppConfig hot reloader shutting down"}));
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(StateManagerTest, GaugeReportsCertificateExpiry) {
  metrics::Registry registry;
  ManagerTask task(*state_, ctx_.first, ctx_.second, registry);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // registered before the task starts
  std::string text;
  ASSERT_FALSE(metrics::ExpositionText(registry, &text));
  EXPECT_NE(text.find("# HELP ssl_earliest_cert_expiry TLS expiration time"), std::string::npos) << text;
  EXPECT_NE(text.find("ssl_earliest_cert_expiry 0"), std::string::npos) << text;
  const auto now = clock_.WallNow();
  const testing::PemPair pair = testing::MakeCertificate(now, now + std::chrono::hours(24 * 90));
  // Issued on request: installed at once.
  const nlohmann::json answer = {{"name", "mon1"}, {"tls", {{"cert", pair.cert}, {"key", pair.key}}}};
  transport_->Repeat(testing::StatusAnswer(200, answer.dump()));
  ASSERT_TRUE(state_->LoadAPIAppConfigWithCertificateRequest(logs_.context()).ok());
  ASSERT_TRUE(state_->HaveCertificate());
  text.clear();
  ASSERT_FALSE(metrics::ExpositionText(registry, &text));
  const auto expiry = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24 * 90));
  EXPECT_NE(text.find("ssl_earliest_cert_expiry " + std::to_string(expiry)), std::string::npos) << text;
  // A second manager on the same registry is refused at once and starts
  // nothing; the first goes on.
  Error second = state_->Manager(ctx_.first, registry);
  EXPECT_TRUE(second);
  EXPECT_NE(second.message().find("ssl_earliest_cert_expiry"), std::string::npos) << second.message();
  EXPECT_FALSE(task.Done());
  ctx_.second();
  EXPECT_FALSE(task.Join());
}

}  // namespace
}  // namespace quorvel::state
