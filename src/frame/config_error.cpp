#include "frame/config_error.h"

#include <cerrno>

#include "common/owner_hint.h"

namespace quorvel::frame {

const Error& ErrConfiguration() {
  static const Error err = Error::New("configuration error");
  return err;
}

Error ConfigurationError(const std::string& message, const std::string& what_to_do, const Error& cause) {
  // A joined cause keeps both the original failure and the sentinel
  // recognisable; the text is the message and the advice alone.
  Error causes = cause ? Error::Join({cause, ErrConfiguration()}) : ErrConfiguration();
  return Error::WithCause(message + "\n" + what_to_do, causes);
}

Error ExplainStateError(const Error& err, const std::string& state_dir) {
  const Error system = err.Find(ErrorKind::kSystem);
  if (!system) return err;
  const int code = system.code();
  if (code != EACCES && code != EPERM && code != EROFS) return err;
  std::string advice = "use --state-dir or MONITOR_STATE_DIR";
  if (code == EROFS) {
    // Ownership is not the problem on a read-only mount.
    advice += ", or make the file system holding " + state_dir + " writable";
  } else if (std::optional<log::PathOwner> owner = log::OwnerOf(state_dir)) {
    advice += ", or fix the ownership of " + owner->path + " (owned by " + owner->name + ")";
  }
  return ConfigurationError(err.message(), advice, err);
}

}  // namespace quorvel::frame
