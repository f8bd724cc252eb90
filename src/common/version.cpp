/*
 * Turns the values embedded by the build into one State and serves each accessor from it.
 * Normalize() merges the release number with the source-control data, and Format() renders the
 * result as one line. Current() runs Normalize() once per process and logs a warning when
 * IsValidSemver() rejected the number. The functions in `build` keep no state, so they work on any
 * input.
 */
#include "common/version.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "common/logger.h"

namespace quorvel::version {

namespace build {

namespace {

// Accepts "0" and "10" but not "", "01" or "1a".
bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: std::isdigit is undefined for negative values, which a plain char may
    // hold.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers must not have leading zeros.
bool IsIdentifiers(std::string_view s, bool prerelease) {
  if (s.empty()) return false;
  // Each turn takes the text up to the next dot. "a..b" and "a." both yield an empty identifier
  // and fail.
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      numeric &= std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    // "beta.01" fails as a pre-release while "beta.0" passes; a build part may contain "01".
    if (prerelease && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown compiler";
#endif
}

bool IsValidSemver(std::string_view v) {
  if (!v.starts_with('v')) return false;
  v.remove_prefix(1);
  std::string_view build_part, pre_part;
  // The build part is cut off first because it may itself contain dashes: in "1.0.0+a-b" the dash
  // starts no pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build_part = v.substr(plus + 1);
    if (!IsIdentifiers(build_part, false)) return false;
    v = v.substr(0, plus);
  }
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    // Splits at the first dash only, so "1.0.0-rc-1" has the pre-release "rc-1".
    pre_part = v.substr(dash + 1);
    if (!IsIdentifiers(pre_part, true)) return false;
    v = v.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    // An empty piece, as in "1..2", is kept here and rejected by IsNumber() below.
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return false;
  for (auto p : parts) {
    if (!IsNumber(p)) return false;
  }
  // The short forms v1 and v1.2 carry no pre-release or build part.
  bool has_suffix = !pre_part.empty() || !build_part.empty();
  // An empty suffix has already failed in IsIdentifiers(), so non-empty parts are a reliable sign
  // of one. "v1.2" passes, "v1.2-beta" does not, "v1.2.3-beta" does.
  return parts.size() == 3 || !has_suffix;
}

State Normalize(const Values& values) {
  State s;
  s.build_time = values.build_time;
  s.git_revision = values.git_revision;
  s.git_modified = values.git_modified;
  s.fixed_version = values.fixed_version;
  s.runtime = values.runtime;
  s.info.BuildTime = values.build_time;
  s.info.GitRev = values.git_revision;

  std::string version = values.version;
  if (!version.empty()) {
    if (!version.starts_with('v')) version.insert(0, "v");
    s.version_valid = IsValidSemver(version);
  } else {
    // This placeholder skips the check, so version_valid stays true and no warning is logged.
    version = "dev-snapshot";
  }

  // The two build times follow different rules. With build_time A and vcs_time B, s.build_time
  // stays A while s.info.BuildTime becomes B. A captured revision replaces the given one in both
  // places.
  if (values.has_vcs) {
    if (!values.vcs_time.empty()) {
      if (s.build_time.empty()) s.build_time = values.vcs_time;
      s.info.BuildTime = values.vcs_time;
    }
    if (!values.vcs_revision.empty()) {
      s.info.GitRev = values.vcs_revision;
      s.git_revision = values.vcs_revision;
    }
    // Only ever sets the flag; an unmodified capture does not clear git_modified given by the
    // build.
    if (values.vcs_modified) s.git_modified = true;
  }

  // Must follow the block above, which may replace GitRev. A shorter or empty revision is taken
  // whole.
  s.info.GitRevShort = s.info.GitRev.substr(0, 7);
  s.info.Version = version;
  s.version = version;
  return s;
}

std::string Format(const State& s) {
  if (!s.fixed_version.empty()) return s.fixed_version;
  std::string out = s.version;
  if (!s.git_revision.empty()) {
    out += "/" + s.git_revision.substr(0, 7);
    // The mark appears only along with a revision.
    if (s.git_modified) out += "-M";
  }
  std::vector<std::string> details;
  if (!s.build_time.empty()) details.push_back(s.build_time);
  details.push_back(s.runtime);
  out += " (";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    out += details[i];
  }
  return out + ")";
}

}  // namespace build

namespace {

const build::State& Current() {
  // Initialisation of a local static runs once even with concurrent callers, so the warning is
  // logged at most once. Nothing called in here may ask for the version, as that would re-enter
  // the unfinished initialisation.
  static const build::State state = [] {
    build::State s = build::Normalize(build::Embedded());
    if (!s.version_valid) log::Setup().Warn("invalid version number", {{"version", s.version}});
    return s;
  }();
  return state;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Info::JsonMembers() const {
  std::vector<std::pair<std::string, std::string>> members;
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"Version", &Version},
                            {"GitRev", &GitRev},
                            {"GitRevShort", &GitRevShort},
                            {"BuildTime", &BuildTime}}) {
    if (!value->empty()) members.emplace_back(key, *value);
  }
  return members;
}

void Initialize() { (void)Current(); }

std::string Version() { return build::Format(Current()); }

Info CurrentInfo() { return Current().info; }

std::string BuildTime() { return Current().build_time; }

std::string VersionCmd::Line() const { return Name + " " + Version() + "\n"; }

Error VersionCmd::Run() const {
  std::string line = Line();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return Error();
}

}  // namespace quorvel::version
