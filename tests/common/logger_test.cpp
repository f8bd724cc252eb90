#include "common/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel::log {
namespace {

TEST(Logger, DebugVariableFollowsThePrefix) {
  // An empty prefix gives the bare name, without a leading underscore.
  SetEnvPrefix("");
  EXPECT_EQ(DebugVariable(), "DEBUG");
  SetEnvPrefix("MONITOR");
  EXPECT_EQ(DebugVariable(), "MONITOR_DEBUG");
}

TEST(Logger, BoolTrueValues) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolTrue(yes)) << yes;
  // Only the listed spellings count as true. Mixed case such as "tRUE", a leading space, and words
  // such as "yes" or "on" are all false.
  for (const char* no : {"", "0", "f", "false", "FALSE", "yes", "on", "tRUE", " true", "2"}) {
    EXPECT_FALSE(ParseBoolTrue(no)) << no;
  }
}

TEST(Logger, FromContextWithoutLoggerIsTheProcessLogger) {
  // Handlers are compared because FromContext returns a logger object; the same handler shows that
  // it is the same logger underneath.
  EXPECT_EQ(FromContext(Context::Background()).handler(), log::Setup().handler());
  Logger derived = log::Setup().With({{"env", "test"}});
  Context ctx = NewContext(Context::Background(), derived);
  EXPECT_EQ(FromContext(ctx).handler(), derived.handler());
  // Children of that context see the same logger.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(FromContext(child).handler(), derived.handler());
  cancel();
}

// The handler the program's entry installs, writing into `sink`.
std::shared_ptr<Handler> ProcessHandlerInto(std::string* sink) {
  return NewProcessHandler([sink](const std::string& line) { sink->append(line); });
}

TEST(Logger, LevelSettingSwitchesTheProcessLogger) {
  std::string sink;
  std::shared_ptr<Handler> previous = InstallHandler(ProcessHandlerInto(&sink));
  Level before = CurrentLevel();
  SetLevel(Level::kInfo);
  log::Setup().Debug("hidden debug");
  log::Setup().Info("shown info", {{"k", "a b"}});
  SetLevel(Level::kDebug);
  log::Setup().Debug("shown debug");
  SetLevel(before);
  InstallHandler(std::move(previous));
  EXPECT_EQ(sink.find("hidden debug"), std::string::npos);
  EXPECT_NE(sink.find("level=INFO msg=\"shown info\" k=\"a b\"\n"), std::string::npos) << sink;
  EXPECT_NE(sink.find("level=DEBUG msg=\"shown debug\"\n"), std::string::npos) << sink;
}

// The multi logger built before a handler is installed writes through the
// new one afterwards, and through the old one again once it is restored.
TEST(Logger, AnInstalledHandlerIsTheOneBehindTheMultiLogger) {
  std::string before_install;
  std::shared_ptr<Handler> previous = InstallHandler(ProcessHandlerInto(&before_install));
  (void)SetupMultiLogger();
  std::string sink;
  std::shared_ptr<Handler> first = InstallHandler(ProcessHandlerInto(&sink));
  SetupMultiLogger().Info("through the fan-out");
  log::Setup().Info("through the process logger");
  InstallHandler(std::move(first));
  log::Setup().Info("after the restore");
  InstallHandler(std::move(previous));
  EXPECT_NE(sink.find("msg=\"through the fan-out\""), std::string::npos) << sink;
  EXPECT_NE(sink.find("msg=\"through the process logger\""), std::string::npos) << sink;
  EXPECT_EQ(sink.find("after the restore"), std::string::npos) << sink;
  EXPECT_NE(before_install.find("msg=\"after the restore\""), std::string::npos) << before_install;
}

// The process handler reads MONITOR_DEBUG and INVOCATION_ID when it is
// built, and a true debug switch changes the process's level, so each case
// runs in a freshly started copy of this test binary.
class LoggerStartupDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary again for each death test. A plain fork would
  // inherit a logger that an earlier test may already have built.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit status of a fresh process: 0 if a debug record was written, 1 if not.
[[noreturn]] void ProbeDebug(const char* value) {
  setenv("MONITOR_DEBUG", value, 1);
  SetEnvPrefix("MONITOR");
  std::string sink;
  InstallHandler(ProcessHandlerInto(&sink));
  log::Setup().Debug("probe");
  std::exit(sink.find("msg=probe") != std::string::npos ? 0 : 1);
}

TEST_F(LoggerStartupDeathTest, MonitorDebugTrueValuesEnableDebug) {
  EXPECT_EXIT(ProbeDebug("True"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ProbeDebug("1"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ProbeDebug("yes"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ProbeDebug("false"), ::testing::ExitedWithCode(1), "");
}

// Here status 0 means debug is off: the child has DEBUG=true but no MONITOR_DEBUG, and the prefix
// makes the former irrelevant.
TEST_F(LoggerStartupDeathTest, DebugVariableWithoutPrefixIsIgnoredUnderThePrefix) {
  EXPECT_EXIT(
      {
        unsetenv("MONITOR_DEBUG");
        setenv("DEBUG", "true", 1);
        SetEnvPrefix("MONITOR");
        std::exit(log::Setup().Enabled(Level::kDebug) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Exit status 0 if the first line starts with `want_prefix`.
[[noreturn]] void ProbeLineStart(const char* invocation_id, const char* want_prefix) {
  if (invocation_id) {
    setenv("INVOCATION_ID", invocation_id, 1);
  } else {
    unsetenv("INVOCATION_ID");
  }
  std::string sink;
  InstallHandler(ProcessHandlerInto(&sink));
  log::Setup().Info("marker");
  std::exit(sink.rfind(want_prefix, 0) == 0 ? 0 : 1);
}

// A non-empty INVOCATION_ID drops the time stamp. An empty one behaves like an unset one.
TEST_F(LoggerStartupDeathTest, UnderSystemdLinesStartWithLevel) {
  EXPECT_EXIT(ProbeLineStart("4f6c1b2a", "level=INFO msg=marker\n"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ProbeLineStart(nullptr, "time="), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ProbeLineStart("", "time="), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::log
