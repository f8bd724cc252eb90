/*
 * Checks the adapter that offers printf-style logging on top of the structured logger. Each call
 * becomes one record whose message is the adapter's key, with the formatted text in a second msg
 * attribute. Ordinary cases capture lines in a string; the fatal cases run in a child process and
 * write to stderr, where the death test can match them.
 */
#include "common/std_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/logfmt.h"

namespace quorvel::log {
namespace {

// A logger writing lines into `out`, without time stamps.
Logger CapturingLogger(std::string* out) {
  TextHandlerOptions options;
  options.with_time = false;
  // Debug records are let through, so the test of the debug flag sees its line.
  options.min_level = [] { return Level::kDebug; };
  return Logger(std::make_shared<TextHandler>(options, [out](const std::string& line) { *out += line; }));
}

TEST(StdLog, PrintfAndPrintlnBecomeOneRecordUnderTheKey) {
  std::string out;
  StdLoggerish info = NewStdLog("mqtt", false, CapturingLogger(&out));
  info.Printf("connected to %s:%d", "broker", 8883);
  // Println joins its values into one bracketed list, and the space inside it causes the quotes in
  // the expected line.
  info.Println({Value("a"), Value(int64_t{2})});
  EXPECT_EQ(out,
            "level=INFO msg=mqtt msg=\"connected to broker:8883\"\n"
            "level=INFO msg=mqtt msg=\"[a 2]\"\n");
}

TEST(StdLog, DebugFlagLogsAtDebug) {
  std::string out;
  NewStdLog("broker", true, CapturingLogger(&out)).Printf("x");
  EXPECT_EQ(out, "level=DEBUG msg=broker msg=x\n");
}

TEST(StdLogDeathTest, FatalfLogsAnErrorAndExits) {
  // The callback prints to stderr because a string filled in the child process would be lost; the
  // expected pattern is matched against the child's stderr. Status 1 together with the text shows
  // that the record is written before the exit.
  EXPECT_EXIT(
      {
        std::string out;
        StdLoggerish l = NewStdLog("k", false, Logger(std::make_shared<TextHandler>(
                                                   TextHandlerOptions{false, true, nullptr},
                                                   [](const std::string& line) { fputs(line.c_str(), stderr); })));
        l.Fatalf("boom %d", 1);
      },
      ::testing::ExitedWithCode(1), "level=ERROR msg=k msg=\"boom 1\"");
}

// An exit handler or static destructor running while other threads still
// use what it tears down is undefined behaviour; Fatalf must run neither.
// The handler here would turn the exit status into 3.
TEST(StdLogDeathTest, FatalfRunsNoExitHandlerEvenWithOtherThreadsRunning) {
  // The busy thread is never stopped or joined, so it is still running when Fatalf is called.
  // Status 1 instead of 3 shows that the process ended without running the atexit handler.
  EXPECT_EXIT(
      {
        std::atexit([] { ::_exit(3); });
        std::atomic<bool> stop{false};
        std::thread busy([&] {
          while (!stop.load()) std::this_thread::yield();
        });
        StdLoggerish l = NewStdLog("mqtt", false, Logger(std::make_shared<TextHandler>(
                                                      TextHandlerOptions{false, true, nullptr},
                                                      [](const std::string& line) { fputs(line.c_str(), stderr); })));
        l.Fatalf("lost %s", "everything");
      },
      ::testing::ExitedWithCode(1), "level=ERROR msg=mqtt msg=\"lost everything\"");
}

}  // namespace
}  // namespace quorvel::log
