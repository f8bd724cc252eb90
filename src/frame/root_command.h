// The root-command runner: the program entry of quorvel-agent. It creates the
// root context (cancelled by the first SIGINT or SIGTERM), processes the
// command line through ClientCmd's hooks, runs the selected command and turns
// the outcome into the exit status: 0 on success (also after a signal), 78
// for a configuration error, 1 when a hook or the command fails otherwise,
// 80 for a usage error. Errors reach standard error once, as
// "quorvel-agent: error: <message>"; usage and hook errors are preceded by
// the command's usage line on standard output.
//
// Run() is called once per process, from the main thread, before any other
// thread exists.
#pragma once

#include <string>
#include <vector>

#include "frame/commands.h"

namespace quorvel::frame {

inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
// A configuration error no restart can fix (config_error.h); sysexits'
// EX_CONFIG, which the service unit names in RestartPreventExitStatus=.
inline constexpr int kExitConfig = 78;
inline constexpr int kExitUsage = 80;

// The program: Run() with the process arguments and `wiring`.
int Main(int argc, char** argv, const Wiring& wiring);

// `args` excludes the program path; `defaults_file` is the defaults file's
// path (the build fixes it for Main()).
int Run(const std::vector<std::string>& args, const Wiring& wiring, const std::string& defaults_file);

}  // namespace quorvel::frame
