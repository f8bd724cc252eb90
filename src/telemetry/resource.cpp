/*
 * Gathers the attributes that describe the running process from OTEL_* variables, /proc and system
 * calls into one ordered list. BuildResource drives it: the raw text of a variable or /proc file
 * goes through a parser that does no I/O, and the results go in through Put, so the order of the
 * calls decides which source wins a shared key. A failed system call leaves its attribute out or
 * uses a fallback; only malformed OTEL_RESOURCE_ATTRIBUTES text is reported, through `partial`.
 */
#include "telemetry/resource.h"
#include "telemetry/text.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/version.h"

namespace quorvel::telemetry {

namespace {

void Put(Resource* r, trace::Attribute a) {
  for (auto& existing : *r) {
    if (existing.key == a.key) {
      existing.value = std::move(a.value);
      return;
    }
  }
  r->push_back(std::move(a));
}

// A file that cannot be opened reads as "", which both callers treat as nothing to add. Reads to
// end of file without asking for a size, since /proc files report a size of 0.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower-case digits only: an ID with 'A' to 'F' is rejected.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Resource ParseResourceAttributes(std::string_view text, Error* err) {
  Resource out;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t comma = text.find(',', pos);
    std::string_view member = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Without a further comma, pos moves past text.size() and ends the loop. For "a=1,b" (size 5)
    // pos goes 0, 4, 6; the member "b" has no '=' and is an error. Empty members, as in
    // "a=1,,b=2", are skipped without one.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (TrimBlanks(member).empty()) continue;
    size_t eq = member.find('=');
    std::string key, value;
    if (eq == std::string_view::npos || TrimBlanks(member.substr(0, eq)).empty() ||
        !PercentDecode(TrimBlanks(member.substr(0, eq)), &key) || !PercentDecode(TrimBlanks(member.substr(eq + 1)), &value)) {
      // Keeps the first error only; later malformed members are skipped without a trace.
      if (err && !*err) *err = Error::New("missing value: " + std::string(member));
      continue;
    }
    Put(&out, trace::Attribute(key, value));
  }
  return out;
}

std::vector<std::string> CommandArgs(std::string_view cmdline) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < cmdline.size()) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string_view::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(pos, end - pos));
    // Steps over the NUL, so the final one adds no extra argument: "a\0\0b\0" (5 bytes) gives "a",
    // "", "b" and stops at pos 5.
    pos = end + 1;
  }
  return args;
}

std::string ContainerIdFromCgroup(std::string_view text) {
  std::string found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string last = line.substr(slash + 1);
    // The size test keeps the start position from wrapping below zero. "docker-<id>.scope" becomes
    // "docker-<id>" here and "<id>" after the cut at the last dash.
    if (last.size() > 6 && last.compare(last.size() - 6, 6, ".scope") == 0) last.resize(last.size() - 6);
    size_t dash = last.rfind('-');
    if (dash != std::string::npos) last = last.substr(dash + 1);
    if (IsHex64(last)) found = last;
  }
  return found;
}

Result<ResourceResult> BuildResource(const OtelEnv& env, const std::string& environment) {
  ResourceResult result;
  Resource& r = result.resource;

  Error env_err;
  for (auto& a : ParseResourceAttributes(env.Get("OTEL_RESOURCE_ATTRIBUTES"), &env_err)) Put(&r, a);
  if (env_err) result.partial = Error::Wrap("OTEL_RESOURCE_ATTRIBUTES", env_err);
  // Comes after the attribute list, so OTEL_SERVICE_NAME beats a service.name given there.
  if (std::string name = env.Get("OTEL_SERVICE_NAME"); !name.empty()) Put(&r, {"service.name", name});

  Put(&r, {"telemetry.sdk.name", "quorvel-telemetry"});
  Put(&r, {"telemetry.sdk.language", "cpp"});
  Put(&r, {"telemetry.sdk.version", version::Version()});

  Put(&r, {"process.pid", static_cast<int64_t>(::getpid())});
  char exe[4096];
  // readlink writes no terminating NUL, so the path is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    Put(&r, {"process.executable.name", path.substr(path.rfind('/') + 1)});
    Put(&r, {"process.executable.path", path});
  }
  if (std::vector<std::string> args = CommandArgs(ReadFile("/proc/self/cmdline")); !args.empty()) {
    Put(&r, {"process.command_args", std::move(args)});
  }
  // A user ID without a passwd entry, common in containers, is reported as its number.
  if (passwd* pw = ::getpwuid(::geteuid())) {
    Put(&r, {"process.owner", std::string(pw->pw_name)});
  } else {
    Put(&r, {"process.owner", std::to_string(::geteuid())});
  }
  Put(&r, {"process.runtime.name", "libstdc++"});
  Put(&r, {"process.runtime.version", std::string(__VERSION__)});
  Put(&r, {"process.runtime.description", std::string("GCC ") + __VERSION__ + " (C++20)"});

  Put(&r, {"os.type", "linux"});
  utsname uts{};
  if (::uname(&uts) == 0) {
    Put(&r, {"os.description", std::string(uts.sysname) + " " + uts.release + " " + uts.version});
  }

  if (std::string id = ContainerIdFromCgroup(ReadFile("/proc/self/cgroup")); !id.empty()) {
    Put(&r, {"container.id", id});
  }

  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) Put(&r, {"host.name", std::string(host)});

  // Put this late, these two replace the same keys from OTEL_RESOURCE_ATTRIBUTES.
  Put(&r, {"service.version", version::Version()});
  if (!environment.empty()) Put(&r, {"environment", environment});
  return result;
}

}  // namespace quorvel::telemetry
