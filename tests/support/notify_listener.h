// NotifyListener stands in for the service manager: it binds a Unix datagram
// socket in a fresh temporary directory and points $NOTIFY_SOCKET at it, so
// that the agent's notifications (READY=1, STATUS=..., WATCHDOG=1) arrive
// here. Restores the variable and removes the socket when destroyed.
//
// One test thread uses it; construct it before the code under test starts
// threads that read the environment.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class NotifyListener {
 public:
  NotifyListener() {
    char dir_template[] = "/tmp/quorvel-notify-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (const char* old = std::getenv("NOTIFY_SOCKET")) saved_ = old;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifyListener() {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return ok_; }

  // The datagrams that have arrived so far, without waiting.
  std::vector<std::string> Drain() { return Read(std::chrono::milliseconds(0)); }

  // Waits (in real time, at most `limit`) until a datagram containing `what`
  // arrives; every datagram read on the way is kept in received().
  bool WaitFor(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      for (const std::string& m : Read(std::max(left, std::chrono::milliseconds(0)), /*one=*/true)) {
        if (m.find(what) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  }

  const std::vector<std::string>& received() const { return received_; }

 private:
  std::vector<std::string> Read(std::chrono::milliseconds wait, bool one = false) {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int timeout = out.empty() ? static_cast<int>(wait.count()) : 0;
      if (::poll(&p, 1, timeout) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
      received_.push_back(out.back());
      if (one) break;
    }
    return out;
  }

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::optional<std::string> saved_;
  std::vector<std::string> received_;
};

}  // namespace quorvel::testing
