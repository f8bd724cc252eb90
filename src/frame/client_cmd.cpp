#include "frame/client_cmd.h"

#include <cerrno>
#include <cstdlib>

#include "common/logfmt.h"
#include "common/logger.h"
#include "core/system_error.h"
#include "frame/defaults_file.h"
#include "frame/state_dir.h"

namespace quorvel::frame {

namespace {

constexpr char kProgramName[] = "quorvel-agent";

// An environment value that cannot be decoded, reported with its origin.
Error EnvarError(const Error& reason, const char* name, const char* value) {
  return Error::WithCause(reason.message() + " (from envar " + name + "=" + log::Quote(value) + ")", reason);
}

}  // namespace

Error ClientCmd::BeforeReset(const std::string& defaults_file) {
  Version.Name = kProgramName;
  return ApplyDefaultsFile(defaults_file);
}

Error ClientCmd::Reset() {
  Debug = false;
  IPv4 = true;
  IPv6 = true;
  Monitor = monitorCmd{};
  Check = checkCmd{};
  Setup = setupCmd{};

  const char* state_dir = std::getenv("MONITOR_STATE_DIR");
  StateDir = state_dir ? state_dir : "";

  // An empty DEPLOYMENT_MODE leaves the value undefined (not the default),
  // which AfterApply then rejects.
  DeployEnv = depenv::DeploymentEnvironment::kUndefined;
  if (const char* mode = std::getenv("DEPLOYMENT_MODE")) {
    if (Error err = depenv::UnmarshalText(mode, &DeployEnv)) return EnvarError(err, "DEPLOYMENT_MODE", mode);
  } else {
    DeployEnv = depenv::DeploymentEnvironment::kTest;
  }
  return Error();
}

Error ClientCmd::BeforeApply(const std::optional<std::string>& state_dir_flag) {
  Result<std::string> dir = ResolveStateDir(state_dir_flag);
  if (!dir.ok()) return dir.error();
  StateDir = *dir;
  return Error();
}

Error ClientCmd::Apply(const CommandLine& line) {
  if (line.debug) Debug = *line.debug;
  if (line.state_dir) StateDir = *line.state_dir;
  if (line.env) {
    if (Error err = depenv::UnmarshalText(*line.env, &DeployEnv)) return Error::Wrap("--env", err);
  }
  if (line.ipv4) IPv4 = *line.ipv4;
  if (line.ipv6) IPv6 = *line.ipv6;
  if (line.once) Monitor.Once = *line.once;
  if (line.sanity_only) Monitor.SanityOnly = *line.sanity_only;
  Check.IP = line.ip;
  if (line.hostname) Setup.Hostname = *line.hostname;
  if (line.account) Setup.Account = *line.account;
  if (line.json) Status.JSON = *line.json;
  Command = line.CommandPath();
  return Error();
}

Error ClientCmd::Validate(const CommandLine& line) const {
  if (line.command.empty()) return Error::New("expected one of \"api\", \"monitor\", \"check\", \"setup\", \"version\"");
  if (line.command == std::vector<std::string>{"api"}) return Error::New("expected \"ok\"");
  if (line.command[0] == "check" && line.ip.empty()) return Error::New("expected \"<IP> ...\"");
  return Error();
}

Error ClientCmd::AfterApply(const Context& root, const AppConfigHook& app_config) {
  log::Logger logger = log::Setup();
  if (Debug) {
    if (setenv(log::DebugVariable().c_str(), "true", 1) != 0) {
      return Error::Wrap("failed to set MONITOR_DEBUG environment variable", SystemError("setenv", errno));
    }
    log::SetLevel(log::Level::kDebug);
  }
  if (DeployEnv == depenv::DeploymentEnvironment::kUndefined) {
    return Error::New("deployment environment invalid or undefined");
  }
  if (StateDir.empty()) return Error::New("state directory not set");

  StateDir = ExpandStateDir(StateDir);
  logger.Debug("determined state directory",
               {{"state_dir", StateDir}, {"env", depenv::String(DeployEnv)}, {"command", Command}});

  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  std::string runtime_dir = runtime ? runtime : "";
  bool under_run = StateDir.starts_with("/var/run/quorvel-agent") || StateDir.starts_with("/run/quorvel-agent");
  if (under_run && !runtime_dir.empty() &&
      (StateDir == runtime_dir || StateDir.starts_with(runtime_dir + "/"))) {
    logger.Warn("State directory is in runtime directory - data will be lost on reboot!",
                {{"state_dir", StateDir},
                 {"runtime_dir", runtime_dir},
                 {"suggestion", "Use systemd StateDirectory or set MONITOR_STATE_DIR to a persistent location"}});
  }

  if (Command != "version" && app_config) return app_config(root, *this);
  return Error();
}

}  // namespace quorvel::frame
