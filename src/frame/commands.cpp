#include "frame/commands.h"

#include "ntp/check_command.h"
#include "registration/setup_command.h"
#include "run/monitor_command.h"
#include "state/app_config.h"

namespace quorvel::frame {

Error NotAvailable(const Context&, ClientCmd& cmd) {
  return Error::New(cmd.Command + ": not available in this build");
}

Wiring DefaultWiring() {
  Wiring w;
  w.commands = {
      {"api ok", NotAvailable},
      {"monitor", [](const Context& ctx, ClientCmd& cmd) { return run::MonitorCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.IPv4, cmd.IPv6, cmd.Monitor.Once, cmd.Monitor.SanityOnly}); }},
      {"check", [](const Context& ctx, ClientCmd& cmd) { return ntp::RunCheckCommand(ctx, cmd.Check.IP); }},
      {"setup", [](const Context& ctx, ClientCmd& cmd) { return registration::SetupCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.StateDir, cmd.IPv4, cmd.IPv6, cmd.Setup.Hostname, cmd.Setup.Account}); }},
      {"version", [](const Context&, ClientCmd& cmd) { return cmd.Version.Run(); }},
  };
  // Creates ClientCmd's application state object for every command but
  // `version` (the frame does not call the hook for it).
  w.app_config = [](const Context& root, ClientCmd& cmd) -> Error {
    auto config = state::NewAppConfig(root, cmd.DeployEnv, cmd.StateDir, false);
    if (!config.ok()) return config.error();
    cmd.Config = *config;
    return Error();
  };
  return w;
}

}  // namespace quorvel::frame
