/*
 * Checks the building blocks of the agent's frame by calling them directly: the error line, the
 * cleaning and choice of the state directory, and the defaults file that fills in environment
 * variables. The defaults tests share one path: Write puts the content into a temporary file,
 * ApplyDefaultsFile turns its lines into variables, and Get reads them back. The environment
 * belongs to the whole test process, so tests that change it have to clear or restore it for those
 * that follow.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/system_error.h"
#include "frame/defaults_file.h"
#include "frame/error_line.h"
#include "frame/state_dir.h"
#include "support/capture_handler.h"
#include "support/temp_dir.h"

namespace quorvel::frame {
namespace {

TEST(ErrorLine, PrefixIndentAndTrailingNewlines) {
  EXPECT_EQ(FormatErrorLine("quorvel-agent", "boom"), "quorvel-agent: error: boom\n");
  EXPECT_EQ(FormatErrorLine("quorvel-agent", "boom\n\n"), "quorvel-agent: error: boom\n");
  // Continuation lines are indented by the width of the prefix, so the text lines up:
  // "quorvel-agent: error: " is 22 characters long.
  EXPECT_EQ(FormatErrorLine("quorvel-agent", "first\nsecond\nthird\n"),
            "quorvel-agent: error: first\n"
            "                      second\n"
            "                      third\n");
  // An empty line inside the message is kept and gets the indent too, here 10 spaces for "p:
  // error: ".
  EXPECT_EQ(FormatErrorLine("p", "a\n\nb"), "p: error: a\n          \n          b\n");
}

TEST(StateDir, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The cleaning works on the text alone. A ".." removes the name before it, vanishes at the root,
  // and stays when a relative path has nothing left to remove: in "a/../../b" the first one
  // cancels "a" and the second remains, giving "../b".
  for (auto c : {Case{"/srv/./data", "/srv/data"}, Case{"/srv//data/", "/srv/data"}, Case{"/a/b/../c", "/a/c"},
                 Case{"/../x", "/x"}, Case{"a/../../b", "../b"}, Case{"", "."}, Case{"/", "/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(StateDir, ExpandRelativeHomeAndAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(ExpandStateDir("/x/./y"), "/x/./y");  // absolute paths are used unchanged
  EXPECT_EQ(ExpandStateDir("./data"), CleanPath(cwd + "/data"));
  EXPECT_EQ(ExpandStateDir("data/sub"), CleanPath(cwd + "/data/sub"));
  std::string home = ExpandStateDir("~/s");
  // Only the shape is checked, since the home directory depends on the account running the tests.
  EXPECT_TRUE(home.starts_with("/")) << home;
  EXPECT_TRUE(home.ends_with("/s")) << home;
  // Only "~/" stands for the home directory; "~x" is an ordinary relative name.
  EXPECT_EQ(ExpandStateDir("~x"), CleanPath(cwd + "/~x"));
}

TEST(StateDir, NoConfigDirKeepsTheReasonAsItsCause) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"MONITOR_STATE_DIR", "STATE_DIRECTORY", "XDG_CONFIG_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    unsetenv(name);
  }
  Result<std::string> dir = ResolveStateDir(std::nullopt);
  // Restored before the first assertion, because a fatal failure returns at once and would leave
  // later tests without HOME.
  for (const Saved& s : saved) {
    if (s.value) setenv(s.name, s.value->c_str(), 1);
  }
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "could not find config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(dir.error().cause().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// Applies one defaults file with a clean set of variables around it.
class DefaultsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before as well as after each test: a variable that is already set wins over the
    // file, so a leftover would hide what the file does.
    for (const char* n : kNames) unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : kNames) unsetenv(n);
  }
  std::string Write(const std::string& content) {
    std::string path = (dir_ / "defaults").string();
    // Binary mode writes the bytes as they are, and the temporary stream is closed at the end of
    // the statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static const char* Get(const char* name) { return std::getenv(name); }

  // A variable set through a defaults file has to be listed here or unset by its test, as is done
  // for "export QVT_C".
  static constexpr const char* kNames[] = {"QVT_A", "QVT_B", "QVT_C", "#QVT_X", "QVT_EMPTY", "QVT_SET", "QVT_LAST",
                                           "QVT_AFTER"};
  ::quorvel::testing::TempDir temp_{"defaults"};
  // Has to stay below temp_, since members are initialized in order of declaration.
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(DefaultsFileTest, LinesAreSplitTrimmedAndTheEnvironmentWins) {
  setenv("QVT_SET", "from-env", 1);
  std::string path = Write(
      "  QVT_A  =  spaced value \t\n"
      "QVT_B=b=c\n"
      "#QVT_X=1\n"
      "no equals sign here\n"
      "=orphan\n"
      "QVT_EMPTY=\n"
      "QVT_SET=from-file\n"
      "export QVT_C=1\n"
      "QVT_LAST=\"quoted\"");  // no final newline
  ASSERT_TRUE(ApplyDefaultsFile(path).ok());
  ASSERT_NE(Get("QVT_A"), nullptr);
  EXPECT_STREQ(Get("QVT_A"), "spaced value");
  // The line is split at its first "=", so later ones belong to the value.
  EXPECT_STREQ(Get("QVT_B"), "b=c");
  // There is no comment syntax: "#" is part of the name, just as "export " and the quotes below
  // are kept literally.
  EXPECT_STREQ(Get("#QVT_X"), "1");
  EXPECT_STREQ(Get("QVT_EMPTY"), "");
  EXPECT_STREQ(Get("QVT_SET"), "from-env");
  EXPECT_STREQ(Get("export QVT_C"), "1");
  unsetenv("export QVT_C");
  EXPECT_STREQ(Get("QVT_LAST"), "\"quoted\"");
}

TEST_F(DefaultsFileTest, LinesWithANulByteAreRefused) {
  // Without the check the first line set QVT_A (the name up to its NUL) and
  // the second QVT_B to "good".
  std::string content = "QVT_A";
  // Appended as a single character, because a string built from a literal would end at the NUL.
  content += '\0';
  content += "junk=1\nQVT_B=good";
  content += '\0';
  content += "bad\nQVT_C=3\n";
  testing::ProcessLogCapture logs;
  // A refused line costs a warning and nothing more; the call succeeds and the line after it still
  // applies.
  ASSERT_TRUE(ApplyDefaultsFile(Write(content)).ok());
  EXPECT_EQ(Get("QVT_A"), nullptr);
  EXPECT_EQ(Get("QVT_B"), nullptr);
  EXPECT_STREQ(Get("QVT_C"), "3");
  const std::string text = logs.All();
  size_t warnings = 0;
  for (size_t at = 0; (at = text.find("Failed to set environment variable", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 2u) << text;
  EXPECT_NE(text.find("invalid argument"), std::string::npos) << text;
}

TEST_F(DefaultsFileTest, EmptyEnvironmentValueStillWins) {
  // Being set is what counts, not having a value.
  setenv("QVT_SET", "", 1);
  ASSERT_TRUE(ApplyDefaultsFile(Write("QVT_SET=x\n")).ok());
  EXPECT_STREQ(Get("QVT_SET"), "");
}

TEST_F(DefaultsFileTest, AbsentFileChangesNothing) {
  EXPECT_TRUE(ApplyDefaultsFile((dir_ / "absent").string()).ok());
}

TEST_F(DefaultsFileTest, LongLineEndsReadingAfterEarlierLines) {
  // The name and "=" take 6 bytes, so 65529 times "x" brings the line to 65535 without its
  // newline.
  std::string ok_line = "QVT_A=" + std::string(64 * 1024 - 1 - 6, 'x') + "\n";  // 65535 bytes: still fine
  ASSERT_TRUE(ApplyDefaultsFile(Write(ok_line)).ok());
  EXPECT_EQ(std::string(Get("QVT_A")).size(), 64u * 1024 - 1 - 6);
  unsetenv("QVT_A");

  std::string long_line = "QVT_C=" + std::string(64 * 1024, 'y') + "\n";
  // Lines take effect as they are read, so QVT_B stays set even though the call returns an error,
  // and nothing after the long line is reached.
  Error err = ApplyDefaultsFile(Write("QVT_B=before\n" + long_line + "QVT_AFTER=1\n"));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("error reading defaults file: ")) << err.message();
  EXPECT_STREQ(Get("QVT_B"), "before");
  EXPECT_EQ(Get("QVT_C"), nullptr);
  EXPECT_EQ(Get("QVT_AFTER"), nullptr);
}

TEST_F(DefaultsFileTest, DirectoryInsteadOfFileIsAReadError) {
  std::filesystem::create_directories(dir_ / "d");
  Error err = ApplyDefaultsFile((dir_ / "d").string());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "error reading defaults file: read " + (dir_ / "d").string() + ": is a directory");
  EXPECT_TRUE(IsErrno(err, EISDIR)) << "the system error stays the cause";
}

}  // namespace
}  // namespace quorvel::frame
