/*
 * Runs a Node server as a child process for tests and talks to it over plain HTTP. Start spawns
 * it, reads one JSON line from its standard output to learn three ports, and builds the HTTP
 * client, so Get, Post and Calls need a successful Start first. They share Exchange, which turns a
 * failure into null JSON and a stored reason. Stop ends and reaps the child, and the destructor
 * calls it too.
 */
#include "fake_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

std::string TestPKI() {
  const char* p = std::getenv("QUORVEL_TEST_PKI");
  return p ? p : "";
}

std::string SourceDir() {
  // An empty variable counts as unset and falls back to the compiled-in path.
  if (const char* p = std::getenv("QUORVEL_SOURCE_DIR"); p && *p) return p;
  return QUORVEL_TEST_SOURCE_DIR;
}

FakeService::~FakeService() { Stop(); }

std::string FakeService::Start(const std::string& pki, const std::string& listen) {
  std::string script = SourceDir() + "/fakeservice/server.js";
  if (access(script.c_str(), R_OK) != 0) return "no " + script;
  if (access((SourceDir() + "/fakeservice/node_modules").c_str(), R_OK) != 0) {
    return "fakeservice/node_modules missing (run: cd fakeservice && npm ci)";
  }
  int out[2];
  // Close-on-exec keeps both original pipe ends out of the child, which gets the write end only as
  // descriptor 1.
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {"node", script, "--pki", pki, "--listen", listen, "--quiet"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy closed, a child that dies early gives end of file in the loop below
  // instead of a 20 s wait.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    return "could not start node";
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    // Waking every 200 ms lets the loop recheck its deadline while the child is silent.
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  nlohmann::json ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (ready.is_discarded() || !ready.contains("rpc")) {
    Stop();
    return "fake service did not report readiness (got \"" + line + "\")";
  }
  rpc_port_ = ready["rpc"].get<int>();
  api_port_ = ready["api"].get<int>();
  control_port_ = ready["control"].get<int>();
  api::HttpClientSettings s;
  s.request_timeout = std::chrono::seconds(10);
  auto client = api::NewHttpClient(s);
  if (!client.ok()) return client.error().message();
  control_ = *client;
  return "";
}

void FakeService::Stop() {
  // After a failed spawn or an earlier Stop pid_ is -1, which kill would take as every process it
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 50 checks 100 ms apart give the child about 5 s to exit before SIGKILL.
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string FakeService::RpcURL(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(rpc_port_);
}

namespace {
nlohmann::json Exchange(const api::HttpClient& client, int port, const std::string& method,
                        const std::string& path, const std::string& body, std::string* last_error) {
  api::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  auto resp = client.Do(Context::Background(), req);
  if (!resp.ok()) {
    *last_error = resp.error().message();
    return nullptr;
  }
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || resp->status != 200) {
    *last_error = "status " + std::to_string(resp->status) + ": " + resp->body;
    return nullptr;
  }
  return j;
}
}  // namespace

nlohmann::json FakeService::Get(const std::string& path) {
  return Exchange(control_, control_port_, "GET", path, "", &last_error_);
}

nlohmann::json FakeService::Post(const std::string& path, const nlohmann::json& body) {
  return Exchange(control_, control_port_, "POST", path, body.dump(), &last_error_);
}

nlohmann::json FakeService::Calls(const std::string& method) {
  nlohmann::json j = Get(method.empty() ? "/control/calls" : "/control/calls?method=" + method);
  // A failed request also yields an empty array; last_error() then holds the reason.
  if (j.is_null() || !j.contains("calls")) return nlohmann::json::array();
  return j["calls"];
}

}  // namespace quorvel::testing
