// The program's command table: each command path ("api ok", "monitor",
// "check", "setup", "status", "version") mapped to the function that runs it,
// and the hook that creates the application state object. main() hands it
// to frame::Main; this is the one place where the subsystems' commands are
// wired into the program.
//
// Plain values; built on the main thread before parsing.
#pragma once

#include "frame/commands.h"

namespace quorvel::cmd {

frame::Wiring DefaultWiring();

}  // namespace quorvel::cmd
