/*
 * Turns a monitor's status into indented JSON and back, and moves that text between memory and
 * disk. A write encodes the content, puts it in a temporary file beside the target and renames it
 * into place; a read loads the whole file and decodes it. The two directions share no state, only
 * the key names, so a key changed in the encoder must change in the decoder too. Decoding is
 * lenient: a missing key or a value of the wrong type leaves a default, and only text that is not
 * a JSON object is an error.
 */
#include "service/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "core/system_error.h"

namespace quorvel::service {

namespace {

using nlohmann::ordered_json;

// The cast drops the fraction, so 12.9 s after the epoch is stored as 12 and reads back as exactly
// 12.
int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
WallTime FromUnixSeconds(int64_t s) { return WallTime(std::chrono::seconds(s)); }

// An unset time leaves no key at all, which GetTime reads back as nullopt, so "never" stays
// distinct from second 0.
void PutTime(ordered_json& j, const char* key, const std::optional<WallTime>& t) {
  if (t) j[key] = UnixSeconds(*t);
}
std::optional<WallTime> GetTime(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  // A string or a fractional number counts as no time instead of raising an exception.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return FromUnixSeconds(it->get<int64_t>());
}
template <typename T>
T Get(const ordered_json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  // get throws on a mismatch such as text where a number is wanted. Another kind of number is
  // converted instead: 3.7 read as int64_t gives 3.
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

std::string RuntimeDirectory() {
  const char* env = std::getenv("RUNTIME_DIRECTORY");
  if (env == nullptr || *env == '\0') return kDefaultRuntimeDirectory;
  // Without a colon, find returns npos and substr keeps the whole string; "/run/a:/run/b" gives
  // "/run/a".
  std::string dirs(env);
  // systemd separates several RuntimeDirectory= entries with colons.
  return dirs.substr(0, dirs.find(':'));
}

std::string StatusFilePath(const std::string& runtime_dir, const std::string& env) {
  return runtime_dir + "/status-" + env + ".json";
}

std::string EncodeStatusFile(const StatusFileContent& c) {
  // ordered_json keeps insertion order, so the assignments below fix the order of keys in the
  // file.
  ordered_json j;
  j["pid"] = c.pid;
  j["env"] = c.env;
  j["version"] = c.version;
  j["updated"] = UnixSeconds(c.updated);
  j["phase"] = c.run.phase;
  ordered_json protocols = ordered_json::array();
  for (const ProtocolStatus& p : c.run.protocols) {
    ordered_json e;
    e["protocol"] = p.label;
    e["state"] = p.state;
    if (p.clock_ok) e["local_clock_ok"] = *p.clock_ok;
    PutTime(e, "last_batch", p.last_batch);
    e["last_batch_results"] = p.last_batch_results;
    PutTime(e, "last_submission", p.last_submission);
    e["batches_submitted"] = p.batches_submitted;
    e["batches_failed"] = p.batches_failed;
    e["results_submitted"] = p.results_submitted;
    e["results_failed"] = p.results_failed;
    protocols.push_back(std::move(e));
  }
  j["protocols"] = std::move(protocols);
  if (c.run.mqtt_connected) j["mqtt_connected"] = *c.run.mqtt_connected;
  PutTime(j, "mqtt_since", c.run.mqtt_since);
  j["ondemand_answered"] = c.run.ondemand_answered;
  j["ondemand_refused"] = c.run.ondemand_refused;
  j["telemetry_exported"] = c.run.telemetry_exported;
  j["telemetry_dropped"] = c.run.telemetry_dropped;
  // dump throws when a string is not valid UTF-8, so the labels, states and phase must be.
  return j.dump(2) + "\n";
}

Result<StatusFileContent> DecodeStatusFile(const std::string& bytes) {
  // With exceptions turned off, malformed or empty input yields a discarded value, which the next
  // line turns into an error.
  ordered_json j = ordered_json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("status file: not a JSON object");
  StatusFileContent c;
  c.pid = Get<int64_t>(j, "pid", 0);
  c.env = Get<std::string>(j, "env", "");
  c.version = Get<std::string>(j, "version", "");
  c.updated = FromUnixSeconds(Get<int64_t>(j, "updated", 0));
  c.run.phase = Get<std::string>(j, "phase", "");
  if (auto it = j.find("protocols"); it != j.end() && it->is_array()) {
    for (const ordered_json& e : *it) {
      // One bad entry is skipped and the remaining protocols are still read.
      if (!e.is_object()) continue;
      ProtocolStatus p;
      p.label = Get<std::string>(e, "protocol", "");
      p.state = Get<std::string>(e, "state", "");
      if (auto ok = e.find("local_clock_ok"); ok != e.end() && ok->is_boolean()) p.clock_ok = ok->get<bool>();
      p.last_batch = GetTime(e, "last_batch");
      p.last_batch_results = Get<int64_t>(e, "last_batch_results", 0);
      p.last_submission = GetTime(e, "last_submission");
      p.batches_submitted = Get<uint64_t>(e, "batches_submitted", 0);
      p.batches_failed = Get<uint64_t>(e, "batches_failed", 0);
      p.results_submitted = Get<uint64_t>(e, "results_submitted", 0);
      p.results_failed = Get<uint64_t>(e, "results_failed", 0);
      c.run.protocols.push_back(std::move(p));
    }
  }
  if (auto it = j.find("mqtt_connected"); it != j.end() && it->is_boolean()) c.run.mqtt_connected = it->get<bool>();
  c.run.mqtt_since = GetTime(j, "mqtt_since");
  c.run.ondemand_answered = Get<uint64_t>(j, "ondemand_answered", 0);
  c.run.ondemand_refused = Get<uint64_t>(j, "ondemand_refused", 0);
  c.run.telemetry_exported = Get<uint64_t>(j, "telemetry_exported", 0);
  c.run.telemetry_dropped = Get<uint64_t>(j, "telemetry_dropped", 0);
  return c;
}

Error WriteStatusFile(const std::string& path, const StatusFileContent& content) {
  // Encoding comes before the file is created, so an exception there leaves no temporary behind.
  const std::string bytes = EncodeStatusFile(content);
  std::random_device random;
  // Same directory as the target, since rename cannot cross file systems. The random suffix keeps
  // concurrent writers apart.
  const std::string temp = path + ".tmp." + std::to_string(random());
  // O_EXCL: never write through a file (or link) someone else put there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SystemError("status file: " + temp, errno);
  // The mode stays 0644 whatever the umask: the status is for every reader.
  ::fchmod(fd, 0644);
  size_t written = 0;
  // write may take only part of the data: if 600 of 1000 bytes go out, the next round sends 400
  // from offset 600.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return SystemError("status file: " + temp, err);
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  // The file lives in a runtime directory and is rewritten within seconds:
  // no flush to stable storage.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return SystemError("status file: " + path, err);
  }
  return Error();
}

Result<std::optional<StatusFileContent>> ReadStatusFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file is a normal answer, not an error: the result is a success holding nullopt.
    if (errno == ENOENT) return std::optional<StatusFileContent>();
    return SystemError("status file: " + path, errno);
  }
  std::stringstream bytes;
  // An empty file leaves the buffer empty, and decoding then reports an error.
  bytes << in.rdbuf();
  auto content = DecodeStatusFile(bytes.str());
  if (!content.ok()) return content.error();
  return std::optional<StatusFileContent>(std::move(*content));
}

}  // namespace quorvel::service
