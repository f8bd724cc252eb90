#include "frame/commands.h"

#include "ntp/check_command.h"
#include "registration/api_ok_command.h"
#include "registration/setup_command.h"
#include "run/monitor_command.h"
#include "state/app_config.h"

namespace quorvel::frame {

Wiring DefaultWiring() {
  Wiring w;
  w.commands = {
      {"api ok", [](const Context& ctx, ClientCmd& cmd) { return registration::ApiOkCommand().Run(ctx, {cmd.Config, cmd.DeployEnv}); }},
      {"monitor", [](const Context& ctx, ClientCmd& cmd) { return run::MonitorCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.IPv4, cmd.IPv6, cmd.Monitor.Once, cmd.Monitor.SanityOnly}); }},
      {"check", [](const Context& ctx, ClientCmd& cmd) { return ntp::RunCheckCommand(ctx, cmd.Check.IP); }},
      {"setup", [](const Context& ctx, ClientCmd& cmd) { return registration::SetupCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.StateDir, cmd.IPv4, cmd.IPv6, cmd.Setup.Hostname, cmd.Setup.Account}); }},
      {"version", [](const Context&, ClientCmd& cmd) { return cmd.Version.Run(); }},
  };
  // Creates ClientCmd's application state object for every command but
  // `version` (the frame does not call the hook for it) and `check`.
  // `api ok` fetches from the API itself, as its HTTP test: a failing API or
  // a refused key is then one of its findings, not a failed start. `setup`
  // fetches in its report of the stored registration, and a key the service
  // refuses must still reach that report and the registration's
  // Authorization header; the start-up fetch would clear it in memory first.
  w.app_config = [](const Context& root, ClientCmd& cmd) -> Error {
    // `check` needs no stored state, so it neither reads the state
    // directory nor waits for another process's lock on it.
    if (cmd.Command == "check") return Error();
    state::AppConfigOptions options;
    options.defer_api_fetch = cmd.Command == "api ok" || cmd.Command == "setup";
    auto config = state::NewAppConfig(root, cmd.DeployEnv, cmd.StateDir, false, std::move(options));
    if (!config.ok()) return config.error();
    cmd.Config = *config;
    return Error();
  };
  return w;
}

}  // namespace quorvel::frame
