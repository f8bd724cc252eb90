// Where the agent keeps its state: the choice between the command line, the
// environment, the service manager's StateDirectory and the user's
// configuration directory, and the expansion of the chosen path to an
// absolute one. Reads the environment, the user database and the working
// directory; touches no file. Called during option processing only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::frame {

// The state directory by precedence: `flag` (the --state-dir value given on
// the command line), $MONITOR_STATE_DIR, $STATE_DIRECTORY, then
// <user config dir>/quorvel-agent; the first non-empty one wins and is logged
// at debug level. Only the last source can fail: "could not find config dir: ...".
Result<std::string> ResolveStateDir(const std::optional<std::string>& flag);

// The user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> UserConfigDir();

// `path` made absolute: "/..." unchanged, "~/..." under the current user's
// home directory (from the user database), anything else against the working
// directory. The path is returned unchanged when that fails.
std::string ExpandStateDir(const std::string& path);

// Lexical clean-up of a path: repeated and trailing slashes, "." and ".."
// elements resolved without touching the file system.
std::string CleanPath(std::string_view path);

}  // namespace quorvel::frame
