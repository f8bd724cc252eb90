// What a test of the agent against the fake central service sets up around
// it: a temporary directory, a state directory holding a stored API key, the
// environment that points the agent (a child, or this process through
// ScopedEnv) at the fake service and at nothing else on the machine, the
// fixture base AgentTest that puts these together for the end-to-end tests
// of the agent binary, and the log-line searches the tests share.
//
// Header-only; link quorvel_test_fake_service. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent_child.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/testnet.h"

namespace quorvel::testing {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Whether the fake service's npm modules are installed (npm ci in fakeservice).
inline bool FakeServiceModulesInstalled() {
  return std::filesystem::exists(SourceDir() + "/fakeservice/node_modules/@connectrpc/connect-node");
}

// Writes `state_root`/test/state.json (0600) holding `key` and, when given,
// `data` as the monitor data a previous run stored; the directories are
// created 0700 as the agent expects them. An existing file is replaced, not
// written through.
inline void WriteStoredKey(const std::string& state_root, const std::string& key,
                           const nlohmann::json& data = nullptr) {
  namespace fs = std::filesystem;
  const std::string env_dir = state_root + "/test";
  fs::create_directories(env_dir);
  chmod(state_root.c_str(), 0700);
  chmod(env_dir.c_str(), 0700);
  nlohmann::json state = {{"API", {{"APIKey", key}}}};
  if (!data.is_null()) state["Data"] = data;
  const std::string file = env_dir + "/state.json";
  std::error_code ignored;
  fs::remove(file, ignored);
  std::ofstream(file) << state.dump(2);
  chmod(file.c_str(), 0600);
}

// The environment of a child agent that talks to `fake` only: both APIs on
// loopback, the test PKI's root as the trusted bundle, and none of the
// variables of the machine that would move its state, change its mode or
// its log level.
inline EnvChanges AgentEnvFor(const FakeService& fake) {
  return {
      {"API_HOST", "https://localhost:" + std::to_string(fake.api_port())},
      {"DEVEL_API_SERVER", "https://localhost:" + std::to_string(fake.rpc_port())},
      {"SSL_CERT_FILE", TestPkiDir() + "/ca.pem"},
      {"SSL_CERT_DIR", std::nullopt},
      {"DEPLOYMENT_MODE", std::nullopt},
      {"MONITOR_STATE_DIR", std::nullopt},
      {"STATE_DIRECTORY", std::nullopt},
      {"RUNTIME_DIRECTORY", std::nullopt},
      {"MONITOR_DEBUG", std::nullopt},
  };
}

// `base` followed by `more`; a name in `more` overrides the same name in
// `base` (Subprocess applies changes in order).
inline EnvChanges WithEnv(EnvChanges base, EnvChanges more) {
  for (auto& e : more) base.push_back(std::move(e));
  return base;
}

// Applies environment changes to this process, for agent code that runs in
// the test's own process, and puts every variable back as it was when it is
// destroyed (later changes by the test to the same names included).
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  EnvChanges saved_;
};

// What AgentTest::SetUpAgent prepares.
struct AgentTestSetup {
  std::string name;                      // of the temporary directory, e.g. "e2e-monitor"
  std::string api_key;                   // the fake service's key
  std::string listen = "127.0.0.1,::1";  // the fake service's addresses
  bool store_key = true;                 // the state directory starts with only the key
};

// The fixture base of the end-to-end tests of the agent binary: the agent
// binary (QUORVEL_AGENT_BINARY), a temporary directory with the state
// directory below it, a fake service of its own, and the child agent a test
// starts. The derived fixture's SetUp checks what else it needs (the test
// network, root) and calls SetUpAgent; TearDown stops the agent before the
// service and removes the directory last.
class AgentTest : public ::testing::Test {
 protected:
  // Skips the test without the test PKI or the fake service's node modules;
  // fails it without the agent binary or when the service does not start.
  // The caller returns at once when IsSkipped() or HasFatalFailure().
  void SetUpAgent(const AgentTestSetup& setup) {
    QUORVEL_REQUIRE_TEST_PKI();
    binary_ = Env("QUORVEL_AGENT_BINARY");
    ASSERT_FALSE(binary_.empty()) << "QUORVEL_AGENT_BINARY not set";
    source_ = SourceDir();
    if (!FakeServiceModulesInstalled()) GTEST_SKIP() << "fakeservice dependencies missing: run npm ci in fakeservice";
    temp_.emplace(setup.name);
    ASSERT_TRUE(temp_->ok());
    dir_ = temp_->path();

    FakeServiceOptions options;
    options.listen = setup.listen;
    options.api_key = setup.api_key;
    auto fake = FakeService::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    if (setup.store_key) WriteStoredKey(StateDir(), setup.api_key);
  }
  void TearDown() override {
    if (agent_) ExpectNoSanitizerReport(agent_->err());
    agent_.reset();
    fake_.reset();
    temp_.reset();
  }

  std::string StateDir() const { return dir_ + "/state"; }
  std::string StateFile() const { return StateDir() + "/test/state.json"; }

  // `binary --env test --state-dir <state directory> args...` in the
  // environment of AgentEnvFor, with the machine's defaults file out of
  // sight (IsolateDefaults).
  SubprocessOptions AgentOptions(std::vector<std::string> args) const {
    SubprocessOptions o;
    o.argv = {binary_, "--env", "test", "--state-dir", StateDir()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_changes = AgentEnvFor(*fake_);
    o.child_setup = IsolateDefaults;
    return o;
  }
  // Starts the agent as agent_.
  void StartAgent(SubprocessOptions options) {
    if (agent_) ExpectNoSanitizerReport(agent_->err());
    auto p = Subprocess::Start(std::move(options));
    ASSERT_TRUE(p.ok()) << p.error().message();
    agent_ = std::move(*p);
  }
  // Waits (bounded) until `pred` holds, keeping a running agent's pipes
  // drained between the polls.
  bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return ::quorvel::testing::Eventually(pred, limit, [&] {
      if (agent_ && agent_->running()) {
        agent_->WaitForStderr("\x01never\x01", std::chrono::milliseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  std::string binary_, source_, dir_;
  std::optional<TempDir> temp_;  // holds dir_
  std::unique_ptr<FakeService> fake_;
  std::unique_ptr<Subprocess> agent_;
};

// The lines of `log` that contain every one of `parts`.
inline std::vector<std::string> LinesWith(const std::string& log, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string_view::npos;
    if (all) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// True when one line of `log` contains every one of `parts`.
inline bool HasLineWith(const std::string& log, std::initializer_list<std::string_view> parts) {
  return !LinesWith(log, parts).empty();
}

}  // namespace quorvel::testing
