// Broker runs Debian's mosquitto for a test: a temporary configuration with
// one TLS listener on a free loopback port that requires client
// certificates from the test PKI, a password file with one user, MQTT 5 and
// a verbose log. Restart() stops it and starts it again on the same port
// (optionally with a new password). Client() runs mosquitto_sub or
// mosquitto_pub as the independent MQTT client, with the same credentials.
//
// BrokerOptions choose the listener's certificate (a file pair of the test
// PKI: "server", "server-expired", "server-wrongname", "server-otherroot")
// and an ACL file's text (empty: every topic is open to the user).
//
// Owned by one test thread; destroying it stops the broker and removes its
// files.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/subprocess.h"

namespace quorvel::mqtt::testing {

inline constexpr char kMonitorName[] = "mon1.test.mon.quorvel.example";

struct BrokerOptions {
  std::string server_cert = "server";
  std::string acl;
};

class Broker {
 public:
  // `user` / `password`: the one entry of the password file.
  static Result<std::unique_ptr<Broker>> Start(const std::string& user, const std::string& password,
                                               BrokerOptions options = {});
  ~Broker();

  int port() const { return port_; }
  // Stops (SIGTERM, so MQTT 5 clients get a DISCONNECT; SIGKILL for a
  // broker that dies without one) and starts again on the same port; an
  // empty password keeps the old one.
  Error Restart(const std::string& new_password = "", int signal = SIGTERM);
  void Stop(int signal = SIGTERM);
  // Sends `signal` to the running broker (SIGSTOP: it stops answering).
  Error Signal(int signal);

  // Everything the broker has logged so far.
  std::string Log();
  // Waits (bounded) until `text` has appeared in the log `n` times.
  bool WaitForLog(const std::string& text, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t CountInLog(const std::string& text);

  // mosquitto_sub/mosquitto_pub argument prefix: MQTT 5, TLS with the
  // client certificate, user and password.
  std::vector<std::string> ClientArgs(const std::string& program) const;

 private:
  Broker() = default;
  Error Launch();
  // The log file, which every run of the broker appends to.
  std::string FileLog() const;

  std::string dir_;
  std::string user_;
  std::string password_;
  BrokerOptions options_;
  int port_ = 0;
  std::unique_ptr<::quorvel::testing::Subprocess> process_;
  std::string old_log_;  // of the runs before a restart
};

// A running mosquitto_sub that prints each message as JSON ("-F %j").
class Subscriber {
 public:
  static Result<std::unique_ptr<Subscriber>> Start(const Broker& broker, const std::string& topic, int count,
                                                   int timeout_seconds);
  // Waits for the program to end (count reached or its time-out) and
  // returns the JSON lines it printed.
  std::vector<std::string> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True once the broker has acknowledged its subscription.
  std::unique_ptr<::quorvel::testing::Subprocess> process;
};

// mosquitto_pub of one message; `properties` are extra -D arguments
// (e.g. {"publish", "response-topic", "r/1"}). Returns the exit status.
int Publish(const Broker& broker, const std::string& topic, const std::string& payload,
            const std::vector<std::vector<std::string>>& properties = {}, bool retain = false);

}  // namespace quorvel::mqtt::testing
