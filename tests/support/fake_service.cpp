/*
 * Launches a Node process, reads its ports from the first line it prints, and then drives it over
 * a loopback HTTP port. Start() checks its inputs, spawns the process and returns an object only
 * once all three ports are known. Monitor(), Script(), Calls() and Reset() all go through
 * Control(), which opens one connection per request by way of Exchange() and treats anything but a
 * 200 with valid JSON as a failure. Failure reasons collect in last_error_, which a later success
 * doesn't clear, so it's meaningful only right after a failed call.
 */
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/testnet.h"

namespace quorvel::testing {

namespace {

using json = nlohmann::json;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 exchange with 127.0.0.1:`port` (Connection: close), reads
// and writes bounded by 10 s each. Empty optional with the reason in
// `error` when no complete answer came.
std::optional<HttpAnswer> Exchange(int port, const std::string& method, const std::string& path,
                                   const std::string& payload, std::string* error) {
  // SOCK_CLOEXEC keeps the descriptor out of programs that the test execs meanwhile; an inherited
  // copy would hold the connection open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect(), because on Linux the send timeout bounds connecting too.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = "connect to control port " + std::to_string(port) + ": " + std::strerror(errno);
    // Close only after the message is built, since close() may change errno.
    close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                    "\r\n\r\n" + payload;
  // write() may take only part of the request, so the loop resumes at `off` until everything is
  // sent.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("write: ") + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  // The service closes the connection after the answer; read to the end.
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t split = answer.find("\r\n\r\n");
  int status = 0;
  // %*d reads the minor version without counting it, so a result of 1 means that the status was
  // parsed: "HTTP/1.1 200 OK" gives 200.
  if (split == std::string::npos || std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) != 1) {
    *error = "no HTTP answer from the control plane (" + std::to_string(answer.size()) + " bytes)";
    return std::nullopt;
  }
  // Skips the four bytes of the blank line: for "HTTP/1.1 200 OK\r\n\r\n{}" split is 15 and the
  // body starts at 19.
  return HttpAnswer{status, answer.substr(split + 4)};
}

}  // namespace

std::string SourceDir() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("QUORVEL_SOURCE_DIR"); p != nullptr && *p != '\0') return p;
  return QUORVEL_TEST_SOURCE_DIR;
}

Result<std::unique_ptr<FakeService>> FakeService::Start(FakeServiceOptions options) {
  namespace fs = std::filesystem;
  if (options.pki.empty()) options.pki = TestPkiDir();
  if (options.pki.empty()) return Error::New("no test PKI: QUORVEL_TEST_PKI is not set");
  const std::string source = SourceDir();
  const std::string script = source + "/fakeservice/server.js";
  // Checking the files first gives a precise error at once, instead of a wait for a readiness line
  // that can't come.
  if (!fs::exists(script)) return Error::New("no " + script);
  if (!fs::exists(source + "/fakeservice/node_modules/@connectrpc/connect-node")) {
    return Error::New("fakeservice dependencies missing: run npm ci in fakeservice");
  }

  SubprocessOptions o;
  o.argv = {"node", script, "--pki", options.pki};
  if (!options.listen.empty()) o.argv.insert(o.argv.end(), {"--listen", options.listen});
  if (!options.api_key.empty()) o.argv.insert(o.argv.end(), {"--api-key", options.api_key});
  if (options.demo) o.argv.push_back("--demo");
  if (options.quiet) o.argv.push_back("--quiet");
  // Added last, so extra arguments follow the ones built from the options.
  o.argv.insert(o.argv.end(), options.extra_args.begin(), options.extra_args.end());
  auto process = Subprocess::Start(std::move(o));
  if (!process.ok()) return Error::New("starting the fake service: " + process.error().message());

  // Created only once the process exists, because the destructor uses process_ unconditionally.
  // From here on, every early return destroys `service` and so stops the process.
  std::unique_ptr<FakeService> service(new FakeService());
  service->process_ = std::move(*process);
  Subprocess& p = *service->process_;
  if (!p.WaitForStdout("\n", options.ready_limit)) {
    return Error::New("the fake service did not report readiness (stdout \"" + p.out() + "\", stderr: " + p.err() +
                      ")");
  }
  // Only the first line is parsed, as more output may already have arrived. Malformed JSON yields
  // a discarded value instead of an exception.
  const json ready = json::parse(p.out().substr(0, p.out().find('\n')), nullptr, /*allow_exceptions=*/false);
  auto port = [&](const char* key) {
    // A missing or non-integer port becomes 0, which the check below refuses. contains() must come
    // first, since operator[] on a const object requires the key to exist.
    return ready.is_object() && ready.contains(key) && ready[key].is_number_integer() ? ready[key].get<int>() : 0;
  };
  service->rpc_port_ = port("rpc");
  service->api_port_ = port("api");
  service->control_port_ = port("control");
  if (service->rpc_port_ <= 0 || service->api_port_ <= 0 || service->control_port_ <= 0) {
    return Error::New("unexpected readiness line from the fake service: " + p.out());
  }
  return service;
}

FakeService::~FakeService() { Stop(); }

SubprocessResult FakeService::Stop(std::chrono::milliseconds limit) {
  // Wait() sends SIGKILL once the limit has passed, and reaps.
  if (process_->running()) (void)process_->Signal(SIGTERM);  // Wait() kills it after the limit anyway
  return process_->Wait(limit);
}

std::string FakeService::RpcURL(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(rpc_port_);
}

std::string FakeService::ApiURL(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(api_port_);
}

std::optional<json> FakeService::Control(const std::string& method, const std::string& path, const json& body) {
  // A null body is sent as no bytes at all; dump() would turn it into the text "null".
  auto answer = Exchange(control_port_, method, path, body.is_null() ? "" : body.dump(), &last_error_);
  if (!answer) return std::nullopt;
  json parsed = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (answer->status != 200 || parsed.is_discarded()) {
    last_error_ = method + " " + path + ": status " + std::to_string(answer->status) + ": " + answer->body;
    return std::nullopt;
  }
  return parsed;
}

std::vector<json> FakeService::Calls(const std::string& method) {
  auto r = Control("GET", method.empty() ? "/control/calls" : "/control/calls?method=" + method);
  std::vector<json> out;
  // contains() is false for anything but an object, so an unexpected answer gives an empty list.
  if (r && r->contains("calls") && (*r)["calls"].is_array()) {
    for (auto& c : (*r)["calls"]) out.push_back(c);
  }
  return out;
}

std::optional<json> FakeService::Monitor(const json& patch) { return Control("POST", "/control/monitor", patch); }

std::optional<json> FakeService::Script(const json& script) { return Control("POST", "/control/script", script); }

bool FakeService::Reset() {
  auto r = Control("POST", "/control/reset");
  // is_object() guards value(), which throws on other JSON types.
  return r && r->is_object() && r->value("ok", false);
}

}  // namespace quorvel::testing
