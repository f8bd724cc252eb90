// The fault matrix: `quorvel-agent monitor` as a real process against the
// fake central service while the service misbehaves on the wire, one case
// after another, in one running agent per group. Every case is scripted for
// the next call of one endpoint (or the whole service), and the case ends
// when the agent has logged the failure and then submitted a new batch
// accepted by the service: the agent never crashes, recovers without a
// restart, and across the whole group no batch leaves the agent more often
// than once plus the logged retry of its pool flusher, and none that it got
// disappears without an error in its log.
//
// Each test prints its rows (case | expected | observed) to standard error;
// tests/e2e/fault-matrix.sh runs them all and prints the whole table.
//
// This header holds the fixture and the table helpers shared by the groups
// in fault_matrix_*test.cpp. One fixture per test, used from the test's
// thread only.
//
// Needs the test network (the local clock check and the batch's server are
// chronyd in a namespace), the test PKI and the fake service's modules.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_child.h"
#include "support/agent_workspace.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/subprocess.h"
#include "support/testnet.h"

namespace quorvel::e2e {

using ::quorvel::testing::IsolateDefaults;

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::quorvel::testing::Subprocess;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr char kApiKey[] = "fa0123456789abcdef0123456789abcd";

// The lines of `log` that contain every one of `parts`.
inline std::vector<std::string> Lines(const std::string& log, std::initializer_list<std::string_view> parts) {
  return ::quorvel::testing::LinesWith(log, parts);
}

// The err="..." value of a logfmt line (or the whole line without one).
inline std::string ErrOf(const std::string& line) {
  const size_t at = line.find(" err=\"");
  if (at == std::string::npos) return line;
  std::string out;
  for (size_t i = at + 6; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[++i];
      continue;
    }
    if (line[i] == '"') break;
    out += line[i];
  }
  return out;
}

// `err` without the request's method and URL, for a readable table.
inline std::string Short(std::string err) {
  const size_t at = err.find("Post \"");
  if (at != std::string::npos) {
    const size_t end = err.find("\": ", at + 6);
    if (end != std::string::npos) err.erase(at, end + 3 - at);
  }
  return err.substr(0, 110);
}

struct Row {
  std::string name, expected, observed;
  bool pass = false;
};

// `text` with control characters as \xNN, so that an error quoting raw
// bytes (a binary reference ID) cannot break the table.
inline std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

inline void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  size_t w0 = 4, w1 = 8;
  for (auto& r : rows) {
    w0 = std::max(w0, r.name.size());
    w1 = std::max(w1, r.expected.size());
  }
  std::string out = "\n== fault matrix: " + title + "\n";
  auto pad = [](std::string s, size_t w) { return s.size() < w ? s + std::string(w - s.size(), ' ') : s; };
  out += pad("case", w0) + " | " + pad("expected", w1) + " | observed\n";
  out += std::string(w0, '-') + "-+-" + std::string(w1, '-') + "-+-" + std::string(40, '-') + "\n";
  for (auto& r : rows) {
    out += pad(r.name, w0) + " | " + pad(r.expected, w1) + " | " + (r.pass ? "ok: " : "FAILED: ") + Printable(r.observed) + "\n";
  }
  std::fputs(out.c_str(), stderr);
}

class FaultMatrix : public ::quorvel::testing::AgentTest {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TESTNET();
    SetUpAgent({.name = "e2e-faults", .api_key = kApiKey});
  }

  void TearDown() override {
    if (!rows_.empty()) PrintTable(::testing::UnitTest::GetInstance()->current_test_info()->name(), rows_);
    AgentTest::TearDown();
  }

  void WriteState(const std::string& text) {
    fs::remove(StateFile());
    std::ofstream(StateFile()) << text;
    chmod(StateFile().c_str(), 0600);
  }

  void Monitor(const json& patch) { ASSERT_TRUE(fake_->Monitor(patch)); }
  void Script(const json& script) { ASSERT_TRUE(fake_->Script(script)) << script.dump(); }
  std::vector<json> Calls(const std::string& method) { return fake_->Calls(method); }

  using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
  void StartAgent(std::vector<std::string> args, std::function<int()> child_setup = IsolateDefaults,
                  EnvChanges extra_env = {}) {
    args.insert(args.begin(), "--debug");
    SubprocessOptions o = AgentOptions(std::move(args));
    o.env_changes.push_back({"OTEL_TRACES_EXPORTER", "none"});
    o.env_changes.push_back({"OTEL_LOGS_EXPORTER", "none"});
    for (auto& e : extra_env) o.env_changes.push_back(std::move(e));
    o.child_setup = std::move(child_setup);
    AgentTest::StartAgent(std::move(o));
  }

  // SIGTERM, then the time until the agent has exited.
  std::pair<SubprocessResult, std::chrono::milliseconds> Terminate() {
    auto start = Clock::now();
    EXPECT_FALSE(agent_->Signal(SIGTERM));
    SubprocessResult r = agent_->Wait(30s);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }

  // A const json's operator[] must not be used for a member that may be
  // missing (raw answers have no "response"): find() only.
  static bool Accepted(const json& c) {
    const auto status = c.find("status"), response = c.find("response");
    return status != c.end() && *status == 200 && response != c.end() && response->is_object() &&
           response->value("ok", false);
  }
  int LastSeq() {
    int seq = 0;
    for (auto& c : Calls("")) seq = std::max(seq, c.value("seq", 0));
    return seq;
  }
  bool AcceptedSince(int seq) {
    for (auto& c : Calls("SubmitResults"))
      if (c.value("seq", 0) > seq && Accepted(c)) return true;
    return false;
  }

  // A running agent measuring one server in a loop; GetServers answers a
  // little late so the loop does not spin.
  void StartLoopingAgent() {
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
    Script({{"GetServers", {{"default", {{"delayMs", 200}}}}}});
    StartAgent({"monitor", "--no-ipv6"});
    ASSERT_TRUE(Eventually([&] { return AcceptedSince(0); }, 90s)) << agent_->err();
  }

  struct Case {
    std::string name;
    std::string endpoint;  // GetServers, SubmitResults, GetConfig
    json action;
    std::string expected;  // text the logged error must contain
    std::chrono::seconds limit = 30s;
  };

  // Runs one scripted case against the looping agent and adds its row.
  void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    Row row{c.name, "error has \"" + c.expected + "\", then a batch accepted", "", false};
    const size_t log_mark = agent_->err().size();
    const int seq_mark = LastSeq();
    // One action, or several in a row (a fault and the retry's fault).
    json queue = c.action.is_array() ? c.action : json::array({c.action});
    for (auto& action : queue) action["case"] = c.name;
    Script({{c.endpoint, {{"queue", queue}}}});
    const auto start = Clock::now();

    int fault_seq = 0;
    auto fault_done = [&] {
      for (auto& call : Calls(c.endpoint)) {
        if (call.value("seq", 0) <= seq_mark || !call["action"].is_object()) continue;
        if (call["action"].value("case", "") != c.name) continue;
        fault_seq = call.value("seq", 0);
        return !call["status"].is_null() && call.value("closed", false);
      }
      return false;
    };
    const bool faulted = Eventually(fault_done, c.limit);
    const bool recovered = faulted && Eventually([&] { return AcceptedSince(fault_seq); }, c.limit);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string log = agent_->err().substr(log_mark);
    auto errors = Lines(log, {"level=ERROR", "msg=\"batch processing\""});
    auto retries = Lines(log, {"retrying request after pool flush"});
    std::string err = errors.empty() ? "(no error logged)" : ErrOf(errors.front());
    char buf[64];
    std::snprintf(buf, sizeof buf, "; %s in %.1f s", recovered ? "recovered" : "NOT recovered", took);
    row.observed = Short(err) + (retries.empty() ? "" : "; " + std::to_string(retries.size()) + " logged retry") + buf;
    if (!agent_->running()) row.observed += "; AGENT EXITED";
    row.pass = faulted && recovered && agent_->running() && !errors.empty() &&
               err.find(c.expected) != std::string::npos;
    rows_.push_back(row);
    EXPECT_TRUE(faulted) << "the scripted call never came";
    EXPECT_TRUE(recovered) << agent_->err().substr(log_mark);
    EXPECT_TRUE(agent_->running());
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }

  // The whole run: every batch left the agent at most twice, every second
  // departure was the pool flusher's logged retry, and every batch the agent
  // received was accepted or logged as failed (one may be in flight at the
  // stop).
  void ExpectNothingDuplicatedOrLost(const std::string& log) {
    std::map<std::string, int> departures;
    std::set<std::string> accepted;
    for (auto& c : Calls("SubmitResults")) {
      if (!c["request"].is_object()) continue;
      const std::string id = c["request"].value("batchId", "");
      ++departures[id];
      if (Accepted(c)) {
        EXPECT_TRUE(accepted.insert(id).second) << "batch accepted twice: " << id;
      }
    }
    int resends = 0;
    for (auto& [id, n] : departures) {
      EXPECT_LE(n, 2) << "batch " << id << " left the agent " << n << " times";
      resends += n - 1;
    }
    int logged = 0;
    for (auto& line : Lines(log, {"retrying request after pool flush", "/SubmitResults"})) logged += !line.empty();
    EXPECT_EQ(logged, resends) << "resends of SubmitResults not matched by log lines";

    int received = 0;
    for (auto& c : Calls("GetServers")) received += c["status"] == 200 && c.contains("batchId");
    const int failed = static_cast<int>(Lines(log, {"level=ERROR", "msg=\"batch processing\"", "SubmitResults"}).size());
    EXPECT_LE(received - static_cast<int>(accepted.size()), failed + 1)
        << "received " << received << " batches, " << accepted.size() << " accepted, " << failed << " failures logged";
    Row row{"whole run", "no batch twice beyond a logged retry, none lost silently", "", false};
    row.observed = std::to_string(received) + " batches received, " + std::to_string(accepted.size()) +
                   " accepted, " + std::to_string(failed) + " submit failures logged, " + std::to_string(resends) +
                   " resends / " + std::to_string(logged) + " logged";
    row.pass = !::testing::Test::HasFailure();
    rows_.push_back(row);
  }

  void StopAndCheck() {
    auto [r, took] = Terminate();
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_LT(took, 5s);
    ExpectNothingDuplicatedOrLost(r.err);
  }

  std::vector<Row> rows_;
};

// 5 MiB of filler: more than the monitor API's 4 MiB cap on answers.
inline const json kOverCap = {{"httpStatus", 200}, {"contentType", "application/proto"}, {"bodyBytes", 5 << 20}};
// Not a protobuf message: field 0 is invalid.
inline const json kGarbage = {{"httpStatus", 200}, {"contentType", "application/proto"}, {"bodyBase64", "AAECAwQFBgcICQ=="}};

inline std::vector<std::pair<std::string, json>> CommonFaults() {
  return {
      {"HTTP 500", {{"httpStatus", 500}, {"body", "boom"}}},
      {"HTTP 503", {{"httpStatus", 503}, {"body", ""}}},
      {"Connect unavailable", {{"connectError", "unavailable"}, {"message", "down for maintenance"}}},
      {"Connect permission_denied", {{"connectError", "permission_denied"}, {"message", "monitor not allowed"}}},
      {"Connect unauthenticated", {{"connectError", "unauthenticated"}, {"message", "key revoked"}}},
      {"garbage body", kGarbage},
      {"truncated body (processed)", {{"truncate", 3}}},
      {"body over the cap", kOverCap},
  };
}

inline std::map<std::string, std::string> ExpectedErrors(const std::string& method) {
  return {
      {"HTTP 500", method},
      {"HTTP 503", "unavailable"},
      {"Connect unavailable", "down for maintenance"},
      {"Connect permission_denied", "monitor not allowed"},
      {"Connect unauthenticated", "key revoked"},
      {"garbage body", method},
      {"truncated body (processed)", method},
      {"body over the cap", method},
      {"reset after processing", method},
      {"hang", method},
  };
}

}  // namespace quorvel::e2e
