// The traceroute runner: with scripted stand-ins for the program (exact
// argument list, output handling, exit status, cancellation) and with the
// real program through the test network's two router namespaces, with AS
// numbers and names from its DNS responder.
#include "netpath/traceroute.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "netpath/fake_lookup.h"
#include "netpath/netinfo.h"
#include "netpath/resolver_namespace.h"
#include "support/eventually.h"
#include "support/capture_handler.h"
#include "support/temp_dir.h"
#include "support/testnet.h"
#include "telemetry/scoped_env.h"

namespace quorvel::netpath {
namespace {

namespace tn = ::quorvel::testing;
namespace fs = std::filesystem;

std::shared_ptr<testing::FakeLookup> MakeLookup() {
  return std::make_shared<testing::FakeLookup>(
      std::map<std::string, uint32_t>{{"198.51.100.65", 64501}},
      std::map<std::string, std::vector<std::string>>{{"198.51.100.65", {"r1.example"}}});
}

// Child processes of this test process whose command is `comm`, with their
// state letter (Z for a zombie).
std::vector<std::pair<int, char>> Children(const std::string& comm) {
  std::vector<std::pair<int, char>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    int pid;
    while (in >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto open = line.find('(');
      auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
      if (line.substr(open + 1, close - open - 1) == comm) out.emplace_back(pid, line[close + 2]);
    }
  }
  return out;
}

// Polls (at most `limit`) until no child named `comm` is left, zombies
// included.
bool ChildrenGone(const std::string& comm, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  return tn::Eventually([&] { return Children(comm).empty(); }, limit);
}

// A temporary directory with an executable stand-in for traceroute.
class FakeProgram {
 public:
  explicit FakeProgram(const std::string& body) {
    path_ = dir_.Join("fake-traceroute");
    args_ = dir_.Join("args");
    std::ofstream out(path_);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_ << "'\n" << body;
    out.close();
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Args() const {
    std::ifstream in(args_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  ::quorvel::testing::TempDir dir_{"traceroute"};
  std::string path_, args_;
};

using LogCapture = quorvel::testing::ProcessLogCapture;

TEST(TracerouteTest, NewRejectsAnythingButAnAddress) {
  for (const char* bad : {"", "example.com", "198.51.100.200 -n", "-n", "198.51.100.200;reboot",
                          "$(reboot)", "198.51.100.256"}) {
    auto trace = Traceroute::New(bad);
    ASSERT_FALSE(trace.ok()) << bad;
    EXPECT_EQ(trace.error().message(), "invalid IP");
  }
  auto trace = Traceroute::New("2001:db8:3::200");
  ASSERT_TRUE(trace.ok());
  EXPECT_EQ((*trace)->ip().String(), "2001:db8:3::200");
}

TEST(TracerouteTest, MissingProgramFailsStartAndDeliversNothing) {
  auto trace = Traceroute::New("198.51.100.200", {.program = "/nonexistent/traceroute", .lookup = MakeLookup()});
  ASSERT_TRUE(trace.ok());
  Error err = (*trace)->Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "starting /nonexistent/traceroute: no such file or directory");
  EXPECT_TRUE((*trace)->ReadAll().empty());
}

// A system that refuses another thread (a thread or memory limit) fails the
// trace as an error; the daemon must not abort. Run in a child that becomes
// an otherwise unused user, because the process limit binds only
// unprivileged users, and counts that user's processes and threads.
TEST(TracerouteTest, NoThreadToSpareFailsTheTraceInsteadOfEndingTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no threads in the child of a multi-threaded process";
#endif
  FakeProgram program("exec sleep 30\n");
  fs::permissions(fs::path(program.path()).parent_path(), fs::perms(0755));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exits with the number of the step that failed; an exception (the fault
    // this guards against) must not let the child go on running tests.
    auto steps = [&]() -> int {
      constexpr uid_t kUnusedId = 64917;
      if (setgid(kUnusedId) != 0 || setuid(kUnusedId) != 0) return 2;
      // Room for this process only: the parser's task cannot start.
      rlimit limit{1, 8};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
      auto none = Traceroute::New("198.51.100.200", {.program = program.path(), .lookup = MakeLookup()});
      if (none.ok()) return 10;
      if (none.error().message() != "starting the traceroute parser: resource temporarily unavailable") return 11;
      // Room for the parser's task and the program, not for the runner. The
      // run time limit is on a fake clock: the real clock's timer thread
      // would take a place too.
      limit.rlim_cur = 3;
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
      FakeClock clock;
      auto trace = Traceroute::New("198.51.100.200",
                                   {.program = program.path(), .lookup = MakeLookup(), .clock = &clock});
      if (!trace.ok()) return 12;
      Error err = (*trace)->Start(Context::Background());
      if (!err) return 13;
      if (err.message() != "starting the traceroute runner: resource temporarily unavailable") return 14;
      if (!(*trace)->ReadAll().empty()) return 15;
      // The program was ended and reaped at once, not left to run unread.
      if (!Children("sleep").empty() || !Children("fake-traceroute").empty()) return 16;
      return 0;
    };
    try {
      _exit(steps());
    } catch (...) {
      _exit(20);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (20: an exception escaped)";
}

TEST(TracerouteTest, RunsTheProgramWithFixedArgumentsAndParsesItsOutput) {
  FakeProgram program(
      "printf 'traceroute to 198.51.100.200 (198.51.100.200), 30 hops max, 60 byte packets\\n'\n"
      "printf ' 1  198.51.100.65  0.051 ms  0.013 ms\\n'\n"
      "printf ' 2  * *\\n'\n"
      "printf 'send: No route to host\\n'\n"
      "printf ' 3  198.51.100.200  0.027 ms !H  0.014 ms !H\\n'\n"
      "printf ' 4  198.51.100.201  1.0 ms'\n"  // no line break: incomplete, dropped
      "exit 3\n");
  LogCapture logs;
  std::vector<std::string> got;
  {
    auto trace = Traceroute::New("198.51.100.200", {.program = program.path(), .lookup = MakeLookup()});
    ASSERT_TRUE(trace.ok());
    ASSERT_FALSE((*trace)->Start(Context::Background()));
    for (const auto& line : (*trace)->ReadAll()) got.push_back(line.String());
  }
  EXPECT_EQ(program.Args(), (std::vector<std::string>{"-q", "2", "-w", "3", "-n", "198.51.100.200"}));

  // The runner's error record shares the queue with the parser's records
  // and may overtake the last of them; everything else keeps its order.
  const std::string exit_record = " 0traceroute error: exit status 3";
  ASSERT_EQ(std::count(got.begin(), got.end(), exit_record), 1) << ::testing::PrintToString(got);
  got.erase(std::find(got.begin(), got.end(), exit_record));
  EXPECT_EQ(got, (std::vector<std::string>{
                     " 1 r1.example (198.51.100.65) AS64501  0.051  0.013",
                     " 2  *  *",
                     " 0parsing \"send:\": invalid syntax",
                     " 3 (198.51.100.200)  0.027 !H  0.014 !H",
                 }));
  EXPECT_NE(logs.All().find("Error finishing command: exit status 3"), std::string::npos) << logs.All();
  EXPECT_TRUE(ChildrenGone("fake-traceroute"));
}

// The agent's environment carries credentials (exporter headers, for one):
// the program sees PATH and the C locale and nothing else.
TEST(TracerouteTest, ProgramGetsOnlyPathAndTheCLocale) {
  FakeProgram program("tr '\\000' '\\n' < /proc/$$/environ > \"$(dirname \"$0\")/environ\"\n");
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  telemetry::testing::ScopedEnv env;
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer secret-token");
  env.Set("LANG", "de_DE.UTF-8");
  {
    auto trace = Traceroute::New("198.51.100.200", {.program = program.path(), .lookup = MakeLookup()});
    ASSERT_TRUE(trace.ok());
    ASSERT_FALSE((*trace)->Start(Context::Background()));
    (void)(*trace)->ReadAll();
  }
  std::ifstream in(fs::path(program.path()).parent_path() / "environ");
  std::vector<std::string> environment;
  for (std::string line; std::getline(in, line);) environment.push_back(line);
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment, (std::vector<std::string>{"LC_ALL=C", std::string("PATH=") + path}));
}

TEST(TracerouteTest, CancellingKillsTheProgramAndEndsReadAtOnce) {
  // Prints one hop, then hangs as sleep itself (exec), like a trace
  // waiting for probes that never come back.
  FakeProgram program("printf ' 1  198.51.100.65  0.051 ms  0.013 ms\\n'\nexec sleep 30\n");
  LogCapture logs;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto trace = Traceroute::New("198.51.100.200", {.program = program.path(), .lookup = MakeLookup()});
    ASSERT_TRUE(trace.ok());
    ASSERT_FALSE((*trace)->Start(ctx));
    auto first = (*trace)->Read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Hop, 1);
    // The shell has printed the line, but may not have exec'd sleep yet.
    ASSERT_TRUE(tn::Eventually([] { return Children("sleep").size() == 1u; }));

    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    // Blocks until the cancellation, then returns none although the program
    // would run for another 30 s.
    auto next = (*trace)->Read();
    canceller.join();
    EXPECT_FALSE(next.has_value());
    // Killed and reaped by the runner while the trace still exists.
    EXPECT_TRUE(ChildrenGone("sleep"));
  }
  EXPECT_EQ(logs.All().find("Error finishing command"), std::string::npos) << logs.All();
}

TEST(TracerouteTest, DestroyingAnUnreadTraceKillsTheProgram) {
  FakeProgram program("exec sleep 30\n");
  {
    auto trace = Traceroute::New("198.51.100.200", {.program = program.path(), .lookup = MakeLookup()});
    ASSERT_TRUE(trace.ok());
    ASSERT_FALSE((*trace)->Start(Context::Background()));
    ASSERT_TRUE(tn::Eventually([] { return Children("sleep").size() == 1u; }));
  }
  EXPECT_TRUE(Children("sleep").empty());
}

TEST(TracerouteTest, RunTimeLimitKillsAHangingProgram) {
  FakeProgram program("exec sleep 30\n");
  FakeClock clock;
  auto trace = Traceroute::New("198.51.100.200", {.program = program.path(), .lookup = MakeLookup(), .clock = &clock});
  ASSERT_TRUE(trace.ok());
  ASSERT_FALSE((*trace)->Start(Context::Background()));
  ASSERT_TRUE(tn::Eventually([] { return Children("sleep").size() == 1u; }));
  // The default limit of three minutes, on the trace's clock.
  clock.Advance(std::chrono::minutes(3));
  EXPECT_TRUE((*trace)->ReadAll().empty());
  EXPECT_TRUE(ChildrenGone("sleep"));
}

TEST(TracerouteTest, CancellingARealTraceKillsTraceroute) {
  QUORVEL_REQUIRE_TESTNET();
  // Routed through both routers, but nobody beyond them answers: every
  // later probe is lost and the program would run for about 12 s. (An
  // unheld address on a link fails fast once its neighbour entry has
  // failed, so it is no good here.)
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto trace = Traceroute::New("2001:db8:3::201", {.lookup = MakeLookup()});
  ASSERT_TRUE(trace.ok());
  ASSERT_FALSE((*trace)->Start(ctx));
  ASSERT_TRUE(tn::Eventually([] { return Children("traceroute").size() == 1u; }));
  cancel();
  EXPECT_FALSE((*trace)->Read().has_value());
  EXPECT_TRUE(ChildrenGone("traceroute"));
}

struct PathWant {
  std::string ip;
  std::string name;
  uint32_t asn;
};

void ExpectPath(const std::string& target, const std::vector<PathWant>& want) {
  auto trace = Traceroute::New(target, {.lookup = std::make_shared<DnsNameLookup>(
                                            DnsSettings{.asn_zone = tn::kAsnZone})});
  ASSERT_TRUE(trace.ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  ASSERT_FALSE((*trace)->Start(ctx));
  auto lines = (*trace)->ReadAll();
  cancel();
  std::string all;
  for (const auto& l : lines) all += l.String() + "\n";
  ASSERT_EQ(lines.size(), want.size()) << all;
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(lines[i].String());
    EXPECT_FALSE(lines[i].Err);
    EXPECT_EQ(lines[i].Hop, static_cast<int>(i + 1));
    EXPECT_EQ(lines[i].IP, want[i].ip);
    EXPECT_EQ(lines[i].Name, want[i].name);
    EXPECT_EQ(lines[i].ASN, want[i].asn);
    ASSERT_EQ(lines[i].Latency.size(), 2u);
    for (const auto& probe : lines[i].Latency) {
      EXPECT_EQ(probe.Error, "");
      EXPECT_GT(probe.Ms, 0);
    }
  }
}

TEST(TracerouteNetworkTest, TracesIPv4ThroughTwoRouters) {
  QUORVEL_WITH_TEST_RESOLVER();
  ExpectPath(tn::kTraceTargetV4, {{tn::kTraceHop1V4, tn::kTraceHop1Name, tn::kAsnHop1},
                                  {tn::kTraceHop2V4, tn::kTraceHop2Name, tn::kAsnHop2},
                                  {tn::kTraceTargetV4, tn::kTraceTargetName, tn::kAsnDefault}});
}

TEST(TracerouteNetworkTest, TracesIPv6ThroughTwoRouters) {
  QUORVEL_WITH_TEST_RESOLVER();
  ExpectPath(tn::kTraceTargetV6, {{tn::kTraceHop1V6, tn::kTraceHop1Name, tn::kAsnHop1},
                                  {tn::kTraceHop2V6, tn::kTraceHop2Name, tn::kAsnHop2},
                                  {tn::kTraceTargetV6, tn::kTraceTargetName, tn::kAsnDefault}});
}

}  // namespace
}  // namespace quorvel::netpath
