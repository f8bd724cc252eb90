/*
 * Starts a throwaway mosquitto process per Broker and drives mosquitto_sub and mosquitto_pub
 * against it as command-line clients. Start() makes a temporary directory and picks a port, then
 * Launch() writes the password file and configuration there from the object's fields and polls
 * until the broker answers. Restart() goes through Stop() and Launch() again with the same
 * directory and port, so log text accumulates over runs and the log helpers search all of it.
 * Subscriber and Publish() take their connection arguments from ClientArgs(), which reads the port
 * and password as they are at that moment.
 */
#include "mqtt/broker.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/testnet.h"

namespace quorvel::mqtt::testing {

using ::quorvel::testing::RunSubprocess;
using ::quorvel::testing::Subprocess;
using ::quorvel::testing::SubprocessOptions;
using namespace std::chrono_literals;

namespace {

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname(). The socket is closed before returning, so nothing reserves the port until
// mosquitto binds it. Returns 0 on failure, which Start() turns into an error.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A successful connect shows that some process accepts on the port, not which one, so Launch()
// also looks at the broker's own log.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

Result<std::unique_ptr<Broker>> Broker::Start(const std::string& user, const std::string& password,
                                              BrokerOptions options) {
  // The constructor is private, which rules out std::make_unique. From here on each early return
  // destroys the object, and with it the process and directory it has so far.
  std::unique_ptr<Broker> b(new Broker());
  // mkdtemp() replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/quorvel-mqtt-broker.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::New("mkdtemp failed");
  b->dir_ = tmpl;
  b->user_ = user;
  b->password_ = password;
  b->options_ = std::move(options);
  // A port found free can be taken by another test's broker before ours
  // binds it: then ours exits, and another port is tried.
  Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    b->port_ = FreePort();
    if (b->port_ == 0) return Error::New("no free port");
    err = b->Launch();
    // Only a port collision is worth another attempt; success or a different error ends the loop.
    if (!err || err.message().find("Address already in use") == std::string::npos) break;
  }
  if (err) return err;
  return b;
}

Broker::~Broker() {
  // The broker logs into dir_, so it has to end before the directory is removed. dir_ is still
  // empty if mkdtemp() failed.
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

Error Broker::Launch() {
  const std::string pki = ::quorvel::testing::TestPkiDir();
  const std::string passwd = dir_ + "/passwd";
  // Each launch builds the file anew with one entry, so after a password change the old password
  // no longer works.
  std::filesystem::remove(passwd);
  SubprocessOptions p;
  p.argv = {"mosquitto_passwd", "-b", "-c", passwd, user_, password_};
  auto r = RunSubprocess(p, 10s);
  if (!r.exited || r.exit_code != 0) return Error::New("mosquitto_passwd: " + r.Describe() + " " + r.err);
  if (!options_.acl.empty()) std::ofstream(dir_ + "/acl") << options_.acl;
  {
    // The inner scope closes the stream, which flushes the configuration to disk before mosquitto
    // reads it.
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // With per_listener_settings the password, anonymous and ACL options belong to the listener
    // they follow, so they must stay below the "listener" line. "user root" keeps a broker started
    // as root from dropping its privileges, which it needs to reach files in the owner-only
    // directory.
    conf << "per_listener_settings true\n"
         << "persistence false\n"
         << "user root\n"
         // A file, not a pipe: a verbose log of a burst would fill the
         // pipe and stop the broker until the test reads it.
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type all\n"
         << "connection_messages true\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "protocol mqtt\n"
         << "cafile " << pki << "/ca.pem\n"
         << "certfile " << pki << "/" << options_.server_cert << ".pem\n"
         << "keyfile " << pki << "/" << options_.server_cert << ".key\n"
         << "require_certificate true\n"
         << "password_file " << passwd << "\n"
         << "allow_anonymous false\n";
    if (!options_.acl.empty()) conf << "acl_file " << dir_ << "/acl\n";
  }
  SubprocessOptions o;
  o.argv = {"mosquitto", "-c", dir_ + "/mosquitto.conf"};
  auto started = Subprocess::Start(o);
  if (!started.ok()) return started.error();
  process_ = std::move(*started);
  // Ours is listening once it says it runs: something else may answer on
  // the port while ours fails to bind it.
  for (int i = 0; i < 200; ++i) {
    // The text is one mosquitto does not print, so this serves as a pause of up to 25 ms; 200
    // rounds give the broker about 5 s.
    process_->WaitForStdout("\x01never\x01", 25ms);
    const std::string said = FileLog() + process_->out() + process_->err();
    if (said.find("Address already in use") != std::string::npos) break;
    // The log file is appended to, so after a restart the earlier run's lines already satisfy both
    // searches, and the connect is what shows the new run is up.
    if (said.find("mosquitto version") != std::string::npos && said.find(" running") != std::string::npos &&
        Listening(port_)) {
      return Error();
    }
    // A broker that has exited will not start listening, so give up now and report its output.
    if (!process_->running()) break;
  }
  return Error::New("mosquitto did not listen: " + FileLog() + process_->out() + process_->err());
}

void Broker::Stop(int signal) {
  if (!process_) return;
  (void)process_->Signal(signal);  // Wait() kills it after the limit anyway
  process_->Wait(5s);
  // Keep the captured output before the process object goes, so Log() can still return it.
  old_log_ += process_->out() + process_->err();
  process_.reset();
}

Error Broker::Signal(int signal) {
  if (!process_) return Error::New("broker not running");
  return process_->Signal(signal);
}

// The new password must be stored before Launch(), which writes the password file from password_.
Error Broker::Restart(const std::string& new_password, int signal) {
  Stop(signal);
  if (!new_password.empty()) password_ = new_password;
  // The port is ours until someone else takes it in between; retry briefly
  // while the old socket lingers.
  return Launch();
}

// The file's text comes first and captured output after it, so positions in the result don't give
// the order of events between the two.
std::string Broker::Log() {
  if (!process_) return FileLog() + old_log_;
  process_->WaitForStdout("\x01never\x01", 1ms);
  return FileLog() + old_log_ + process_->out() + process_->err();
}

// A log file that does not exist yet reads as an empty string.
std::string Broker::FileLog() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Broker::CountInLog(const std::string& text) { return Count(Log(), text); }

// `n` counts from the broker's first run, not from this call: text logged earlier satisfies it at
// once, and a line expected again after one restart needs n = 2.
bool Broker::WaitForLog(const std::string& text, size_t n, std::chrono::milliseconds limit) {
  return ::quorvel::testing::Eventually([&] { return CountInLog(text) >= n; }, limit, [&] {
    if (process_) {
      process_->WaitForStdout("\x01never\x01", 20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  });
}

std::vector<std::string> Broker::ClientArgs(const std::string& program) const {
  const std::string pki = ::quorvel::testing::TestPkiDir();
  return {program, "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(port_), "--cafile", pki + "/ca.pem",
          "--cert", pki + "/client.pem", "--key", pki + "/client.key", "-u", user_, "-P", password_};
}

Result<std::unique_ptr<Subscriber>> Subscriber::Start(const Broker& broker, const std::string& topic, int count,
                                                      int timeout_seconds) {
  SubprocessOptions o;
  // Line-buffered, so the SUBACK line shows before the program ends.
  o.argv = {"stdbuf", "-oL"};
  for (const auto& a : broker.ClientArgs("mosquitto_sub")) o.argv.push_back(a);
  for (const char* a : {"-t", topic.c_str(), "-F", "%j", "-d"}) o.argv.emplace_back(a);
  // With count 1 and timeout_seconds 10, mosquitto_sub ends after its first message or after 10 s,
  // whichever comes first.
  o.argv.insert(o.argv.end(), {"-C", std::to_string(count), "-W", std::to_string(timeout_seconds)});
  auto p = Subprocess::Start(o);
  if (!p.ok()) return p.error();
  auto s = std::make_unique<Subscriber>();
  s->process = std::move(*p);
  // -d prints the SUBACK; only then can a publication reach it.
  if (!s->process->WaitForStdout("SUBACK", 10s)) {
    return Error::New("mosquitto_sub did not subscribe: " + s->process->out() + s->process->err());
  }
  return s;
}

std::vector<std::string> Subscriber::Wait(std::chrono::milliseconds limit) {
  auto r = process->Wait(limit);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    // Output may end without a newline. For "SUBACK\n{}" the second search finds none, so end
    // becomes 9, "{}" is kept, and start = 10 ends the loop.
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    // The -d option mixes debug lines into the output; the JSON messages are the ones that start
    // with a brace.
    if (!line.empty() && line[0] == '{') lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// No -q is passed, so the message goes out at QoS 0 and a result of 0 does not prove that the
// broker accepted it.
int Publish(const Broker& broker, const std::string& topic, const std::string& payload,
            const std::vector<std::vector<std::string>>& properties, bool retain) {
  SubprocessOptions o;
  o.argv = broker.ClientArgs("mosquitto_pub");
  o.argv.insert(o.argv.end(), {"-t", topic, "-m", payload});
  if (retain) o.argv.emplace_back("-r");
  // Each inner vector follows its own -D, so {"publish", "response-topic", "r/1"} becomes "-D
  // publish response-topic r/1".
  for (const auto& p : properties) {
    o.argv.emplace_back("-D");
    o.argv.insert(o.argv.end(), p.begin(), p.end());
  }
  auto r = RunSubprocess(o, 10s);
  // -1 marks a run that did not exit by itself, distinct from mosquitto_pub's own exit codes.
  return r.exited ? r.exit_code : -1;
}

}  // namespace quorvel::mqtt::testing
