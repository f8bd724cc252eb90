// Commands the agent suggests to the operator (in log records and errors)
// written as the user who owns the state directory: "runuser -u NAME -- ...".
//
// The state directory's files are private to its owner (mode 0600 under a
// 0700 directory). A suggested command that root runs as itself would
// leave root-owned files there that the owner (usually the service user)
// cannot read, so when the directory belongs to someone else, or when the
// agent runs as a service and its records are read by an operator in
// another account, the suggestion says whose command it is.
//
// Reads the file system and the user database; safe to call from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace quorvel::log {

// The owner of `path`, or of its nearest existing parent when `path` does
// not exist yet: whose files the agent would write there.
struct PathOwner {
  std::string path;  // the existing path that was examined
  uid_t uid = 0;
  std::string name;  // the user name, or the number when the user database has none
};
std::optional<PathOwner> OwnerOf(const std::string& path);

// Whether a command for the state directory owned by `owner_uid` must be
// run as that user: it is not root, and either it is not the user who runs
// the agent, or the agent runs under a service manager (its records are
// read by an operator, not by the service user).
bool RunAsOwner(uid_t owner_uid, uid_t effective_uid, bool under_service_manager);

// `command`, prefixed with "runuser -u NAME -- " when RunAsOwner() holds for
// `state_dir` in this process (INVOCATION_ID tells a service manager).
std::string AsStateDirOwner(const std::string& state_dir, const std::string& command);

}  // namespace quorvel::log
