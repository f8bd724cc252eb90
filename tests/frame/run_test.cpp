// The root runner in a forked child of this test binary: the real frame
// (signal mask, environment, hooks, exit statuses) with a command table that
// records what the commands received, or that waits for a signal.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/logger.h"
#include "core/system_error.h"
#include "frame/root_command.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quorvel::frame {
namespace {

using namespace std::chrono_literals;
using ::quorvel::testing::Subprocess;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;

// Prints the options a command received as one "key=value;" line.
Error Record(const Context&, ClientCmd& c) {
  std::string ips;
  // Joined with commas because ";" separates the fields of the record. No recorded value may
  // contain a ";", or ParseRecord would cut it short.
  for (const auto& ip : c.Check.IP) ips += (ips.empty() ? "" : ",") + ip;
  std::printf("command=%s;debug=%d;env=%s;state_dir=%s;ipv4=%d;ipv6=%d;once=%d;sanity=%d;ip=%s;hostname=%s;account=%s;"
              "strict=%d;\n",
              c.Command.c_str(), c.Debug, depenv::String(c.DeployEnv).c_str(), c.StateDir.c_str(), c.IPv4, c.IPv6,
              c.Monitor.Once, c.Monitor.SanityOnly, ips.c_str(), c.Setup.Hostname.c_str(), c.Setup.Account.c_str(),
              c.API.Ok.Strict);
  return Error();
}

// Each command gets the same recorder, so a test sees which command was chosen and with which
// options, without its real work. Subcommands are registered under their full name with a space,
// as in "api ok".
Wiring RecordingWiring() {
  Wiring w;
  for (const char* name : {"api ok", "monitor", "check", "setup", "version"}) w.commands[name] = Record;
  return w;
}

// Reads the line written by Record back into a map: "command=api ok;debug=0;" becomes command →
// "api ok" and debug → "0". Only the first line of the output is read, so a test whose hook prints
// something first cannot use it.
std::map<std::string, std::string> ParseRecord(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream in(out.substr(0, out.find('\n')));
  std::string item;
  while (std::getline(in, item, ';')) {
    // Split at the first "=", so a value may contain more of them.
    size_t eq = item.find('=');
    if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return fields;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    defaults_ = (dir_ / "defaults").string();  // absent unless a test writes it
  }

  // A small, fixed environment, so nothing of the test's own leaks in.
  SubprocessOptions Options(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    SubprocessOptions o;
    // HOME points into the temporary directory, so a state directory derived from it does not
    // touch the real account.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string()};
    o.env_changes = std::move(env);
    return o;
  }

  // Runs the frame to its end in a forked child, whose exit status is what Run returns. The fork
  // keeps signal masks, environment changes and standard output away from the test process.
  SubprocessResult RunFrame(std::vector<std::string> args, SubprocessOptions o, Wiring wiring = RecordingWiring()) {
    // A local copy lets the lambda capture the path itself instead of `this`.
    std::string defaults = defaults_;
    auto p = Subprocess::Fork([args, wiring, defaults] { return frame::Run(args, wiring, defaults); }, std::move(o));
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      // The failure is already recorded; the empty result only lets the caller's checks go on.
      return {};
    }
    return (*p)->Wait(20s);
  }

  ::quorvel::testing::TempDir temp_{"run"};
  std::filesystem::path dir_ = temp_.path();
  std::string defaults_;
};

TEST_F(RunTest, OptionsReachTheCommand) {
  struct Case {
    std::vector<std::string> args;
    // Only the fields the case is about; others in the record are not compared.
    std::map<std::string, std::string> want;
  };
  // Options are accepted before and after the command name, and later cases show the aliases:
  // "beta" arrives as "test" and "dev" as "devel". Address families are on unless switched off, so
  // --no-ipv6 leaves ipv4 at 1.
  const Case cases[] = {
      {{"monitor"}, {{"command", "monitor"}, {"env", "test"}, {"ipv4", "1"}, {"ipv6", "1"}, {"debug", "0"}}},
      {{"--no-ipv6", "monitor"}, {{"command", "monitor"}, {"ipv4", "1"}, {"ipv6", "0"}}},
      {{"monitor", "--no-ipv4", "--once"}, {{"ipv4", "0"}, {"ipv6", "1"}, {"once", "1"}, {"sanity", "0"}}},
      {{"monitor", "--sanity-only", "--ipv6"}, {{"sanity", "1"}, {"ipv6", "1"}}},
      {{"-e", "beta", "monitor"}, {{"env", "test"}}},
      {{"monitor", "-e", "prod"}, {{"env", "prod"}}},
      {{"--deploy-env=devel", "api", "ok"}, {{"command", "api ok"}, {"env", "devel"}}},
      {{"api", "ok", "--env", "dev"}, {{"command", "api ok"}, {"env", "devel"}}},
      {{"check", "198.51.100.10", "2001:db8:1::10"}, {{"command", "check"}, {"ip", "198.51.100.10,2001:db8:1::10"}}},
      {{"setup", "--hostname", "mon1", "-a", "acct-7"}, {{"command", "setup"}, {"hostname", "mon1"}, {"account", "acct-7"}}},
      {{"version", "--debug"}, {{"command", "version"}, {"debug", "1"}}},
      {{"--state-dir", "/srv/q", "version"}, {{"state_dir", "/srv/q"}}},
      {{"api", "ok"}, {{"command", "api ok"}, {"strict", "0"}}},
      {{"api", "ok", "--strict"}, {{"command", "api ok"}, {"strict", "1"}}},
      // As users type them.
      {{"--version"}, {{"command", "version"}}},
      {{"monitor", "--version"}, {{"command", "version"}}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    SubprocessResult r = RunFrame(c.args, Options());
    // Fatal, because without a clean exit there is no record to compare. The trace names the
    // command line that failed.
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe() << "\n" << r.out << r.err;
    auto got = ParseRecord(r.out);
    // A field missing from the record reads as an empty string, so it fails against the value
    // wanted here.
    for (const auto& [key, value] : c.want) EXPECT_EQ(got[key], value) << key;
  }
}

TEST_F(RunTest, EnvironmentDefaultsAndTheCommandLine) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> args;
    std::string defaults_file;  // written when non-empty
    std::map<std::string, std::string> want;
  };
  // The command line wins over the environment, and the environment over the defaults file. With
  // DEPLOYMENT_MODE=test in the environment and prod in the file the command sees "test"; with the
  // file alone, "DEPLOYMENT_MODE = prod " is trimmed and gives "prod".
  const Case cases[] = {
      {{{"DEPLOYMENT_MODE", "prod"}}, {"monitor"}, "", {{"env", "prod"}}},
      {{{"DEPLOYMENT_MODE", "prod"}}, {"-e", "devel", "monitor"}, "", {{"env", "devel"}}},
      {{{"DEPLOYMENT_MODE", "test"}}, {"monitor"}, "DEPLOYMENT_MODE=prod\n", {{"env", "test"}}},
      {{}, {"monitor"}, "DEPLOYMENT_MODE = prod \n", {{"env", "prod"}}},
      {{}, {"monitor"}, "MONITOR_STATE_DIR=/from/defaults\n", {{"state_dir", "/from/defaults"}}},
      {{{"MONITOR_STATE_DIR", "/from/env"}}, {"monitor"}, "MONITOR_STATE_DIR=/from/defaults\n",
       {{"state_dir", "/from/env"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaults_file);
    // The file of the previous case must go, or cases without one would still read its values.
    std::filesystem::remove(defaults_);
    if (!c.defaults_file.empty()) std::ofstream(defaults_) << c.defaults_file;
    SubprocessResult r = RunFrame(c.args, Options(c.env));
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe() << "\n" << r.out << r.err;
    auto got = ParseRecord(r.out);
    for (const auto& [key, value] : c.want) EXPECT_EQ(got[key], value) << key;
  }
}

TEST_F(RunTest, AppConfigHookRunsForEveryCommandButVersion) {
  Wiring w = RecordingWiring();
  // The hook prints the command and state directory it was given, which shows both are settled by
  // the time it runs.
  w.app_config = [](const Context&, ClientCmd& c) {
    std::printf("app_config for %s in %s\n", c.Command.c_str(), c.StateDir.c_str());
    return Error();
  };
  SubprocessResult r = RunFrame({"--state-dir", "/srv/q", "monitor"}, Options(), w);
  EXPECT_EQ(r.exit_code, 0);
  // The hook's line comes first, so it ran before the command printed its record.
  EXPECT_TRUE(r.out.starts_with("app_config for monitor in /srv/q\n")) << r.out;

  r = RunFrame({"version"}, Options(), w);
  EXPECT_EQ(r.exit_code, 0);
  // version still exits 0 without the hook, so it does not depend on the application state being
  // created.
  EXPECT_EQ(r.out.find("app_config"), std::string::npos) << r.out;

  // Its error ends the process like any hook error: usage, empty line, error line.
  w.app_config = [](const Context&, ClientCmd&) { return Error::New("loading state: broken\nsecond line"); };
  r = RunFrame({"api", "ok"}, Options(), w);
  EXPECT_EQ(r.exit_code, 1);
  // The usage goes to standard output and the error to standard error. The output ends after the
  // empty line, so the command did not run.
  EXPECT_EQ(r.out,
            "Usage: quorvel-agent api ok [OPTIONS]\n"
            "Run 'quorvel-agent api ok --help' for the options.\n\n");
  EXPECT_EQ(r.out.find("command="), std::string::npos);
  EXPECT_EQ(r.err,
            "quorvel-agent: error: loading state: broken\n"
            "                      second line\n");
}

// Errors no restart can fix exit 78 (the unit does not restart on it) and
// say what to do on their second line; a failure that may pass (the
// service unreachable while the state loads) stays 1. A value from the
// defaults file names the file.
TEST_F(RunTest, ConfigurationErrorsExit78AndSayWhatToDo) {
  // Never created by this test, which is why the advice for the unreadable state is expected to
  // name dir_, its parent.
  const std::string state_dir = (dir_ / "state").string();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string defaults_file;  // written when non-empty
    Error app_config;           // what creating the state returns
    int status;
    std::string first_line;     // after "quorvel-agent: error: "
    std::string advice;         // the second line (indented); empty: none
  };
  // The first two cases give the same bad value from different sources, and the message has to
  // tell them apart. Names are case-sensitive: "Prod" is refused where "prod" is accepted. An
  // expected text may be just the beginning of the line, as in "(owned by ", because the test does
  // not know the account that follows.
  const Case cases[] = {
      {"environment variable", {{"DEPLOYMENT_MODE", "Prod"}}, "", Error(), 78,
       "invalid deployment environment: Prod (from envar DEPLOYMENT_MODE=\"Prod\")",
       "use prod, test or devel (also dev, beta)"},
      {"defaults file", {}, "DEPLOYMENT_MODE=Prod\n", Error(), 78,
       "invalid deployment environment: Prod (from " + defaults_ + ": DEPLOYMENT_MODE=\"Prod\")",
       "use prod, test or devel (also dev, beta)"},
      {"empty environment", {{"DEPLOYMENT_MODE", ""}}, "", Error(), 78, "deployment environment invalid or undefined",
       "set DEPLOYMENT_MODE to prod, test or devel, or use --env"},
      {"no home", {{"HOME", std::nullopt}}, "", Error(), 78, "could not find config dir: ",
       "use --state-dir or MONITOR_STATE_DIR"},
      {"unreadable state", {{"MONITOR_STATE_DIR", state_dir}}, "",
       SystemError("open " + state_dir + "/test/state.json", EACCES), 78,
       "open " + state_dir + "/test/state.json: permission denied",
       "use --state-dir or MONITOR_STATE_DIR, or fix the ownership of " + dir_.string() + " (owned by "},
      {"unreachable service", {{"MONITOR_STATE_DIR", state_dir}}, "",
       Error::Network("Get \"https://api.example/monitor\"", Error::New("connection refused")), 1,
       "Get \"https://api.example/monitor\": connection refused", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file the case before it may have left.
    std::filesystem::remove(defaults_);
    if (!c.defaults_file.empty()) std::ofstream(defaults_) << c.defaults_file;
    Wiring w = RecordingWiring();
    Error made = c.app_config;
    // The first four cases leave this error empty, so the hook would succeed and their failure has
    // to come from the frame's own look at the environment and the state directory. The last two
    // fail in the hook itself.
    w.app_config = [made](const Context&, ClientCmd&) { return made; };
    SubprocessResult r = RunFrame({"monitor"}, Options(c.env), w);
    EXPECT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // The usage is the same for status 1 and status 78; only the error line and the exit status
    // differ.
    EXPECT_EQ(r.out, "Usage: quorvel-agent monitor [OPTIONS]\nRun 'quorvel-agent monitor --help' for the options.\n\n");
    const std::string prefix = "quorvel-agent: error: ";
    ASSERT_TRUE(r.err.starts_with(prefix + c.first_line)) << r.err;
    const size_t first_end = r.err.find('\n');
    if (c.advice.empty()) {
      // Without advice the first newline is also the last character, so there is no second line.
      EXPECT_EQ(first_end, r.err.size() - 1) << r.err;
    } else {
      // The advice is a continuation line and so starts after as many spaces as the prefix has
      // characters, 22 here.
      EXPECT_TRUE(r.err.substr(first_end + 1).starts_with(std::string(prefix.size(), ' ') + c.advice)) << r.err;
      // The advice is either complete as listed or ends with the closing parenthesis after the
      // owner.
      EXPECT_TRUE(r.err.ends_with(")\n") || r.err.ends_with(c.advice + "\n")) << r.err;
    }
    // Said once.
    EXPECT_EQ(r.err.find(prefix, 1), std::string::npos) << r.err;
  }
}

TEST_F(RunTest, HelpAsUsersTypeIt) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
    std::vector<std::string> mentions;
    std::vector<std::string> absent;
  };
  // Help is a successful command: status 0, text on standard output, nothing on standard error.
  // The absent lists hold options that do not apply to a command, such as --no-ipv4 for "api ok";
  // for check, "[IP...]" must not appear because the address is required.
  const Case cases[] = {
      {{"help"}, "Monitoring daemon for the Quorvel system\n", {"run monitor", "show version"}, {}},
      {{"help", "monitor"}, "run monitor\n", {"--once", "Global options:", "--state-dir", "--no-ipv4", "--debug"}, {}},
      {{"help", "api", "ok"}, "Check API connection\n", {"--strict", "Global options:", "--state-dir", "--env"},
       {"--no-ipv4"}},
      {{"check", "--help"}, "run a single check\nUsage: quorvel-agent check [OPTIONS] IP...\n", {"--debug"},
       {"[IP...]", "--no-ipv4"}},
      {{"setup", "-h"}, "initial authentication and configuration\n", {"--hostname", "--no-ipv6", "--state-dir"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    SubprocessResult r = RunFrame(c.args, Options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out;
    for (const auto& m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    for (const auto& m : c.absent) EXPECT_EQ(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RunTest, CommandErrorIsTheErrorLineOnly) {
  Wiring w = RecordingWiring();
  // The newline at the end of the message must not produce an empty line in the output.
  w.commands["check"] = [](const Context&, ClientCmd&) { return Error::New("no such host\n"); };
  SubprocessResult r = RunFrame({"check", "x"}, Options(), w);
  EXPECT_EQ(r.exit_code, 1);
  // Unlike an error of the app_config hook, one from the command itself prints no usage.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quorvel-agent: error: no such host\n");
}

// Waits for the root context, then shuts down until the test allows it to
// finish (a byte on `go_ahead`), so that the test can send signals into the
// shutdown.
CommandFunc WaitForSignal(int go_ahead) {
  return [go_ahead](const Context& root, ClientCmd&) {
    // The markers on standard error tell the parent how far the child has come, so it can time its
    // signals without sleeping.
    std::fprintf(stderr, "ready\n");
    // WaitFor succeeds when the full time passes without a cancellation, so success here means the
    // signal never reached the root context.
    if (root.WaitFor(15s).ok()) return Error::New("no signal arrived");
    std::fprintf(stderr, "shutting down\n");
    pollfd go{go_ahead, POLLIN, 0};
    // Limited to 10 s so that the child cannot outlive a test that failed. A signal handler
    // running in this thread would interrupt poll with EINTR and end the command with this error
    // too.
    if (::poll(&go, 1, 10'000) != 1) return Error::New("no go-ahead from the test");
    std::fprintf(stderr, "done\n");
    return Error();
  };
}

// True when neither SIGINT nor SIGTERM waits for process `pid` to take it
// (the shared pending set in /proc/PID/status).
bool NoStopSignalPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("ShdPnd:")) continue;
    // The text after "ShdPnd:" is a hexadecimal mask in which signal n has bit n-1. On Linux
    // SIGINT is 2 and SIGTERM 15, so `stop` is 0x4002, and a line ending in 4000 means SIGTERM
    // still waits.
    const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long stop = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    return (pending & stop) == 0;
  }
  // A process that is gone, or a status without the line, does not count as having taken its
  // signals.
  return false;
}

TEST_F(RunTest, FirstSignalCancelsAndASecondDuringShutdownIsDropped) {
  // Either signal may come first; the two sent during the shutdown are the same in both rounds.
  for (int first : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(first);
    int go[2];
    // Created before the fork, so that the child inherits the read end the command waits on.
    ASSERT_EQ(::pipe(go), 0);
    Wiring w = RecordingWiring();
    w.commands["monitor"] = WaitForSignal(go[0]);
    std::vector<std::string> args{"monitor"};
    std::string defaults = defaults_;
    auto p = Subprocess::Fork([args, w, defaults] { return frame::Run(args, w, defaults); }, Options());
    ::close(go[0]);
    ASSERT_TRUE(p.ok()) << p.error().message();
    Subprocess& child = **p;
    // Signalling before "ready" could hit the child before the command is waiting, and the test
    // would then cover another path.
    ASSERT_TRUE(child.WaitForStderr("ready\n", 10s)) << child.err();
    ASSERT_TRUE(child.Signal(first).ok());
    ASSERT_TRUE(child.WaitForStderr("shutting down\n", 10s)) << child.err();
    // Sent only after "shutting down", when the first signal has already cancelled the root
    // context and the command is blocked on the pipe.
    ASSERT_TRUE(child.Signal(SIGTERM).ok());
    ASSERT_TRUE(child.Signal(SIGINT).ok());
    // Both have been taken (and dropped) before the command may finish.
    EXPECT_TRUE(quorvel::testing::Eventually([&] { return NoStopSignalPending(child.pid()); }));
    // Lets the command finish. Had it been released earlier, it could have ended before the later
    // signals had any chance to disturb it.
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    SubprocessResult r = child.Wait(10s);
    EXPECT_TRUE(r.exited) << r.Describe();
    // Status 0 with "done" on standard error shows that the command ran to its own end and was not
    // cut short by the extra signals.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("done\n"), std::string::npos) << r.err;
  }
}

// A stop while the application state is created (the first configuration
// fetch) ends the process like a stop anywhere else: status 0, no help, no
// error line.
TEST_F(RunTest, StopDuringTheFirstConfigurationFetchIsAnOrdinaryEnd) {
  Wiring w = RecordingWiring();
  // Stands in for a slow fetch: it blocks until the root context is cancelled, then returns an
  // error that wraps the context's own, as an interrupted request would.
  w.app_config = [](const Context& root, ClientCmd&) {
    std::fprintf(stderr, "fetching\n");
    if (root.WaitFor(15s).ok()) return Error::New("no signal arrived");
    return Error::Wrap("Get \"https://api.test.quorvel.example/monitor/api/config\"", root.Err());
  };
  std::vector<std::string> args{"monitor"};
  std::string defaults = defaults_;
  auto p = Subprocess::Fork([args, w, defaults] { return frame::Run(args, w, defaults); }, Options());
  ASSERT_TRUE(p.ok()) << p.error().message();
  Subprocess& child = **p;
  // The signal has to arrive while the hook is waiting, so the test holds it back until this
  // marker appears.
  ASSERT_TRUE(child.WaitForStderr("fetching\n", 10s)) << child.err();
  ASSERT_TRUE(child.Signal(SIGTERM).ok());
  SubprocessResult r = child.Wait(10s);
  EXPECT_TRUE(r.exited) << r.Describe();
  // The hook did return an error, which otherwise means a non-zero status with usage and an error
  // line; one caused by the stop must not be treated so.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // neither the help nor the command ran
  EXPECT_EQ(r.err, "fetching\n");
}

// Standard error is a pipe whose reader has gone (a stopped `| logger`):
// log records are lost, the process is not.
TEST_F(RunTest, LoggingIntoABrokenPipeDoesNotKillTheProcess) {
  Wiring w = RecordingWiring();
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Reaching
  // the printf after three records shows that the process survives each of them.
  w.commands["check"] = [](const Context&, ClientCmd&) {
    for (int i = 0; i < 3; ++i) log::Setup().Warn("nobody reads this", {{"i", i}});
    std::printf("still running\n");
    return Error();
  };
  std::vector<std::string> args{"check", "198.51.100.10"};
  std::string defaults = defaults_;
  SubprocessResult r;
  auto p = Subprocess::Fork(
      [args, w, defaults] {
        int fds[2];
        // A status of its own, so that a failed set-up is not mistaken for a result of the frame.
        if (pipe(fds) != 0) return 99;
        // With the read end closed, each write to standard error finds no reader. This has to be
        // in place before Run, so that the frame works with the broken pipe from its start.
        close(fds[0]);
        dup2(fds[1], 2);
        // Descriptor 2 now holds the write end, so the spare copy is not needed.
        close(fds[1]);
        return frame::Run(args, w, defaults);
      },
      Options());
  ASSERT_TRUE(p.ok()) << p.error().message();
  r = (*p)->Wait(10s);
  // Tells a normal exit from death by a signal, which is what SIGPIPE would cause.
  EXPECT_TRUE(r.exited) << r.Describe();
  // The child's standard error was replaced, so the description is all there is to show on
  // failure.
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "still running\n");
}

}  // namespace
}  // namespace quorvel::frame
