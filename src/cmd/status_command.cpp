/*
 * Gathers what the disk and the process table say about one environment, then renders it as JSON
 * or as aligned text rows. RunStatusCommand collects everything first: state.json, the presence of
 * key.pem, cert.pem and, through ReadMonitor, the status file with a check that its process
 * exists. Only a state.json that exists but cannot be read ends the command; problems with
 * decoding, the certificate or the status file are kept as values so the rest still gets reported.
 * The helpers above it each turn one piece into text or JSON.
 */
#include "cmd/status_command.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/system_error.h"
#include "service/status_file.h"
#include "state/state_file.h"

namespace quorvel::service {

namespace {

using nlohmann::ordered_json;

struct CertificateInfo {
  std::string subject;
  WallTime not_after{};
};

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Absence is an expected answer, as on a host that was never set up, so it is kept apart from
    // a failure to open. An empty file gives an engaged optional with an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return SystemError(path, errno);
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  return std::optional<std::string>(bytes.str());
}

// Uses stat alone, so the private key's content is not opened. Any stat failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The leaf certificate's subject and expiry.
Result<CertificateInfo> ParseCertificate(const std::string& pem) {
  // The memory BIO reads straight from `pem` without copying it, so `pem` must stay alive until
  // BIO_free. PEM_read_bio_X509 takes the first certificate in the text; later ones in a chain are
  // ignored.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::New("out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return Error::New("cert.pem holds no certificate");
  CertificateInfo info;
  // With a null buffer OpenSSL allocates the text, which must be released with OPENSSL_free. The
  // name itself belongs to `cert`, as does the notAfter time below, so the certificate is freed
  // last.
  if (char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
    info.subject = subject;
    OPENSSL_free(subject);
  }
  std::tm tm{};
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the local zone. If the
  // conversion fails, not_after stays at the epoch.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
    info.not_after = std::chrono::system_clock::from_time_t(::timegm(&tm));
  }
  X509_free(cert);
  return info;
}

std::string TimeText(WallTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // The text takes 23 characters, as in "2030-01-31 08:05:09 UTC", plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Spells out missing parts so that the row keeps its shape: a protocol with neither address nor
// status gives "v6 (no address) (no status)".
std::string ProtocolText(const char* label, const state::IPConfig& p) {
  std::string text = std::string(label) + " ";
  text += p.IP ? p.IP->String() : std::string("(no address)");
  text += " " + (p.Status.empty() ? std::string("(no status)") : p.Status);
  if (p.IsLive()) text += " (live)";
  return text;
}

// Unlike the text form, a missing address or status is an empty string here, so the three keys are
// present in each case.
ordered_json ProtocolJSON(const state::IPConfig& p) {
  ordered_json j;
  j["address"] = p.IP ? p.IP->String() : "";
  j["status"] = p.Status;
  j["live"] = p.IsLive();
  return j;
}

// The monitor's status file, when the process that wrote it still runs.
struct Monitor {
  // Empty both when there is no status file and when reading it failed; `err` tells the two apart.
  std::optional<StatusFileContent> content;
  bool running = false;
  Error err;
};

Monitor ReadMonitor(const StatusInputs& in) {
  Monitor m;
  auto content = ReadStatusFile(StatusFilePath(in.runtime_dir, in.env));
  if (!content.ok()) {
    m.err = content.error();
    return m;
  }
  // kill with signal 0 delivers nothing and only tests whether the process exists. The pid must be
  // positive first, because zero and negative values address process groups, and kill(0, 0) would
  // succeed for the caller's own group.
  m.content = *content;
  // EPERM: it runs as another user.
  m.running = m.content && m.content->pid > 0 &&
              (::kill(static_cast<pid_t>(m.content->pid), 0) == 0 || errno == EPERM);
  return m;
}

std::string ProtocolRunText(const ProtocolStatus& p, WallTime now) {
  std::string text = p.state;
  if (p.last_batch) {
    text += "; last batch " + AgoText(*p.last_batch, now) + " ago (" + std::to_string(p.last_batch_results) +
            " results)";
  }
  text += "; last submission " + (p.last_submission ? AgoText(*p.last_submission, now) + " ago" : "none yet");
  // clock_ok has three states: unset means no verdict yet and adds nothing, otherwise the inner
  // test picks the wording.
  if (p.clock_ok) text += *p.clock_ok ? "; local clock ok" : "; local clock NOT ok";
  text += "; batches " + std::to_string(p.batches_submitted) + " submitted, " + std::to_string(p.batches_failed) +
          " failed";
  return text;
}

}  // namespace

Error RunStatusCommand(const StatusInputs& in) {
  const std::string env_dir = in.state_dir + "/" + in.env;
  auto state_bytes = ReadFile(env_dir + "/state.json");
  if (!state_bytes.ok()) return Error::Wrap("reading the state", state_bytes.error());
  state::StateFileContent state;
  Error state_err;
  // The outer dereference unwraps the Result, the inner one the optional. A missing file leaves
  // `state` at its defaults, which reads as not registered; a decoding error is kept for the
  // report.
  if (*state_bytes) state_err = state::DecodeStateFile(**state_bytes, &state);

  const bool key_present = Exists(env_dir + "/key.pem");
  std::optional<CertificateInfo> cert;
  Error cert_err;
  auto cert_bytes = ReadFile(env_dir + "/cert.pem");
  if (!cert_bytes.ok()) {
    cert_err = cert_bytes.error();
  } else if (*cert_bytes) {
    auto parsed = ParseCertificate(**cert_bytes);
    if (parsed.ok()) {
      cert = *parsed;
    } else {
      cert_err = parsed.error();
    }
  }
  const Monitor monitor = ReadMonitor(in);
  const bool registered = !state.APIKey.empty();

  if (in.json) {
    ordered_json j;
    j["environment"] = in.env;
    j["state_directory"] = env_dir;
    // Comes from whatever was decoded, so with "state_error" present it is no firm answer. The
    // text form prints "unknown" in that case.
    j["registered"] = registered;
    if (state_err) j["state_error"] = state_err.message();
    j["private_key_present"] = key_present;
    if (cert) {
      j["certificate"] = {{"subject", cert->subject}, {"not_after", UnixSeconds(cert->not_after)}, {"expired", cert->not_after <= in.now}};
    } else {
      // Null alone means there is no cert.pem; null with "certificate_error" means it could not be
      // read or parsed.
      j["certificate"] = nullptr;
      if (cert_err) j["certificate_error"] = cert_err.message();
    }
    j["name"] = state.Data.Name;
    j["tls_name"] = state.Data.TLSName;
    j["protocols"] = {{"v4", ProtocolJSON(state.Data.IPv4)}, {"v6", ProtocolJSON(state.Data.IPv6)}};
    // Null covers a missing status file, an unreadable one and an ended process alike. The text
    // form tells these apart.
    if (monitor.content && monitor.running) {
      // Reuses the status file's own encoding, so this object has the same fields as the file and
      // follows its format when that changes.
      ordered_json run = ordered_json::parse(EncodeStatusFile(*monitor.content));
      j["monitor"] = std::move(run);
    } else {
      j["monitor"] = nullptr;
    }
    in.write(j.dump(2) + "\n");
    return Error();
  }

  std::string out;
  // Values line up at column 18: "environment" has 11 characters, so the colon is followed by 17 -
  // 11 = 6 spaces. A name of 17 or more characters still gets one space.
  auto row = [&out](const std::string& name, const std::string& value) {
    out += name + ":" + std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') + value + "\n";
  };
  row("environment", in.env);
  row("state directory", env_dir);
  if (state_err) {
    row("registered", "unknown (state.json: " + state_err.message() + ")");
  } else {
    row("registered", registered ? "yes (API key stored)" : "no (run quorvel-agent setup)");
  }
  if (!state.Data.Name.empty()) row("monitor name", state.Data.Name + " (" + state.Data.TLSName + ")");
  row("private key", key_present ? "present" : "absent");
  if (cert) {
    const bool expired = cert->not_after <= in.now;
    row("certificate", cert->subject + ", " + (expired ? "expired " : "expires ") + TimeText(cert->not_after));
  } else {
    row("certificate", cert_err ? "unreadable (" + cert_err.message() + ")" : "none yet");
  }
  row("protocols", ProtocolText("v4", state.Data.IPv4) + "; " + ProtocolText("v6", state.Data.IPv6));
  // The order matters: after a read error `content` is empty too and would pass for a missing
  // file, and the pid may be read only once `content` is known to be set.
  if (monitor.err) {
    row("monitor", "unknown (" + monitor.err.message() + ")");
  } else if (!monitor.content) {
    row("monitor", "not running (no status file in " + in.runtime_dir + ")");
  } else if (!monitor.running) {
    row("monitor", "not running (pid " + std::to_string(monitor.content->pid) + " has ended)");
  } else {
    const StatusFileContent& c = *monitor.content;
    row("monitor", "running, pid " + std::to_string(c.pid) + ", version " + c.version + ", updated " +
                       AgoText(c.updated, in.now) + " ago");
    row("  phase", StatusLine(c.run, in.now));
    for (const ProtocolStatus& p : c.run.protocols) row("  " + p.label, ProtocolRunText(p, in.now));
    // Unset means the session was not started, which differs from a known "disconnected". The
    // duration is added only if a start time is known.
    if (c.run.mqtt_connected) {
      row("  mqtt", std::string(*c.run.mqtt_connected ? "connected" : "disconnected") +
                        (c.run.mqtt_since ? " for " + AgoText(*c.run.mqtt_since, in.now) : ""));
    } else {
      row("  mqtt", "not started");
    }
  }
  // The whole report is handed over in one call, after the last row is built.
  in.write(out);
  return Error();
}

}  // namespace quorvel::service
