// JournalRecorder stands in for the systemd journal's stream socket: a Unix
// stream socket pair whose one end becomes a process's standard error, and
// whose other end is read the way journald reads a service's stream. Each
// line is one entry; with level prefixes on (journald's setting for
// services), a line that starts with "<N>" (one to three digits) loses that
// prefix and gets priority N & 7; every other line keeps its text and gets
// the stream's default priority, info (6).
//
// JournalStream() is the JOURNAL_STREAM value ("<device>:<inode>") that
// names the writing end, as systemd sets it.
//
// Typical use with a subprocess:
//   JournalRecorder journal;
//   o.env_changes.push_back({"JOURNAL_STREAM", journal.JournalStream()});
//   int fd = journal.write_fd();
//   o.child_setup = [fd] { return dup2(fd, 2) < 0 ? 1 : 0; };
//   ... run it ...
//   std::vector<JournalEntry> entries = journal.Drain();
//
// Used by one thread.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

struct JournalEntry {
  int priority = 6;
  std::string message;
};

class JournalRecorder {
 public:
  static constexpr int kDefaultPriority = 6;

  JournalRecorder() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    if (fds_[0] >= 0) fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  ~JournalRecorder() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  JournalRecorder(const JournalRecorder&) = delete;
  JournalRecorder& operator=(const JournalRecorder&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  // The end a writer's standard error is made of (dup2 clears CLOEXEC).
  int write_fd() const { return fds_[1]; }

  std::string JournalStream() const {
    struct stat st {};
    if (fstat(fds_[1], &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  // Reads what has been written so far and returns the complete lines as
  // entries. The writers must have finished (the reading end never blocks).
  std::vector<JournalEntry> Drain() {
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) raw_.append(buf, static_cast<size_t>(n));
    std::vector<JournalEntry> entries;
    size_t start = 0;
    for (size_t nl; (nl = raw_.find('\n', start)) != std::string::npos; start = nl + 1) {
      entries.push_back(Parse(std::string_view(raw_).substr(start, nl - start)));
    }
    raw_.erase(0, start);
    return entries;
  }

  static JournalEntry Parse(std::string_view line) {
    JournalEntry e;
    if (line.size() >= 3 && line[0] == '<') {
      size_t close_at = line.find('>');
      if (close_at != std::string_view::npos && close_at >= 2 && close_at <= 4) {
        int value = 0;
        bool digits = true;
        for (size_t i = 1; i < close_at; ++i) {
          if (!std::isdigit(static_cast<unsigned char>(line[i]))) digits = false;
          value = value * 10 + (line[i] - '0');
        }
        if (digits) {
          e.priority = value & 7;
          e.message = std::string(line.substr(close_at + 1));
          return e;
        }
      }
    }
    e.priority = kDefaultPriority;
    e.message = std::string(line);
    return e;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string raw_;
};

}  // namespace quorvel::testing
