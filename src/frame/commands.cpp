#include "frame/commands.h"

#include "ntp/check_command.h"
#include "state/app_config.h"

namespace quorvel::frame {

Error NotAvailable(const Context&, ClientCmd& cmd) {
  return Error::New(cmd.Command + ": not available in this build");
}

Wiring DefaultWiring() {
  Wiring w;
  w.commands = {
      {"api ok", NotAvailable},
      {"monitor", NotAvailable},
      {"check", [](const Context& ctx, ClientCmd& cmd) { return ntp::RunCheckCommand(ctx, cmd.Check.IP); }},
      {"setup", NotAvailable},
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
