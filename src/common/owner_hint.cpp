/*
 * Finds who owns a path or its nearest existing parent, and puts a runuser prefix on a suggested
 * command when that user should run it.
 */
#include "common/owner_hint.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvel::log {

namespace {

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into buf, so the name has to be copied into the returned string before
  // buf goes.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::optional<PathOwner> OwnerOf(const std::string& path) {
  std::string at = path;
  while (!at.empty()) {
    struct stat st {};
    if (stat(at.c_str(), &st) == 0) return PathOwner{at, st.st_uid, UserName(st.st_uid)};
    size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    // A missing "/var/x" becomes "/var", then "/". If even "/" fails, the empty string ends the
    // loop, which would otherwise try "/" forever.
    at = slash == 0 ? (at == "/" ? "" : "/") : at.substr(0, slash);
  }
  return std::nullopt;
}

bool RunAsOwner(uid_t owner_uid, uid_t effective_uid, bool under_service_manager) {
  if (owner_uid == 0) return false;
  return owner_uid != effective_uid || under_service_manager;
}

std::string AsStateDirOwner(const std::string& state_dir, const std::string& command) {
  std::optional<PathOwner> owner = OwnerOf(state_dir);
  if (!owner) return command;
  const char* invocation = std::getenv("INVOCATION_ID");
  if (!RunAsOwner(owner->uid, geteuid(), invocation != nullptr && *invocation != '\0')) return command;
  return "runuser -u " + owner->name + " -- " + command;
}

}  // namespace quorvel::log
