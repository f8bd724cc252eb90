#include "cmd/commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/apiok/api_ok_command.h"
#include "cmd/check_command.h"
#include "cmd/monitor_command.h"
#include "cmd/setup_command.h"
#include "cmd/status_command.h"
#include "service/status_file.h"
#include "state/app_config.h"

namespace quorvel::cmd {

using frame::ClientCmd;

frame::Wiring DefaultWiring() {
  frame::Wiring w;
  w.commands = {
      {"api ok", [](const Context& ctx, ClientCmd& cmd) { return registration::ApiOkCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.API.Ok.Strict}); }},
      {"monitor", [](const Context& ctx, ClientCmd& cmd) { 
        const char* metrics = std::getenv(run::kMetricsAddressVariable);
        return run::MonitorCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.IPv4, cmd.IPv6, cmd.Monitor.Once, cmd.Monitor.SanityOnly, run::MetricsListenAddress(metrics ? metrics : "")}); }},
      {"check", [](const Context& ctx, ClientCmd& cmd) { return ntp::RunCheckCommand(ctx, cmd.Check.IP, {cmd.Check.JSON, cmd.Check.ExitStatus}, std::cout); }},
      {"setup", [](const Context& ctx, ClientCmd& cmd) { return registration::SetupCommand().Run(ctx, {cmd.Config, cmd.DeployEnv, cmd.StateDir, cmd.IPv4, cmd.IPv6, cmd.Setup.Hostname, cmd.Setup.Account}); }},
      {"version", [](const Context&, ClientCmd& cmd) { return cmd.Version.Run(); }},
      {"status", [](const Context&, ClientCmd& cmd) {
         return service::RunStatusCommand({depenv::String(cmd.DeployEnv), cmd.StateDir, service::RuntimeDirectory(),
                                           cmd.Status.JSON, std::chrono::system_clock::now(),
                                           [](const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }});
       }},
  };
  // Creates ClientCmd's application state object for every command but
  // `version` (the frame does not call the hook for it), `check` and `status`.
  // `api ok` fetches from the API itself, as its HTTP test: a failing API or
  // a refused key is then one of its findings, not a failed start. `setup`
  // fetches in its report of the stored registration, and a key the service
  // refuses must still reach that report and the registration's
  // Authorization header; the start-up fetch would clear it in memory first.
  // `check` needs no state: it neither reads the state directory nor
  // creates one nor waits for another process's lock on it, so it works for
  // any user, the directory absent or not.
  w.app_config = [](const Context& root, ClientCmd& cmd) -> Error {
    if (cmd.Command == "check") return Error();
    // `status` only reads the state directory, and must not create or lock
    // anything in it (as root it would leave files the service cannot use).
    if (cmd.Command == "status") return Error();
    state::AppConfigOptions options;
    options.defer_api_fetch = cmd.Command == "api ok" || cmd.Command == "setup";
    auto config = state::NewAppConfig(root, cmd.DeployEnv, cmd.StateDir, false, std::move(options));
    if (!config.ok()) return config.error();
    cmd.Config = *config;
    return Error();
  };
  return w;
}

}  // namespace quorvel::cmd
