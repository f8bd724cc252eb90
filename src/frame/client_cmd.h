// ClientCmd is the root options structure of quorvel-agent: the global
// options, each command's own options, and the hooks that run while the
// command line is processed, in this order:
//   BeforeReset  (defaults file, debug switch)
//   Reset        (every option from its environment variable or default)
//   BeforeApply  (state directory precedence)
//   Apply        (the values given on the command line)
//   Validate     (a command and its required arguments are present)
//   AfterApply   (checks, path expansion, runtime-directory warning, the
//                 application state object)
// Every command receives the root context and this structure.
//
// Filled once on the main thread before any command runs; commands read it
// afterwards and must not change it while other tasks run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/depenv.h"
#include "common/version.h"
#include "core/context.h"
#include "core/error.h"
#include "frame/command_line.h"
#include "state/app_config.h"

namespace quorvel::frame {

// `monitor`
struct monitorCmd {
  bool Once = false;
  bool SanityOnly = false;
};

// `check IP...`
struct checkCmd {
  std::vector<std::string> IP;
  bool JSON = false;        // --json
  bool ExitStatus = false;  // --exit-status
};

// `setup`
struct setupCmd {
  std::string Hostname;
  std::string Account;
};

// `status`
struct statusCmd {
  bool JSON = false;
};

// `api ok`
struct apiOkCmd {
  bool Strict = false;  // --strict: a failed check fails the command
};

// `api`
struct apiCmd {
  apiOkCmd Ok;
};

struct ClientCmd;

// Creates the application state object at the end of AfterApply, for every
// command but `version`; its error is returned unchanged. An empty function
// creates nothing (see cmd::DefaultWiring() in src/cmd/commands.h).
using AppConfigHook = std::function<Error(const Context& root, ClientCmd& cmd)>;

struct ClientCmd {
  // The application state object; filled by AppConfigHook for every command
  // but `version`, then owned here for the life of the process.
  std::shared_ptr<state::AppConfig> Config;
  bool Debug = false;
  std::string StateDir;
  depenv::DeploymentEnvironment DeployEnv = depenv::DeploymentEnvironment::kUndefined;
  apiCmd API;
  monitorCmd Monitor;
  checkCmd Check;
  setupCmd Setup;
  statusCmd Status;
  bool IPv4 = true;
  bool IPv6 = true;
  version::VersionCmd Version;

  // The selected command path ("monitor", "api ok"), set by Apply().
  std::string Command;
  // The defaults file, and the variables it set (BeforeReset), so that an
  // error about one of their values names the file, not the environment.
  std::string DefaultsFile;
  std::set<std::string> FromDefaultsFile;

  // Sets the version command's name and applies the defaults file at
  // `defaults_file`.
  Error BeforeReset(const std::string& defaults_file);
  // Every option to its environment value or default. A value that cannot
  // be decoded fails with "<reason> (from envar NAME="value")", or with
  // "<reason> (from <defaults file>: NAME="value")" when the file set it.
  Error Reset();
  // The state directory; `state_dir_flag` is --state-dir as given on the
  // command line.
  Error BeforeApply(const std::optional<std::string>& state_dir_flag);
  // The values given on the command line. Errors are usage errors.
  Error Apply(const CommandLine& line);
  // A command, and the arguments it requires, were given. Usage errors.
  Error Validate(const CommandLine& line) const;
  // Errors that no restart can fix carry ErrConfiguration() (config_error.h).
  // Run as root in a state directory that belongs to another user, it warns
  // before the application state writes root-owned files there.
  Error AfterApply(const Context& root, const AppConfigHook& app_config);
};

}  // namespace quorvel::frame
