/*
 * Fills the option structure in stages: values from the environment or defaults first, then the
 * resolved state directory, then what the command line gives. Reset depends on BeforeReset, which
 * applies the defaults file and records the names it set, so that a bad value is reported with its
 * true origin. AfterApply checks the finished options, expands the state directory and only then
 * calls the hook that creates the application state. An empty Error from a stage means success.
 */
#include "frame/client_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/logfmt.h"
#include "common/logger.h"
#include "common/owner_hint.h"
#include "core/system_error.h"
#include "frame/config_error.h"
#include "frame/defaults_file.h"
#include "frame/state_dir.h"

namespace quorvel::frame {

namespace {

constexpr char kProgramName[] = "quorvel-agent";

constexpr char kEnvAdvice[] = "use prod, test or devel (also dev, beta)";
constexpr char kStateDirAdvice[] = "use --state-dir or MONITOR_STATE_DIR";

// An environment value that cannot be decoded, reported with its origin: the
// defaults file when that set it, else the environment.
Error EnvarError(const Error& reason, const char* name, const char* value, const ClientCmd& cmd) {
  const std::string origin = cmd.FromDefaultsFile.contains(name) ? cmd.DefaultsFile + ": " : "envar ";
  return ConfigurationError(reason.message() + " (from " + origin + name + "=" + log::Quote(value) + ")",
                            kEnvAdvice, reason);
}

// Files written by root in another user's directory are root's, mode 0600:
// that user (the service) can no longer read them.
void WarnRootInAnotherUsersDirectory(const log::Logger& logger, const std::string& state_dir,
                                     const std::string& command) {
  // New files belong to the effective user, so that ID is tested and not the real one.
  if (geteuid() != 0) return;
  std::optional<log::PathOwner> owner = log::OwnerOf(state_dir);
  // No warning is given when the owner cannot be found or is root itself.
  if (!owner || owner->uid == 0) return;
  logger.Warn("running as root in a state directory that belongs to another user: files written now belong to root",
              {{"state_dir", state_dir},
               {"owner", owner->name},
               {"hint", "runuser -u " + owner->name + " -- quorvel-agent --state-dir '" + state_dir + "' " + command}});
}

}  // namespace

Error ClientCmd::BeforeReset(const std::string& defaults_file) {
  Version.Name = kProgramName;
  DefaultsFile = defaults_file;
  if (Error err = ApplyDefaultsFile(defaults_file, &FromDefaultsFile)) {
    return ConfigurationError(err.message(), "fix or remove " + defaults_file, err);
  }
  return Error();
}

Error ClientCmd::Reset() {
  Debug = false;
  IPv4 = true;
  IPv6 = true;
  Monitor = monitorCmd{};
  Check = checkCmd{};
  Setup = setupCmd{};

  const char* state_dir = std::getenv("MONITOR_STATE_DIR");
  // getenv returns null for an unset variable, which must not be assigned to a string.
  StateDir = state_dir ? state_dir : "";

  // An empty DEPLOYMENT_MODE leaves the value undefined (not the default),
  // which AfterApply then rejects.
  DeployEnv = depenv::DeploymentEnvironment::kUndefined;
  // Only an unset variable selects the test default. A set one must decode, and a failure is
  // returned here whatever --env says, because this stage does not see the command line.
  if (const char* mode = std::getenv("DEPLOYMENT_MODE")) {
    if (Error err = depenv::UnmarshalText(mode, &DeployEnv)) return EnvarError(err, "DEPLOYMENT_MODE", mode, *this);
  } else {
    DeployEnv = depenv::DeploymentEnvironment::kTest;
  }
  return Error();
}

Error ClientCmd::BeforeApply(const std::optional<std::string>& state_dir_flag) {
  Result<std::string> dir = ResolveStateDir(state_dir_flag);
  if (!dir.ok()) return ConfigurationError(dir.error().message(), kStateDirAdvice, dir.error());
  StateDir = *dir;
  return Error();
}

Error ClientCmd::Apply(const CommandLine& line) {
  // An empty optional leaves the value of the earlier stages alone. A flag given as false still
  // overwrites it, which is how --no-ipv4 turns IPv4 off.
  if (line.debug) Debug = *line.debug;
  if (line.state_dir) StateDir = *line.state_dir;
  if (line.env) {
    if (Error err = depenv::UnmarshalText(*line.env, &DeployEnv)) return Error::Wrap("--env", err);
  }
  if (line.ipv4) IPv4 = *line.ipv4;
  if (line.ipv6) IPv6 = *line.ipv6;
  if (line.strict) API.Ok.Strict = *line.strict;
  if (line.once) Monitor.Once = *line.once;
  if (line.sanity_only) Monitor.SanityOnly = *line.sanity_only;
  Check.IP = line.ip;
  if (line.json) Check.JSON = *line.json;
  if (line.exit_status) Check.ExitStatus = *line.exit_status;
  if (line.hostname) Setup.Hostname = *line.hostname;
  if (line.account) Setup.Account = *line.account;
  if (line.status_json) Status.JSON = *line.status_json;
  Command = line.CommandPath();
  return Error();
}

Error ClientCmd::Validate(const CommandLine& line) const {
  if (line.command.empty()) return Error::New("expected one of \"api\", \"monitor\", \"check\", \"setup\", \"version\"");
  // The whole path is compared, so only a bare "api" is refused and "api ok" passes.
  if (line.command == std::vector<std::string>{"api"}) return Error::New("expected \"ok\"");
  // The empty path has already returned above, so command[0] exists.
  if (line.command[0] == "check" && line.ip.empty()) return Error::New("expected \"<IP> ...\"");
  return Error();
}

Error ClientCmd::AfterApply(const Context& root, const AppConfigHook& app_config) {
  log::Logger logger = log::Setup();
  if (Debug) {
    // The last argument, 1, replaces a value the variable already has.
    if (setenv(log::DebugVariable().c_str(), "true", 1) != 0) {
      return Error::Wrap("failed to set MONITOR_DEBUG environment variable", SystemError("setenv", errno));
    }
    log::SetLevel(log::Level::kDebug);
  }
  if (DeployEnv == depenv::DeploymentEnvironment::kUndefined) {
    return ConfigurationError("deployment environment invalid or undefined",
                              "set DEPLOYMENT_MODE to prod, test or devel, or use --env");
  }
  if (StateDir.empty()) return ConfigurationError("state directory not set", kStateDirAdvice);

  // The prefix tests, the warnings and the state hook below use the expanded path, so this comes
  // before them.
  StateDir = ExpandStateDir(StateDir);
  logger.Debug("determined state directory",
               {{"state_dir", StateDir}, {"env", depenv::String(DeployEnv)}, {"command", Command}});

  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  std::string runtime_dir = runtime ? runtime : "";
  bool under_run = StateDir.starts_with("/var/run/quorvel-agent") || StateDir.starts_with("/run/quorvel-agent");
  // The added slash ends the match at a directory boundary: with /run/quorvel-agent as runtime
  // directory, /run/quorvel-agent/state matches, while /run/quorvel-agent2 does not, although it
  // passes the under_run test.
  if (under_run && !runtime_dir.empty() &&
      (StateDir == runtime_dir || StateDir.starts_with(runtime_dir + "/"))) {
    logger.Warn("State directory is in runtime directory - data will be lost on reboot!",
                {{"state_dir", StateDir},
                 {"runtime_dir", runtime_dir},
                 {"suggestion", "Use systemd StateDirectory or set MONITOR_STATE_DIR to a persistent location"}});
  }

  // Leaves before the ownership warning too, since without the hook no state is created here.
  if (Command == "version" || !app_config) return Error();
  // status only reads the state and check never touches it: neither leaves
  // a file behind.
  if (Command != "status" && Command != "check") WarnRootInAnotherUsersDirectory(logger, StateDir, Command);
  return ExplainStateError(app_config(root, *this), StateDir);
}

}  // namespace quorvel::frame
