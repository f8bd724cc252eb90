// The command line of the real quorvel-agent binary: exit statuses, help and
// error lines, the defaults file, the state directory and the debug switch.
//
// The defaults file has a fixed path (/etc/default/quorvel-agent). As root,
// every case runs in a private mount namespace with a tmpfs over
// /etc/default, holding the case's defaults file or none, so the machine's
// own file is neither read nor touched. Without root the cases that need a
// defaults file are skipped, and the others run only if the machine has no
// such file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_child.h"
#include "support/journal_recorder.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/testnet.h"

namespace {

// Skips the rest of the test when the case cannot run in this process.
#define QV_REQUIRE_RUNNABLE(inv)                                 \
  if (std::string why = SkipReason(inv); !why.empty()) GTEST_SKIP() << why

using namespace std::chrono_literals;
using ::quorvel::testing::RunAgentChild;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr char kDefaultsDir[] = "/etc/default";
constexpr char kDefaultsFile[] = "/etc/default/quorvel-agent";

std::string Binary() {
  const char* b = std::getenv("QUORVEL_AGENT_BINARY");
  return b ? b : "";
}

bool CanUseMountNamespace() { return geteuid() == 0; }

// Runs in the child: a private mount namespace with an empty tmpfs over
// /etc/default, and the defaults file written into it when `content` is set.
int IsolateDefaults(const std::optional<std::string>& content) {
  if (unshare(CLONE_NEWNS) != 0) return 1;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
  if (mount("tmpfs", kDefaultsDir, "tmpfs", 0, "mode=0755,size=1m") != 0) return 1;
  if (!content) return 0;
  int fd = open(kDefaultsFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const char* p = content->data();
  size_t n = content->size();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return 1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return close(fd);
}

struct Invocation {
  std::vector<std::string> args;
  EnvChanges env;
  std::optional<std::string> defaults;  // the defaults file, absent when unset
  std::string cwd;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Binary().empty()) GTEST_SKIP() << "QUORVEL_AGENT_BINARY is not set";
    temp_.emplace("cli");
    dir_ = temp_->path();
    // Cases run the agent as another user, who must reach what is below.
    std::filesystem::permissions(dir_, std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_directories(dir_ / "home");
    home_ = (dir_ / "home").string();
  }
  void TearDown() override {
    temp_.reset();
  }

  // Why a case cannot run here (empty when it can): it needs a defaults
  // file and this process cannot give the binary a private one.
  static std::string SkipReason(const Invocation& inv) {
    if (CanUseMountNamespace()) return "";
    if (inv.defaults) return "needs root for a private mount namespace (defaults file)";
    if (std::filesystem::exists(kDefaultsFile)) {
      return "this machine has /etc/default/quorvel-agent and no mount namespace is available";
    }
    return "";
  }

  SubprocessResult RunAgent(const Invocation& inv) {
    SubprocessOptions o;
    o.argv = {Binary()};
    o.argv.insert(o.argv.end(), inv.args.begin(), inv.args.end());
    // A small, fixed environment: nothing of the test's own leaks in.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "ASAN_OPTIONS=detect_leaks=1"};
    o.env_changes = inv.env;
    o.cwd = inv.cwd;
    if (CanUseMountNamespace()) {
      auto content = inv.defaults;
      o.child_setup = [content] { return IsolateDefaults(content); };
    }
    return RunAgentChild(o, 30s);
  }

  std::string ErrorLine(const std::string& message) { return "quorvel-agent: error: " + message + "\n"; }
  // The second line of a configuration error: what to do, under the message.
  std::string Advice(const std::string& text) { return std::string(22, ' ') + text + "\n"; }

  std::optional<::quorvel::testing::TempDir> temp_;  // holds dir_
  std::filesystem::path dir_;
  std::string home_;
};

// The debug record that shows what option processing decided.
std::string Decided(const std::string& state_dir, const std::string& env, const std::string& command) {
  return "msg=\"determined state directory\" state_dir=" + state_dir + " env=" + env + " command=" + command;
}

// A usage error is said once, after the usage line of the command as far
// as it was recognised and where to read more: the whole help would bury it.
TEST_F(CliTest, UsageErrorsPrintTheUsageLineThenTheErrorAndExit80) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // the usage line for the recognised command
    std::string error_mentions;
  };
  const Case cases[] = {
      {{}, "Usage: quorvel-agent [OPTIONS] [COMMAND]", "expected one of"},
      {{"--bogus", "version"}, "Usage: quorvel-agent version [OPTIONS]", "--bogus"},
      {{"monitor", "--bogus"}, "Usage: quorvel-agent monitor [OPTIONS]", "--bogus"},
      {{"frobnicate"}, "Usage: quorvel-agent [OPTIONS] [COMMAND]", "frobnicate"},
      {{"api"}, "Usage: quorvel-agent api [OPTIONS] [COMMAND]", "expected \"ok\""},
      {{"check"}, "Usage: quorvel-agent check [OPTIONS] IP...", "expected \"<IP> ...\""},
      {{"--env", "Prod", "monitor"}, "Usage: quorvel-agent monitor [OPTIONS]",
       "--env: invalid deployment environment: Prod"},
      {{"--state-dir"}, "Usage: quorvel-agent [OPTIONS] [COMMAND]", "--state-dir"},
  };
  for (const auto& c : cases) {
    Invocation inv{c.args, {}, std::nullopt, ""};
    QV_REQUIRE_RUNNABLE(inv);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    SubprocessResult r = RunAgent(inv);
    EXPECT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.exit_code, 80) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.usage + "\nRun 'quorvel-agent")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" --help' for the options.\n\n") ||
                r.out.ends_with(" --help' for the commands and options.\n\n"))
        << r.out;
    EXPECT_EQ(r.out.find("Print this help message"), std::string::npos) << r.out;  // not the help
    EXPECT_TRUE(r.err.starts_with("quorvel-agent: error: ")) << r.err;
    EXPECT_NE(r.err.find(c.error_mentions), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line, nothing else on stderr
  }
}

TEST_F(CliTest, HelpExitsZero) {
  Invocation inv{{"--help"}, {}, std::nullopt, ""};
  QV_REQUIRE_RUNNABLE(inv);
  SubprocessResult r = RunAgent(inv);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Monitoring daemon for the Quorvel system\n")) << r.out;
  for (const char* text : {"Enable debug logging", "Directory for storing state",
                           "Deployment environment (prod, test, devel)", "IPv4 monitor (default)",
                           "IPv6 monitor (default)", "api ok", "check API connection", "run a single check",
                           "initial authentication and configuration", "show version", "--no-ipv6", "-e,"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(r.err, "");

  Invocation sub{{"setup", "-h"}, {}, std::nullopt, ""};
  r = RunAgent(sub);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Hostname to register (defaults to system hostname)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Account identifier for registration"), std::string::npos) << r.out;
}

TEST_F(CliTest, VersionPrintsNameAndVersionEvenWithAnUnusableStateDir) {
  for (const std::string& state_dir : {std::string("/dev/null/state"), (dir_ / "absent" / "deeper").string()}) {
    Invocation inv{{"--state-dir", state_dir, "version"}, {}, std::nullopt, ""};
    QV_REQUIRE_RUNNABLE(inv);
    SubprocessResult r = RunAgent(inv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("quorvel-agent v")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_NE(r.out.find("gcc "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
  }
}

// A state directory whose parent the agent may not write: the operator
// reads the cause once, and the command's error is that cause, not a
// missing temporary file. Run as an unprivileged user, since root may
// write anywhere.
TEST_F(CliTest, AnUncreatableStateDirectoryIsReportedOnceWithItsCause) {
  if (!CanUseMountNamespace()) GTEST_SKIP() << "needs root to run the agent as another user";
  const std::filesystem::path parent = dir_ / "not-yours";
  std::filesystem::create_directories(parent);
  std::filesystem::permissions(parent, std::filesystem::perms(0755));
  const std::string state_dir = (parent / "state").string();
  SubprocessOptions o;
  o.argv = {Binary(), "--env", "test", "--state-dir", state_dir, "--no-ipv4", "--no-ipv6", "setup"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "ASAN_OPTIONS=detect_leaks=1"};
  o.child_setup = [] {
    if (int rc = IsolateDefaults(std::nullopt); rc != 0) return rc;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 1;
    return 0;
  };
  SubprocessResult r = RunAgentChild(o, 30s);
  // No restart fixes it: the configuration status, and what to do.
  EXPECT_EQ(r.exit_code, 78) << r.Describe() << "\n" << r.err;
  const std::string cause = "mkdir " + state_dir + ": permission denied";
  EXPECT_TRUE(r.err.ends_with(ErrorLine(cause) + "                      use --state-dir or MONITOR_STATE_DIR, or fix "
                                                   "the ownership of " + parent.string() + " (owned by root)\n"))
      << r.err;
  size_t reported = 0;
  for (size_t at = r.err.find("msg=\"failed to create state directory\""); at != std::string::npos;
       at = r.err.find("msg=\"failed to create state directory\"", at + 1)) {
    ++reported;
  }
  EXPECT_EQ(reported, 1u) << r.err;
  EXPECT_NE(r.err.find("err=\"" + cause + "\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no such file or directory"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(state_dir));
}

// Root in the service user's directory: warned, with the command as that
// user, before the state is loaded (and root-owned files are written).
// In root's own directory nothing is said.
TEST_F(CliTest, RootInAnotherUsersStateDirectoryIsWarnedFirst) {
  if (!CanUseMountNamespace()) GTEST_SKIP() << "needs root";
  const std::filesystem::path state = dir_ / "service-state";
  std::filesystem::create_directories(state);
  for (bool foreign : {true, false}) {
    SCOPED_TRACE(foreign ? "another user's directory" : "root's own directory");
    ASSERT_EQ(chown(state.c_str(), foreign ? 65534 : 0, foreign ? 65534 : 0), 0);
    Invocation inv{{"--state-dir", state.string(), "--no-ipv4", "--no-ipv6", "setup"}, {}, std::nullopt, ""};
    SubprocessResult r = RunAgent(inv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t warned = r.err.find(
        "level=WARN msg=\"running as root in a state directory that belongs to another user: files written now "
        "belong to root\"");
    if (!foreign) {
      EXPECT_EQ(warned, std::string::npos) << r.err;
      continue;
    }
    ASSERT_NE(warned, std::string::npos) << r.err;
    const struct passwd* pw = getpwuid(65534);
    const std::string owner = pw ? pw->pw_name : "65534";
    EXPECT_NE(r.err.find("owner=" + owner + " hint=\"runuser -u " + owner + " -- quorvel-agent --state-dir '" +
                         state.string() + "' setup\"", warned),
              std::string::npos)
        << r.err;
    EXPECT_LT(warned, r.err.find("registration for both IP versions disabled")) << r.err;
  }
  // status only reads and check writes nothing: root leaves no file there,
  // so neither warns.
  ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--state-dir", state.string(), "status"},
        std::vector<std::string>{"--state-dir", state.string(), "check", "10.0.0.1"}}) {
    SCOPED_TRACE(args[2]);
    SubprocessResult r = RunAgent(Invocation{args, {}, std::nullopt, ""});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("running as root in a state directory"), std::string::npos) << r.err;
  }
}

// `check` needs no state: as an unprivileged user whose state directory
// cannot be created, and as the owner of a directory that does not exist
// yet, it reports on standard output and creates nothing. --exit-status
// turns an unmeasured server into exit status 1; without it the status is 0.
TEST_F(CliTest, CheckNeedsNoStateDirectoryAndCreatesNone) {
  if (!CanUseMountNamespace()) GTEST_SKIP() << "needs root to run the agent as another user";
  const std::filesystem::path parent = dir_ / "not-yours";
  std::filesystem::create_directories(parent);
  std::filesystem::permissions(parent, std::filesystem::perms(0755));
  const std::string refused_line = "10.0.0.1 error: private address: the agent measures public servers only\n";
  struct Case {
    std::string state_dir;
    bool as_nobody;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      {(parent / "state").string(), true, {"check", "10.0.0.1"}, 0, refused_line},
      {(parent / "state").string(), true, {"check", "--exit-status", "10.0.0.1"}, 1, refused_line},
      {(dir_ / "absent" / "state").string(), false, {"check", "--json", "10.0.0.1", "bogus"}, 0,
       R"j({"server":"10.0.0.1","ip":"10.0.0.1","result":"refused","offset_ns":null,"rtt_ns":null,"stratum":null,)j"
       R"j("leap":null,"reference_id":null,"kiss_code":null,"error":"private address","reason":"private address: )j"
       R"j(the agent measures public servers only"})j"
       "\n"
       R"j({"server":"bogus","ip":null,"result":"invalid","offset_ns":null,"rtt_ns":null,"stratum":null,"leap":null,)j"
       R"j("reference_id":null,"kiss_code":null,"error":"ParseAddr(\"bogus\"): unable to parse IP","reason":"not an )j"
       R"j(IP address (ParseAddr(\"bogus\"): unable to parse IP)"})j"
       "\n"},
  };
  for (const Case& c : cases) {
    SubprocessOptions o;
    o.argv = {Binary(), "--env", "test", "--state-dir", c.state_dir};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "ASAN_OPTIONS=detect_leaks=1"};
    const bool as_nobody = c.as_nobody;
    o.child_setup = [as_nobody] {
      if (int rc = IsolateDefaults(std::nullopt); rc != 0) return rc;
      if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 1;
      return 0;
    };
    SubprocessResult r = RunAgentChild(o, 30s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe() << "\n" << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find("msg=\"check done\""), std::string::npos) << r.err;
    if (c.exit_code != 0) {
      EXPECT_TRUE(r.err.ends_with(ErrorLine("not every server was measured: 0 of 1"))) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(c.state_dir)) << c.state_dir;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

// The agent's memory holds its keys and tokens: it marks itself not
// dumpable, so no core file is written and its /proc files belong to root
// (another process of the service user cannot read its memory or
// environment), while it still runs as the user it was started as.
TEST_F(CliTest, TheRunningAgentIsNotDumpable) {
  if (!CanUseMountNamespace()) GTEST_SKIP() << "needs root to run the agent as another user";
  const std::filesystem::path state_dir = dir_ / "nobody-state";
  std::filesystem::create_directories(state_dir);
  ASSERT_EQ(chown(state_dir.c_str(), 65534, 65534), 0);
  SubprocessOptions o;
  o.argv = {Binary(), "--env", "test", "--state-dir", state_dir.string(), "monitor"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "ASAN_OPTIONS=detect_leaks=0"};
  o.child_setup = [] {
    if (int rc = IsolateDefaults(std::nullopt); rc != 0) return rc;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 1;
    return 0;
  };
  auto agent = ::quorvel::testing::Subprocess::Start(o);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  // Without a key the monitor waits for registration: long enough to look.
  ASSERT_TRUE((*agent)->WaitForStderr("no API key", 20s)) << (*agent)->err();
  const std::string proc = "/proc/" + std::to_string((*agent)->pid());
  struct stat environ_file {};
  ASSERT_EQ(stat((proc + "/environ").c_str(), &environ_file), 0);
  EXPECT_EQ(environ_file.st_uid, 0u);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("Uid:")) {
  }
  EXPECT_TRUE(line.starts_with("Uid:\t65534\t")) << line;
  EXPECT_FALSE((*agent)->Signal(SIGTERM));
  SubprocessResult r = (*agent)->Wait(20s);
  ::quorvel::testing::ExpectNoSanitizerReport(r.err);
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Standard error is a pipe whose reader has gone (a stopped `| logger`):
// the log lines are lost, the command still does its work and exits 0.
TEST_F(CliTest, ABrokenStandardErrorPipeCostsLogLinesNotTheProcess) {
  SubprocessOptions o;
  o.argv = {Binary(), "--debug", "--state-dir", (dir_ / "state").string(), "version"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_};
  o.child_setup = [] {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    close(fds[0]);
    return dup2(fds[1], 2) < 0 ? 1 : close(fds[1]);
  };
  SubprocessResult r = RunAgentChild(o, 30s);
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(r.out.starts_with("quorvel-agent v")) << r.out;
}

TEST_F(CliTest, ApiOkParsesAndReachesItsCommand) {
  // `api ok` parses (no usage error) and runs; without a stored key it ends
  // at its first check (tests/e2e/api_ok_test.cpp covers the rest). The
  // other commands' option parsing is covered in tests/frame/run_test.cpp.
  Invocation inv{{"-e", "beta", "api", "ok"}, {{"MONITOR_STATE_DIR", (dir_ / "state").string()}}, std::nullopt, ""};
  QV_REQUIRE_RUNNABLE(inv);
  SubprocessResult r = RunAgent(inv);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("No API key found"), std::string::npos) << r.err;
  const std::string last = ErrorLine("no API key configured");
  ASSERT_GE(r.err.size(), last.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
}

TEST_F(CliTest, DeploymentModeFromTheEnvironment) {
  Invocation bad{{"version"}, {{"DEPLOYMENT_MODE", "x y"}}, std::nullopt, ""};
  QV_REQUIRE_RUNNABLE(bad);
  SubprocessResult r = RunAgent(bad);
  EXPECT_EQ(r.exit_code, 78);  // a configuration error: no restart fixes it
  EXPECT_NE(r.out.find("Usage: quorvel-agent"), std::string::npos);
  EXPECT_EQ(r.err, ErrorLine("invalid deployment environment: x y (from envar DEPLOYMENT_MODE=\"x y\")") +
                       Advice("use prod, test or devel (also dev, beta)"));

  Invocation empty{{"version"}, {{"DEPLOYMENT_MODE", ""}}, std::nullopt, ""};
  r = RunAgent(empty);
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_NE(r.out.find("Usage: quorvel-agent"), std::string::npos);
  EXPECT_EQ(r.err, ErrorLine("deployment environment invalid or undefined") +
                       Advice("set DEPLOYMENT_MODE to prod, test or devel, or use --env"));

  Invocation beta{{"--debug", "version"}, {{"DEPLOYMENT_MODE", "beta"}}, std::nullopt, ""};
  r = RunAgent(beta);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find(Decided(home_ + "/.config/quorvel-agent", "test", "version")), std::string::npos) << r.err;

  Invocation flag{{"version", "-e", "prod", "--debug"}, {{"DEPLOYMENT_MODE", "devel"}}, std::nullopt, ""};
  r = RunAgent(flag);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find(Decided(home_ + "/.config/quorvel-agent", "prod", "version")), std::string::npos) << r.err;
}

TEST_F(CliTest, DefaultsFile) {
  struct Case {
    std::string name;
    std::string file;
    EnvChanges env;
    std::string want_in_stderr;
  };
  const std::string sd = (dir_ / "sd").string();
  const Case cases[] = {
      {"environment wins", "DEPLOYMENT_MODE=prod\nMONITOR_DEBUG=1\n", {{"DEPLOYMENT_MODE", "test"}},
       Decided(home_ + "/.config/quorvel-agent", "test", "version")},
      {"trimmed name and value", "  DEPLOYMENT_MODE  =  devel  \nMONITOR_DEBUG=true\n", {},
       Decided(home_ + "/.config/quorvel-agent", "devel", "version")},
      {"value with = and odd names", "MONITOR_STATE_DIR=" + sd + "/a=b\n#X=1\nno equals\nMONITOR_DEBUG=True\n", {},
       Decided("\"" + sd + "/a=b\"", "test", "version")},
      {"each applied line is logged", "A=b=c\n#X=1\nMONITOR_DEBUG=1\n", {{"MONITOR_DEBUG", "1"}},
       "msg=\"Setting environment variable\" name=A value=\"b=c\""},
      {"odd names are applied as they are", "#X=1\n", {{"MONITOR_DEBUG", "1"}},
       "msg=\"Setting environment variable\" name=#X value=1"},
      {"the file is announced", "", {{"MONITOR_DEBUG", "1"}},
       "msg=\"Loading defaults\" file=/etc/default/quorvel-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation inv{{"version"}, c.env, c.file, ""};
    QV_REQUIRE_RUNNABLE(inv);
    SubprocessResult r = RunAgent(inv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.want_in_stderr), std::string::npos) << r.err;
  }

  // The debug switch of the defaults file is honoured; "yes" is no true value.
  Invocation off{{"version"}, {}, std::string("MONITOR_DEBUG=yes\n"), ""};
  QV_REQUIRE_RUNNABLE(off);
  SubprocessResult r = RunAgent(off);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");

  // A line without "=" is skipped, and a long line ends reading with an error.
  Invocation too_long{{"version"}, {}, "DEPLOYMENT_MODE=prod\nX=" + std::string(70000, 'x') + "\n", ""};
  r = RunAgent(too_long);
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_NE(r.out.find("Usage: quorvel-agent"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("quorvel-agent: error: error reading defaults file: ")) << r.err;
}

TEST_F(CliTest, StateDirectoryPrecedenceAndExpansion) {
  std::filesystem::create_directories(dir_ / "srv");
  std::string srv = (dir_ / "srv").string();
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  std::string user_home = pw->pw_dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    EnvChanges env;
    std::string cwd;
    std::string want_state_dir;
    std::string want_source;  // the debug record naming the source
  };
  const Case cases[] = {
      {"flag first", {"--state-dir", "/x/flag"}, {{"MONITOR_STATE_DIR", "/x/env"}, {"STATE_DIRECTORY", "/x/sd"}}, "",
       "/x/flag", "msg=\"using explicit state directory\" path=/x/flag"},
      {"MONITOR_STATE_DIR second", {}, {{"MONITOR_STATE_DIR", "/x/env"}, {"STATE_DIRECTORY", "/x/sd"}}, "", "/x/env",
       "msg=\"using state directory from MONITOR_STATE_DIR\" path=/x/env"},
      {"empty values are skipped", {}, {{"MONITOR_STATE_DIR", ""}, {"STATE_DIRECTORY", "/x/sd"}}, "", "/x/sd",
       "msg=\"using state directory from STATE_DIRECTORY\" path=/x/sd"},
      {"XDG config home", {}, {{"XDG_CONFIG_HOME", "/x/xdg"}}, "", "/x/xdg/quorvel-agent",
       "msg=\"using default state directory\" path=/x/xdg/quorvel-agent"},
      {"HOME/.config", {}, {}, "", home_ + "/.config/quorvel-agent",
       "msg=\"using default state directory\" path=" + home_ + "/.config/quorvel-agent"},
      {"relative to the working directory", {"--state-dir", "./data"}, {}, srv, srv + "/data", ""},
      {"relative MONITOR_STATE_DIR", {}, {{"MONITOR_STATE_DIR", "rel/dir"}}, srv, srv + "/rel/dir", ""},
      {"home of the user database", {"--state-dir", "~/s"}, {{"HOME", "/not/this"}}, "", user_home + "/s", ""},
      {"flag without HOME or XDG", {"--state-dir", "/x/flag"}, {{"HOME", std::nullopt}}, "", "/x/flag", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--debug", "version"});
    Invocation inv{args, c.env, std::nullopt, c.cwd};
    QV_REQUIRE_RUNNABLE(inv);
    SubprocessResult r = RunAgent(inv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(Decided(c.want_state_dir, "test", "version")), std::string::npos) << r.err;
    // Sources are logged before --debug takes effect only when MONITOR_DEBUG
    // is set; check them in a second run that sets it.
    if (!c.want_source.empty()) {
      Invocation dbg = inv;
      dbg.env.emplace_back("MONITOR_DEBUG", "1");
      SubprocessResult d = RunAgent(dbg);
      EXPECT_NE(d.err.find(c.want_source), std::string::npos) << d.err;
    }
  }

  Invocation none{{"version"}, {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}, std::nullopt, ""};
  QV_REQUIRE_RUNNABLE(none);
  SubprocessResult r = RunAgent(none);
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_NE(r.out.find("Usage: quorvel-agent"), std::string::npos);
  EXPECT_EQ(r.err, ErrorLine("could not find config dir: neither $XDG_CONFIG_HOME nor $HOME are defined") +
                       Advice("use --state-dir or MONITOR_STATE_DIR"));
}

TEST_F(CliTest, RuntimeDirectoryWarning) {
  const std::string warning = "msg=\"State directory is in runtime directory - data will be lost on reboot!\"";
  struct Case {
    std::string state_dir;
    std::optional<std::string> runtime_dir;
    bool warns;
  };
  const Case cases[] = {
      {"/run/quorvel-agent", "/run/quorvel-agent", true},
      {"/run/quorvel-agent/sub", "/run/quorvel-agent", true},
      {"/var/run/quorvel-agent", "/var/run/quorvel-agent", true},
      {"/run/quorvel-agent", std::nullopt, false},
      {"/run/quorvel-agent", "", false},
      {"/run/quorvel-agent-2", "/run/quorvel-agent", false},
      {"/srv/quorvel-agent", "/srv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_dir + " " + c.runtime_dir.value_or("<unset>"));
    Invocation inv{{"--state-dir", c.state_dir, "version"}, {{"RUNTIME_DIRECTORY", c.runtime_dir}}, std::nullopt, ""};
    QV_REQUIRE_RUNNABLE(inv);
    SubprocessResult r = RunAgent(inv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.warns) {
      EXPECT_NE(r.err.find("level=WARN " + warning + " state_dir=" + c.state_dir + " runtime_dir=" +
                           *c.runtime_dir +
                           " suggestion=\"Use systemd StateDirectory or set MONITOR_STATE_DIR to a persistent "
                           "location\""),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
    }
  }
}

TEST_F(CliTest, LogLinesUnderSystemdHaveNoTime) {
  Invocation plain{{"--debug", "version"}, {}, std::nullopt, ""};
  QV_REQUIRE_RUNNABLE(plain);
  SubprocessResult r = RunAgent(plain);
  EXPECT_TRUE(r.err.starts_with("time=")) << r.err;
  Invocation systemd{{"--debug", "version"}, {{"INVOCATION_ID", "0123abcd"}}, std::nullopt, ""};
  r = RunAgent(systemd);
  EXPECT_TRUE(r.err.starts_with("level=DEBUG msg=\"determined state directory\"")) << r.err;
}

// Standard error as systemd gives it to a service: the journal's stream
// socket, named by JOURNAL_STREAM. Every record and the closing error line
// reach the journal at their own priority, so `journalctl -p warning`
// finds warnings and errors. With JOURNAL_STREAM naming some other socket
// (inherited, then redirected) the lines are exactly the plain ones.
TEST_F(CliTest, UnderTheJournalEachLineCarriesItsPriority) {
  Invocation inv{{"--debug", "-e", "test", "--state-dir", (dir_ / "state").string(), "api", "ok"},
                 {{"INVOCATION_ID", "0123abcd"}},
                 std::nullopt,
                 ""};
  QV_REQUIRE_RUNNABLE(inv);
  struct Seen {
    int priority;
    std::string starts;
  };
  const Seen want[] = {
      {7, "level=DEBUG msg=\"determined state directory\""},
      {6, "level=INFO msg=\"Running API diagnostics\""},
      {4, "level=WARN msg=\"No API key found - run 'quorvel-agent setup' to configure\""},
      {3, "quorvel-agent: error: no API key configured"},
  };
  for (bool names_the_socket : {true, false}) {
    SCOPED_TRACE(names_the_socket ? "JOURNAL_STREAM names standard error" : "JOURNAL_STREAM names another socket");
    quorvel::testing::JournalRecorder journal;
    quorvel::testing::JournalRecorder elsewhere;
    ASSERT_TRUE(journal.ok() && elsewhere.ok());
    Invocation run = inv;
    run.env.push_back({"JOURNAL_STREAM", (names_the_socket ? journal : elsewhere).JournalStream()});
    SubprocessOptions o;
    o.argv = {Binary()};
    o.argv.insert(o.argv.end(), run.args.begin(), run.args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "ASAN_OPTIONS=detect_leaks=1"};
    o.env_changes = run.env;
    const int fd = journal.write_fd();
    const bool isolate = CanUseMountNamespace();
    o.child_setup = [fd, isolate] {
      if (isolate) {
        if (int rc = IsolateDefaults(std::nullopt); rc != 0) return rc;
      }
      return dup2(fd, 2) < 0 ? 1 : 0;
    };
    SubprocessResult r = RunAgentChild(o, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    std::vector<quorvel::testing::JournalEntry> entries = journal.Drain();
    std::string all;
    for (const auto& e : entries) all += "<" + std::to_string(e.priority) + "> " + e.message + "\n";
    for (const Seen& w : want) {
      bool found = false;
      for (const auto& e : entries) {
        if (!e.message.starts_with(w.starts)) continue;
        found = true;
        EXPECT_EQ(e.priority, names_the_socket ? w.priority : quorvel::testing::JournalRecorder::kDefaultPriority)
            << e.message;
      }
      EXPECT_TRUE(found) << w.starts << "\n" << all;
    }
    // No line lost its text to a prefix the journal did not strip.
    for (const auto& e : entries) EXPECT_FALSE(e.message.starts_with("<")) << e.message;
  }
}

}  // namespace

namespace {

// `check` as an operator runs it: a namespace server is measured, a text that
// is no address is skipped, a private address sends nothing, and the command
// succeeds whatever the checks found.
TEST_F(CliTest, CheckMeasuresServersAndSkipsBadArguments) {
  QUORVEL_REQUIRE_TESTNET();
  Invocation inv{{"check", quorvel::testing::kChronyV4, "not-an-ip", "10.0.0.1"},
                 {{"MONITOR_STATE_DIR", (dir_ / "state").string()}},
                 std::nullopt,
                 ""};
  QV_REQUIRE_RUNNABLE(inv);
  SubprocessResult r = RunAgent(inv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("msg=\"could not parse IP\" ip=not-an-ip"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"returned error\" err=\"private address\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ip=198.51.100.10"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stratum=2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"check done\""), std::string::npos) << r.err;
  // Every checked address, the refused one too, logs the missing local address.
  size_t count = 0;
  for (size_t at = r.err.find("Did not get valid local configuration IP"); at != std::string::npos;
       at = r.err.find("Did not get valid local configuration IP", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  // Standard output: one line per argument, in the order given.
  const std::string::size_type first_end = r.out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("198.51.100.10 offset ")) << r.out;
  EXPECT_NE(r.out.find(" stratum 2 refid 127.127.1.1 leap 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(first_end + 1),
            "not-an-ip error: not an IP address (ParseAddr(\"not-an-ip\"): unable to parse IP)\n"
            "10.0.0.1 error: private address: the agent measures public servers only\n");
}

}  // namespace

namespace {

// `check` needs nothing stored: another process holding the state
// directory's lock for good (stopped, or stuck in a hung file system) does
// not hold it up, and it does not wait for the lock at all.
TEST_F(CliTest, CheckDoesNotWaitForTheStateDirectoryLock) {
  const std::filesystem::path env_dir = dir_ / "state" / "test";
  std::filesystem::create_directories(env_dir);
  const std::string lock_path = (env_dir / "state.lock").string();
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Invocation inv{{"--debug", "--env", "test", "check", "not-an-ip"}, {{"MONITOR_STATE_DIR", (dir_ / "state").string()}}, std::nullopt, ""};
  SubprocessResult r = [&] {
    if (std::string why = SkipReason(inv); !why.empty()) return SubprocessResult{};
    return RunAgent(inv);
  }();
  ::close(fd);
  QV_REQUIRE_RUNNABLE(inv);
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("msg=\"check done\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("waiting for the state directory lock"), std::string::npos) << r.err;
}

}  // namespace
