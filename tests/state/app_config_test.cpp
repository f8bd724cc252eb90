// The state object on disk: creation, the state file, atomic replacement,
// migration from the runtime directory.
#include "state/app_config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "state/replace_file.h"
#include "state/state_dir_lock.h"
#include "state/state_file.h"
#include "state_test_support.h"
#include "support/capture_handler.h"
#include "support/eventually.h"

namespace quorvel::state {
namespace {

using testing::Exists;
using testing::FileMode;
using testing::ReadFile;
using testing::WriteFile;

const depenv::DeploymentEnvironment kTest = depenv::DeploymentEnvironment::kTest;

// Names of the temporary files of ReplaceFile left in `dir`.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

AppConfigOptions WithTransport(std::shared_ptr<api::HttpTransport> transport) {
  AppConfigOptions options;
  options.transport = std::move(transport);
  return options;
}

class AppConfigDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("RUNTIME_DIRECTORY"); }
  void TearDown() override { ::unsetenv("RUNTIME_DIRECTORY"); }
  std::string StatePath() const { return dir_.Join("test/state.json"); }
  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::shared_ptr<testing::ScriptedTransport> transport_ = std::make_shared<testing::ScriptedTransport>();
};

TEST_F(AppConfigDiskTest, FreshDirectoryGetsPrivateSubdirectoryAndEmptyStateFile) {
  auto config = NewAppConfig(logs_.context(), kTest, dir_.Join("deep/state"), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok()) << config.error().message();
  const std::string path = dir_.Join("deep/state/test/state.json");
  EXPECT_EQ(FileMode(dir_.Join("deep/state/test")), 0700u);
  EXPECT_EQ(FileMode(path), 0600u);  // it holds the API key
  EXPECT_EQ(ReadFile(path),
            "{\n  \"API\": {\n    \"APIKey\": \"\"\n  },\n  \"Data\": {\n    \"Name\": \"\",\n    \"TLSName\": \"\",\n"
            "    \"IPv4\": {\n      \"Status\": \"\",\n      \"IP\": null\n    },\n    \"IPv6\": {\n      \"Status\": \"\",\n"
            "      \"IP\": null\n    }\n  },\n  \"DataSha\": \"\"\n}");
  EXPECT_EQ(transport_->RequestCount(), 0u);  // no key, no fetch
  EXPECT_TRUE(TempFilesIn(dir_.Join("deep/state/test")).empty());
}

// The configuration fetch goes through the transport of the options: one
// GET of the configuration endpoint with the key as bearer token and the
// agent's User-Agent (without a certificate it asks for one).
TEST_F(AppConfigDiskTest, TheConfigFetchIsOneGetWithTheKeyOverTheTransport) {
  WriteFile(StatePath(), R"({"API":{"APIKey":"k1"}})");
  transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok()) << config.error().message();
  const auto calls = transport_->Requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  std::string base = depenv::APIHost(kTest);
  if (base.empty() || base.back() != '/') base += "/";
  EXPECT_EQ(calls[0].url, base + "monitor/api/config?request_certificate=true");
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer k1");
  EXPECT_EQ(calls[0].headers.Get("User-Agent").rfind("quorvel-agent/", 0), 0u) << calls[0].headers.Get("User-Agent");
  EXPECT_TRUE(calls[0].body.empty());
  EXPECT_EQ((*config)->ServerName(), "mon1");
}

TEST_F(AppConfigDiskTest, UndefinedEnvironmentIsRefused) {
  auto config = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment(), dir_.path(), false);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "deployment environment invalid or undefined");
}

TEST_F(AppConfigDiskTest, LoadsExistingStateAndKeepsItsDigestAcrossRestart) {
  transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1", "testing", "2001:db8:1::1"));
  WriteFile(StatePath(), R"({"api":{"apikey":"k1"}})");
  auto first = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)->APIKey(), "k1");
  EXPECT_EQ((*first)->ServerName(), "mon1");
  EXPECT_TRUE((*first)->IPv4().IsLive());
  EXPECT_TRUE((*first)->IPv6().IsLive());
  const std::string saved = ReadFile(StatePath());
  // The digest saved is that of the monitor data saved beside it.
  StateFileContent content;
  ASSERT_FALSE(DecodeStateFile(saved, &content));
  EXPECT_EQ(content.Data.Name, "mon1");
  EXPECT_EQ(content.DataSha, MonitorDataSha(content.Data));
  EXPECT_EQ(content.DataSha.size(), 64u);

  EXPECT_EQ(logs_.Count({"msg=\"config changed\""}), 1);

  // A restart with the same answer: the digest read from disk says nothing
  // changed.
  testing::LogCapture restart_logs;
  auto second = NewAppConfig(restart_logs.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(restart_logs.Has({"msg=\"config changed\""}));
  ConfigChangeWaiter waiter = (*second)->WaitForConfigChange(Context::Background());
  Result<bool> changed = (*second)->LoadAPIAppConfig(restart_logs.context());
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(waiter.Done());
  waiter.Cancel();
  EXPECT_EQ(ReadFile(StatePath()), saved);
}

TEST_F(AppConfigDiskTest, InvalidStateFileFailsCreationAndStaysOnDisk) {
  for (const std::string& bytes : {std::string("{\"API\": {\"APIKey\": \"k"), std::string("[]"),
                                   std::string(R"({"API":"key"})"), std::string("\0\0\0", 3)}) {
    WriteFile(StatePath(), bytes);
    auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().message().find("state file"), std::string::npos) << config.error().message();
    EXPECT_EQ(ReadFile(StatePath()), bytes);
  }
  EXPECT_TRUE(logs_.Has({"failed to unmarshal state file"}));
}

TEST_F(AppConfigDiskTest, SetAPIKeySavesAndNotifiesOnlyOnChange) {
  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok());
  ConfigChangeWaiter waiter = (*config)->WaitForConfigChange(Context::Background());
  ASSERT_FALSE((*config)->SetAPIKey("secret-1"));
  EXPECT_TRUE(waiter.Done());
  EXPECT_NE(ReadFile(StatePath()).find("\"APIKey\": \"secret-1\""), std::string::npos);

  ConfigChangeWaiter second = (*config)->WaitForConfigChange(Context::Background());
  std::filesystem::remove(StatePath());
  ASSERT_FALSE((*config)->SetAPIKey("secret-1"));
  EXPECT_TRUE(Exists(StatePath()));  // written again...
  EXPECT_FALSE(second.Done());       // ...but nobody woken
  second.Cancel();
  second.Cancel();  // harmless twice
  EXPECT_TRUE(second.Done());
  EXPECT_EQ(logs_.All().find("secret-1"), std::string::npos);  // never logged
}

TEST_F(AppConfigDiskTest, FailedWriteIsAClearErrorAndLosesNothing) {
  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok());
  ASSERT_FALSE((*config)->SetAPIKey("old-key"));
  const std::string before = ReadFile(StatePath());
  // Root ignores permissions; a file size limit below the state file's size
  // makes the write of the temporary file fail for everyone.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = (*config)->SetAPIKey("new-key");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("state.json.tmp."), std::string::npos) << err.message();
  EXPECT_EQ((*config)->APIKey(), "new-key");            // kept in memory
  EXPECT_EQ(ReadFile(StatePath()), before);             // old file whole
  EXPECT_TRUE(TempFilesIn(dir_.Join("test")).empty());  // the temporary file is removed
  ASSERT_FALSE((*config)->SetAPIKey("new-key"));
  EXPECT_NE(ReadFile(StatePath()).find("new-key"), std::string::npos);
}

void StopBeforeRename(const std::string& temp) {
  // Tell the parent where we are (the temporary file, written and flushed),
  // then wait to be killed.
  const std::string line = temp + "\n";
  [[maybe_unused]] ssize_t n = ::write(3, line.data(), line.size());
  for (int i = 0; i < 600; ++i) ::sleep(1);
  ::_exit(0);
}

TEST_F(AppConfigDiskTest, CrashBetweenTemporaryFileAndRenameLeavesOldFileWhole) {
  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok());
  ASSERT_FALSE((*config)->SetAPIKey("old-key"));
  const std::string before = ReadFile(StatePath());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipe_fds[1], 3);
    replace_file_before_rename_hook = StopBeforeRename;
    (void)(*config)->SetAPIKey("new-key-never-renamed");
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  std::string temp;
  for (char c = 0; ::read(pipe_fds[0], &c, 1) == 1 && c != '\n';) temp += c;
  ::close(pipe_fds[0]);
  ASSERT_EQ(temp.rfind(StatePath() + ".tmp.", 0), 0u) << temp;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(ReadFile(StatePath()), before);
  EXPECT_NE(ReadFile(temp).find("new-key-never-renamed"), std::string::npos);
  // The next save uses a temporary file of its own; the stale one stays
  // where it is and disturbs nothing.
  ASSERT_FALSE((*config)->SetAPIKey("k2"));
  EXPECT_EQ(TempFilesIn(dir_.Join("test")), std::vector<std::string>{temp.substr(temp.rfind('/') + 1)});
  EXPECT_NE(ReadFile(StatePath()).find("\"k2\""), std::string::npos);
  EXPECT_EQ(ReadFile(StatePath()).find("never-renamed"), std::string::npos);
  // The next start clears it away: it holds a secret nobody will read.
  transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  auto restarted = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(restarted.ok());
  EXPECT_TRUE(TempFilesIn(dir_.Join("test")).empty());
  EXPECT_EQ((*restarted)->APIKey(), "k2");
}

TEST_F(AppConfigDiskTest, StartRemovesOnlyOurOwnStaleTemporaryFiles) {
  const std::vector<std::string> ours = {"state.json.tmp.0123456789abcdef", "key.pem.tmp.fedcba9876543210",
                                         "cert.pem.tmp.00000000000000aa"};
  const std::vector<std::string> foreign = {
      "key.pem.tmp",                     // a fixed name: not ours
      "key.pem.tmp.0123456789ABCDEF",    // not our digits
      "key.pem.tmp.0123456789abcde",     // too short
      "key.pem.tmp.0123456789abcdef0",   // too long
      "other.pem.tmp.0123456789abcdef",  // not a state file
      "xkey.pem.tmp.0123456789abcdef",
  };
  for (const auto& name : ours) WriteFile(dir_.Join("test/" + name), "-----BEGIN PRIVATE KEY-----");
  for (const auto& name : foreign) WriteFile(dir_.Join("test/" + name), "x");
  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok()) << config.error().message();
  for (const auto& name : ours) EXPECT_FALSE(Exists(dir_.Join("test/" + name))) << name;
  for (const auto& name : foreign) EXPECT_TRUE(Exists(dir_.Join("test/" + name))) << name;
  EXPECT_TRUE(logs_.Has({"level=INFO", "removed stale temporary files", "count=3"}));
}

// The API key goes to API_HOST with every configuration fetch (and with
// the registration): a plain http:// base is refused before anything is
// sent, unless it is a loopback host.
TEST_F(AppConfigDiskTest, APlainHTTPAPIHostIsRefusedUnlessLoopback) {
  WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"k"}})");
  struct Case {
    const char* api_host;
    bool refused;
  };
  const Case cases[] = {{"http://api.test.quorvel.example/", true}, {"http://127.0.0.1:8080/", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_host);
    ::setenv("API_HOST", c.api_host, 1);
    auto transport = std::make_shared<testing::ScriptedTransport>();
    transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
    auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport));
    ::unsetenv("API_HOST");
    EXPECT_EQ(!config.ok(), c.refused);
    if (c.refused) {
      EXPECT_NE(config.error().message().find("http:// would send the monitor's credentials in the clear"),
                std::string::npos)
          << config.error().message();
      EXPECT_EQ(transport->RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().message();
    ASSERT_EQ(transport->RequestCount(), 1u);
    EXPECT_EQ(transport->Requests()[0].url.rfind("http://127.0.0.1:8080/monitor/api/config", 0), 0u);
  }
}

// The lock as another process (or another descriptor) holds it.
StateDirLock HoldLock(const std::string& dir) {
  Result<StateDirLock> lock = StateDirLock::Acquire(Context::Background(), dir, RealClock(), kStateDirLockWait,
                                                    log::Setup());
  EXPECT_TRUE(lock.ok() && lock->held());
  return lock.ok() ? std::move(lock).value() : StateDirLock();
}

AppConfigOptions WithTransportAndClock(std::shared_ptr<api::HttpTransport> transport, Clock* clock) {
  AppConfigOptions options = WithTransport(std::move(transport));
  options.clock = clock;
  return options;
}

// A temporary file is stale only when no writer can be between creating it
// and renaming it: a start waits for the state-directory lock before it
// clears anything away.
TEST_F(AppConfigDiskTest, StartLeavesTheTemporaryFileOfAWriterHoldingTheLock) {
  ASSERT_TRUE(NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_)).ok());
  StateDirLock writer = HoldLock(dir_.Join("test"));
  ASSERT_TRUE(writer.held());
  const std::string temp = StatePath() + ".tmp.00112233445566ff";
  WriteFile(temp, R"({"API":{"APIKey":"being-written"}})");

  transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  FakeClock clock;
  Result<std::shared_ptr<AppConfig>> started = Error::New("not started");
  std::thread start([&] {
    started = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransportAndClock(transport_, &clock));
  });
  // No ASSERT until the thread is joined.
  EXPECT_TRUE(clock.WaitForSleepers(1)) << "the start never waited for the lock";
  EXPECT_TRUE(logs_.Has({"waiting for the state directory lock", dir_.Join("test/state.lock")}));
  EXPECT_TRUE(Exists(temp));
  EXPECT_EQ(::rename(temp.c_str(), StatePath().c_str()), 0);  // the writer commits
  writer = StateDirLock();
  clock.Advance(kStateDirLockPoll);
  start.join();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ((*started)->APIKey(), "being-written");
}

// Another process holding the lock for good (stopped, stuck in a hung file
// system) costs a command the wait's limit, not its life: it says once
// that it waits, and fails with what it waited for. A holder that lets go
// within the limit is merely waited for.
TEST_F(AppConfigDiskTest, WaitingForTheStateDirectoryLockHasALimit) {
  ASSERT_TRUE(NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_)).ok());
  const std::string lock_path = dir_.Join("test/state.lock");
  struct Case {
    const char* name;
    std::chrono::nanoseconds released_after;  // max(): never
    bool started;
  };
  const Case cases[] = {
      {"holder lets go just before the limit", kStateDirLockWait - kStateDirLockPoll, true},
      {"holder never lets go", std::chrono::nanoseconds::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // Another process, so that the lock is not merely another descriptor
    // of this one.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {  // only async-signal-safe calls from here on
      const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    FakeClock clock;
    Result<std::shared_ptr<AppConfig>> started = Error::New("not started");
    std::atomic<bool> done{false};
    std::thread start([&] {
      started = NewAppConfig(logs.context(), kTest, dir_.path(), false, WithTransportAndClock(transport_, &clock));
      done = true;
    });
    // Steps the clock one poll at a time while the start waits; bounded by
    // the steps to the limit and one more.
    bool holder_alive = true;
    std::chrono::nanoseconds waited{0};
    for (int step = 0, looks = 0; !done && step <= kStateDirLockWait / kStateDirLockPoll + 1 && looks < 2000;
         ++looks) {
      if (!clock.WaitForSleepers(1, std::chrono::milliseconds(50))) continue;
      if (holder_alive && waited >= c.released_after) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        holder_alive = false;
      }
      clock.Advance(kStateDirLockPoll);
      waited += kStateDirLockPoll;
      ++step;
    }
    start.join();
    if (holder_alive) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    EXPECT_EQ(logs.Count({"waiting for the state directory lock", lock_path}), 1) << logs.All();
    if (c.started) {
      EXPECT_TRUE(started.ok()) << started.error().message();
      continue;
    }
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(),
              "state directory lock " + lock_path + " still held by another process after 30s");
  }
}

// Moves the directory of the file just renamed away, so that it cannot be
// opened for syncing; the test moves it back.
void MoveDirectoryAwayAfterRename(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  ::rename(dir.c_str(), (dir + "-moved").c_str());
}

// Once the rename has happened the key is stored: a directory that cannot
// be synced afterwards is a warning, and setup must not be told otherwise.
TEST_F(AppConfigDiskTest, DirectorySyncFailureAfterRenameIsAWarningNotAFailure) {
  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok());
  quorvel::testing::ProcessLogCapture process_log;
  replace_file_after_rename_hook = MoveDirectoryAwayAfterRename;
  Error err = (*config)->SetAPIKey("stored-key");
  replace_file_after_rename_hook = nullptr;
  ASSERT_EQ(::rename(dir_.Join("test-moved").c_str(), dir_.Join("test").c_str()), 0);
  EXPECT_FALSE(err) << err.message();
  EXPECT_NE(ReadFile(StatePath()).find("\"APIKey\": \"stored-key\""), std::string::npos);
  EXPECT_NE(process_log.All().find("level=WARN msg=\"file replaced, but its directory could not be synced\""),
            std::string::npos)
      << process_log.All();
  EXPECT_NE(process_log.All().find("err=\"open " + dir_.Join("test") + ": no such file or directory\""),
            std::string::npos)
      << process_log.All();
  EXPECT_EQ(process_log.All().find("stored-key"), std::string::npos);
}

// A state directory that cannot be created: the operator reads why, once,
// and the error is that reason, not a missing temporary file.
TEST_F(AppConfigDiskTest, UncreatableStateDirectoryShowsItsCauseOnce) {
  WriteFile(dir_.Join("plain-file"), "not a directory");
  quorvel::testing::ProcessLogCapture process_log;
  auto config = NewAppConfig(logs_.context(), kTest, dir_.Join("plain-file/state"), false, WithTransport(transport_));
  ASSERT_FALSE(config.ok());
  const std::string want = "mkdir " + dir_.Join("plain-file/state") + ": not a directory";
  EXPECT_EQ(config.error().message(), want);
  const std::string text = process_log.All();
  size_t count = 0;
  for (size_t at = text.find("failed to create state directory"); at != std::string::npos;
       at = text.find("failed to create state directory", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << text;
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find("no such file"), std::string::npos) << text;
  EXPECT_EQ(logs_.All().find("no such file"), std::string::npos) << logs_.All();
}

TEST_F(AppConfigDiskTest, ReplaceFileModes) {
  const std::string key = dir_.Join("key.pem");
  const std::string cert = dir_.Join("cert.pem");
  // A world-readable file at the old fixed temporary name is left alone and
  // passes nothing on.
  WriteFile(key + ".tmp", "stale");
  ::chmod((key + ".tmp").c_str(), 0644);
  ASSERT_FALSE(ReplaceFile(key, "K"));
  ASSERT_FALSE(ReplaceFile(cert, "C"));
  EXPECT_EQ(FileMode(key), 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(FileMode(cert), 0666u & ~mask);
  EXPECT_EQ(ReadFile(key), "K");
}

// Saves of one file from several threads (a `setup` in another process is
// the same): every call succeeds and a reader only ever sees one writer's
// whole content.
TEST_F(AppConfigDiskTest, ConcurrentReplacementsOfOneFileEachLeaveAWholeFile) {
  const std::string path = dir_.Join("cert.pem");
  constexpr size_t kSize = 256 * 1024;
  ASSERT_FALSE(ReplaceFile(path, std::string(kSize, 'a')));
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (char fill = 'b'; fill <= 'e'; ++fill) {
    writers.emplace_back([&, fill] {
      const std::string content(kSize, fill);
      for (int i = 0; i < 25; ++i) {
        if (ReplaceFile(path, content)) ++failures;
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 2000 && writing; ++i) {
      const std::string got = ReadFile(path);
      if (got.size() != kSize || got.find_first_not_of(got[0]) != std::string::npos) ++torn;
    }
  });
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  const std::string last = ReadFile(path);
  ASSERT_EQ(last.size(), kSize);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_TRUE(TempFilesIn(dir_.path()).empty());
}

TEST_F(AppConfigDiskTest, MigratesOnceFromRuntimeDirectory) {
  testing::TempDir runtime;
  const std::string old_state = R"({"API":{"APIKey":""},"Data":{"Name":"migrated"},"DataSha":"x"})";
  WriteFile(runtime.Join("test/state.json"), old_state);
  WriteFile(runtime.Join("test/cert.pem"), "CERT");
  WriteFile(runtime.Join("test/key.pem"), "KEY");
  ::chmod(runtime.Join("test/key.pem").c_str(), 0644);
  ::setenv("RUNTIME_DIRECTORY", runtime.path().c_str(), 1);

  auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ((*config)->ServerName(), "migrated");
  // Copied byte for byte, then saved once more by the load that found no
  // state file (in the canonical form).
  EXPECT_NE(ReadFile(StatePath()).find("\"Name\": \"migrated\""), std::string::npos);
  EXPECT_NE(ReadFile(StatePath()).find("\"DataSha\": \"x\""), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.Join("test/cert.pem")), "CERT");
  EXPECT_EQ(ReadFile(dir_.Join("test/key.pem")), "KEY");
  EXPECT_EQ(FileMode(dir_.Join("test/key.pem")), 0600u);
  EXPECT_EQ(logs_.Count({"successfully migrated state from runtime directory"}), 1);
  EXPECT_TRUE(logs_.Has({"load certificate"}));  // "CERT" is no certificate; loading goes on

  WriteFile(runtime.Join("test/state.json"), R"({"Data":{"Name":"again"}})");
  auto second = NewAppConfig(logs_.context(), kTest, dir_.path(), false, WithTransport(transport_));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->ServerName(), "migrated");
  EXPECT_EQ(logs_.Count({"successfully migrated state from runtime directory"}), 1);
}

TEST(IPConfig, IsLiveNeedsValidAddressAndExactStatus) {
  const struct {
    const char* status;
    std::optional<IPAddress> ip;
    bool live;
  } cases[] = {
      {"active", *IPAddress::Parse("198.51.100.1"), true},
      {"testing", *IPAddress::Parse("2001:db8::1"), true},
      {"Active", *IPAddress::Parse("198.51.100.1"), false},
      {"pending", *IPAddress::Parse("198.51.100.1"), false},
      {"active", std::nullopt, false},
      {"active", IPAddress(), false},
      {"", *IPAddress::Parse("198.51.100.1"), false},
  };
  for (const auto& c : cases) {
    IPConfig config{c.status, c.ip};
    EXPECT_EQ(config.IsLive(), c.live) << c.status;
  }
}

TEST(MonitorsStatus, ScanAcceptsTextAndBytesOnly) {
  EXPECT_EQ(*ScanMonitorsStatus(std::string("active")), "active");
  EXPECT_EQ(*ScanMonitorsStatus(std::vector<uint8_t>{'t', 'e'}), "te");
  EXPECT_EQ(ScanMonitorsStatus(int64_t{3}).error().message(), "unsupported scan type for MonitorsStatus: int64");
  EXPECT_EQ(ScanMonitorsStatus(std::monostate{}).error().message(),
            "unsupported scan type for MonitorsStatus: <nil>");
}

}  // namespace
}  // namespace quorvel::state
