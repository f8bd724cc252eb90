/*
 * Chooses the state directory path and turns paths into absolute or tidied form. ResolveStateDir
 * tries its sources in turn and falls back to UserConfigDir; its result may still be relative, and
 * ExpandStateDir is the separate step that makes it absolute. Both run CleanPath on the paths they
 * join themselves, while a path taken whole from a flag or variable is returned as it stands.
 */
#include "frame/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/logger.h"

namespace quorvel::frame {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The passwd fields point into buf, so the directory is copied into the returned string before buf
// goes away. A failed lookup and an unknown user both give an empty string.
std::string HomeFromUserDatabase() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_dir) return "";
  return pw.pw_dir;
}

}  // namespace

Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = Getenv("HOME");
    if (dir.empty()) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return dir + "/.config";
  }
  // A relative value is an error; there is no fall-back to $HOME.
  if (dir[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
  return dir;
}

Result<std::string> ResolveStateDir(const std::optional<std::string>& flag) {
  log::Logger logger = log::Setup();
  if (flag && !flag->empty()) {
    logger.Debug("using explicit state directory", {{"path", *flag}});
    return *flag;
  }
  if (std::string dir = Getenv("MONITOR_STATE_DIR"); !dir.empty()) {
    logger.Debug("using state directory from MONITOR_STATE_DIR", {{"path", dir}});
    return dir;
  }
  if (std::string dir = Getenv("STATE_DIRECTORY"); !dir.empty()) {
    logger.Debug("using state directory from STATE_DIRECTORY", {{"path", dir}});
    return dir;
  }
  Result<std::string> config = UserConfigDir();
  if (!config.ok()) return Error::Wrap("could not find config dir", config.error());
  std::string dir = CleanPath(*config + "/quorvel-agent");
  logger.Debug("using default state directory", {{"path", dir}});
  return dir;
}

// For "/a/./b//../c" the parts grow to a, b, then ".." drops b and c follows, giving "/a/c". A
// leading ".." is kept in a relative path, as in "../x", but dropped at the root, so "/.." gives
// "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string ExpandStateDir(const std::string& path) {
  if (path.starts_with('/')) return path;
  // A lone "~" or "~name/x" does not match and is joined to the working directory below.
  if (path.starts_with("~/")) {
    std::string home = HomeFromUserDatabase();
    if (home.empty()) return path;
    return CleanPath(home + "/" + path.substr(2));
  }
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return path;
  return CleanPath(std::string(buf.data()) + "/" + path);
}

}  // namespace quorvel::frame
