#include "common/journal_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/logfmt.h"
#include "support/journal_recorder.h"

namespace quorvel::log {
namespace {

using ::quorvel::testing::JournalEntry;
using ::quorvel::testing::JournalRecorder;

TEST(JournalStream, OnlyTheDescriptorNamedByDeviceAndInodeIsTheJournal) {
  JournalRecorder journal;
  ASSERT_TRUE(journal.ok());
  const std::string value = journal.JournalStream();
  EXPECT_TRUE(IsJournalStream(journal.write_fd(), value.c_str()));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Inherited from a parent whose standard error was the journal, then
  // redirected: the variable names a socket this descriptor is not.
  EXPECT_FALSE(IsJournalStream(pipe_fds[1], value.c_str()));
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  const std::string device = value.substr(0, value.find(':'));
  const std::string inode = value.substr(value.find(':') + 1);
  for (const std::string& bad : {std::string(""), device, ":" + inode, device + ":", device + ":" + inode + "x",
                                 device + ":" + inode + ":1", "x" + device + ":" + inode,
                                 device + ":" + std::to_string(std::stoull(inode) + 1)}) {
    EXPECT_FALSE(IsJournalStream(journal.write_fd(), bad.c_str())) << bad;
  }
  EXPECT_FALSE(IsJournalStream(journal.write_fd(), nullptr));
  EXPECT_FALSE(IsJournalStream(-1, value.c_str()));
}

Record At(Level level, std::string message) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.attrs = {Attr("k", "a b")};
  return r;
}

// The text handler as the journal reads it: each level at its syslog
// priority, the text after the prefix exactly the line without one.
TEST(JournalStream, EachLevelReachesTheJournalAtItsPriority) {
  JournalRecorder journal;
  ASSERT_TRUE(journal.ok());
  const int fd = journal.write_fd();
  TextHandlerOptions options;
  options.with_time = false;
  options.with_priority = true;
  options.min_level = [] { return Level::kDebug; };
  TextHandler to_journal(options, [fd](const std::string& line) { ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size())); });
  options.with_priority = false;
  TextHandler plain(options, [](const std::string&) {});

  struct Case {
    Level level;
    int priority;
  };
  const Case cases[] = {{Level::kError, 3}, {Level::kWarn, 4}, {Level::kInfo, 6}, {Level::kDebug, 7}};
  for (const Case& c : cases) ASSERT_FALSE(to_journal.Handle(Context::Background(), At(c.level, "m")));
  std::vector<JournalEntry> entries = journal.Drain();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(LevelName(cases[i].level));
    EXPECT_EQ(entries[i].priority, cases[i].priority);
    std::string line = plain.Format(At(cases[i].level, "m"));
    line.pop_back();
    EXPECT_EQ(entries[i].message, line);
  }
}

TEST(JournalStream, PrefixLinesMarksEveryLine) {
  EXPECT_EQ(PrefixLines("a\n  b\n", "<3>"), "<3>a\n<3>  b\n");
  EXPECT_EQ(PrefixLines("a", "<3>"), "<3>a");
  EXPECT_EQ(PrefixLines("", "<3>"), "");
}

// The process handler decides once, from JOURNAL_STREAM and descriptor 2, so
// each case runs in a freshly started copy of this test binary, with its
// standard error made a journal stream, and says through its exit status
// whether the journal read what the case expects.
class ProcessLoggerJournalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit status 0 when every record reached the journal at `want_priority`
// of its level (or at info, when `expect_prefixes` is false) with its text
// starting "level=".
[[noreturn]] void ProbeJournal(bool name_the_socket, bool expect_prefixes) {
  JournalRecorder journal;
  if (!journal.ok()) std::_Exit(2);
  const int saved_stderr = dup(2);
  if (dup2(journal.write_fd(), 2) < 0) std::_Exit(2);
  setenv("JOURNAL_STREAM", name_the_socket ? journal.JournalStream().c_str() : "0:1", 1);
  setenv("INVOCATION_ID", "4f6c1b2a", 1);
  setenv("MONITOR_DEBUG", "true", 1);
  SetEnvPrefix("MONITOR");
  InstallHandler(NewProcessHandler(WriteStderr));  // as the program's entry does
  Logger logger = Setup();
  logger.Error("e");
  logger.Warn("w");
  logger.Info("i");
  logger.Debug("d");
  dup2(saved_stderr, 2);
  const std::vector<JournalEntry> entries = journal.Drain();
  const std::pair<int, const char*> want[] = {
      {3, "level=ERROR msg=e"}, {4, "level=WARN msg=w"}, {6, "level=INFO msg=i"}, {7, "level=DEBUG msg=d"}};
  bool good = entries.size() == std::size(want);
  for (size_t i = 0; good && i < entries.size(); ++i) {
    int priority = expect_prefixes ? want[i].first : JournalRecorder::kDefaultPriority;
    good = entries[i].priority == priority && entries[i].message == want[i].second;
    if (!good) fprintf(stderr, "entry %zu: <%d> %s\n", i, entries[i].priority, entries[i].message.c_str());
  }
  std::_Exit(good ? 0 : 1);
}

TEST_F(ProcessLoggerJournalDeathTest, RecordsCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  EXPECT_EXIT(ProbeJournal(/*name_the_socket=*/true, /*expect_prefixes=*/true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ProbeJournal(/*name_the_socket=*/false, /*expect_prefixes=*/false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::log
