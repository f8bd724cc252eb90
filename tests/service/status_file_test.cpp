// The run status as the service manager's status line and as the status
// file.
#include "service/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "service/run_status.h"
#include "support/temp_dir.h"

namespace quorvel::service {
namespace {

using namespace std::chrono_literals;

const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

ProtocolStatus Measuring(const char* label, std::optional<WallTime> last, int64_t results) {
  ProtocolStatus p;
  p.label = label;
  p.state = "measuring";
  p.last_batch = last;
  p.last_batch_results = results;
  return p;
}

TEST(StatusLineTest, SaysWhatTheMonitorDoes) {
  struct Case {
    RunSnapshot snapshot;
    std::string line;
  };
  ProtocolStatus v6_clock = Measuring("v6", kNow - 20min, 5);
  v6_clock.state = "local clock not ok";
  ProtocolStatus v6_waiting;
  v6_waiting.label = "v6";
  v6_waiting.state = "waiting for activation";
  const Case cases[] = {
      {{.phase = "waiting for registration (no API key: run quorvel-agent setup)"},
       "waiting for registration (no API key: run quorvel-agent setup)"},
      {{.phase = "running", .protocols = {Measuring("v4", kNow - 12s, 30), Measuring("v6", kNow - 40s, 7)}},
       "measuring v4 and v6, last batch 12 s ago, 37 results"},
      {{.phase = "running", .protocols = {Measuring("v4", std::nullopt, 0)}}, "measuring v4, no batch yet"},
      {{.phase = "running", .protocols = {Measuring("v4", kNow - 3min, 1), v6_waiting}},
       "measuring v4; v6 waiting for activation, last batch 3 min ago, 1 result"},
      {{.phase = "running", .protocols = {v6_clock}}, "v6 local clock not ok, last batch 20 min ago, 5 results"},
      {{.phase = "stopping"}, "stopping"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.snapshot, kNow), c.line);
}

TEST(StatusFileTest, RoundTripsAndIsReadableByAllWritableByNone) {
  const ::quorvel::testing::TempDir temp("status");
  ASSERT_TRUE(temp.ok());
  const std::string dir = temp.path();
  const std::string path = StatusFilePath(dir, "test");
  EXPECT_EQ(path, dir + "/status-test.json");

  StatusFileContent content;
  content.pid = 4242;
  content.env = "test";
  content.version = "1.2.3";
  content.updated = kNow;
  ProtocolStatus v4 = Measuring("v4", kNow - 12s, 30);
  v4.clock_ok = true;
  v4.last_submission = kNow - 12s;
  v4.batches_submitted = 8;
  v4.batches_failed = 1;
  v4.results_submitted = 240;
  v4.results_failed = 30;
  content.run = {.phase = "running", .protocols = {v4}, .mqtt_connected = true, .mqtt_since = kNow - 1h};

  const mode_t old_umask = ::umask(0);  // the file's mode must not depend on it
  ASSERT_FALSE(WriteStatusFile(path, content));
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto read = ReadStatusFile(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->pid, 4242);
  EXPECT_EQ((*read)->version, "1.2.3");
  EXPECT_EQ((*read)->updated, kNow);
  EXPECT_EQ((*read)->run, content.run);
  // Only the file itself is left: the temporary was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  std::filesystem::remove(path);
  auto missing = ReadStatusFile(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(StatusFileTest, RuntimeDirectoryComesFromTheServiceManager) {
  ::setenv("RUNTIME_DIRECTORY", "/run/a:/run/b", 1);
  EXPECT_EQ(RuntimeDirectory(), "/run/a");
  ::unsetenv("RUNTIME_DIRECTORY");
  EXPECT_EQ(RuntimeDirectory(), "/run/quorvel-agent");
}

}  // namespace
}  // namespace quorvel::service
