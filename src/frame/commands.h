// The command table: which function runs for each command path, and the
// hook that creates the application state object. The program's own table is
// cmd::DefaultWiring() (src/cmd/commands.h), which main() hands to Main(); the
// frame itself knows no command. Tests build a wiring of their own and hand
// it to Run().
//
// Plain values; built on the main thread before parsing.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "frame/client_cmd.h"

namespace quorvel::frame {

// Runs one command with the root context and the parsed root options.
using CommandFunc = std::function<Error(const Context& root, ClientCmd& cmd)>;

struct Wiring {
  // Keyed by the command path as the help prints it: "api ok", "monitor",
  // "check", "setup", "version".
  std::map<std::string, CommandFunc> commands;
  AppConfigHook app_config;
};

}  // namespace quorvel::frame
