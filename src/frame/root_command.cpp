#include "frame/root_command.h"

#include <csignal>
#include <cstdio>

#include "common/journal_stream.h"
#include "common/logger.h"
#include "common/version.h"
#include "core/stop.h"
#include "frame/client_cmd.h"
#include "frame/command_line.h"
#include "frame/config_error.h"
#include "frame/error_line.h"
#include "frame/signal_watcher.h"

#ifndef QUORVEL_DEFAULTS_FILE
#error "QUORVEL_DEFAULTS_FILE must be defined by the build"
#endif

namespace quorvel::frame {

namespace {

constexpr char kProgramName[] = "quorvel-agent";
constexpr char kDescription[] = "Monitoring daemon for the Quorvel system";

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteErrorLine(const Error& err) {
  std::string line = FormatErrorLine(kProgramName, err.message());
  // The journal files the error line, like every record, at its priority.
  if (log::StderrIsJournal()) line = log::PrefixLines(line, log::SyslogPrefix(log::Level::kError));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The usage of the command as far as it was recognised, an empty line, then
// the error line. The whole help would bury the one line that matters.
int FailWithUsage(const CommandLineParser& parser, const Error& err, int status) {
  WriteOut(parser.Usage() + "\n");
  WriteErrorLine(err);
  return status;
}

// A hook's failure: a configuration error, or any other error.
int FailHook(const CommandLineParser& parser, const Error& err) {
  return FailWithUsage(parser, err, err.Is(ErrConfiguration()) ? kExitConfig : kExitError);
}

}  // namespace

int Run(const std::vector<std::string>& args, const Wiring& wiring, const std::string& defaults_file) {
  // Whatever reads standard error (a pipe to tee or logger, a collector)
  // may go away; a write to it then fails with EPIPE instead of killing
  // the process. Child processes start with the default action again.
  std::signal(SIGPIPE, SIG_IGN);
  // First, before anything can start a thread: every later thread inherits
  // the blocked signal mask.
  // The first signal asks for an orderly stop, the second for an immediate one.
  auto [immediate, stop_now] = WithCancel(Context::Background());
  auto [orderly, cancel] = WithCancel(immediate);
  const Context root = WithValue(orderly, kImmediateStop, immediate);
  SignalWatcher signals(cancel, stop_now);

  // The debug switch is MONITOR_DEBUG, so the prefix is set before the first
  // record is logged.
  log::SetEnvPrefix("MONITOR");
  version::Initialize();

  CommandLineParser parser(kProgramName, kDescription);
  if (parser.model_error()) {
    std::fprintf(stderr, "error: %s\n", parser.model_error().message().c_str());
    return kExitError;
  }

  switch (parser.Parse(args)) {
    case CommandLineParser::Outcome::kHelp:
      WriteOut(parser.Help());
      return kExitOK;
    case CommandLineParser::Outcome::kUsageError:
      return FailWithUsage(parser, parser.error(), kExitUsage);
    case CommandLineParser::Outcome::kParsed:
      break;
  }
  const CommandLine& line = parser.line();

  ClientCmd cmd;
  if (Error err = cmd.BeforeReset(defaults_file)) return FailHook(parser, err);
  if (Error err = cmd.Reset()) return FailHook(parser, err);
  if (Error err = cmd.BeforeApply(line.state_dir)) return FailHook(parser, err);
  if (Error err = cmd.Apply(line)) return FailWithUsage(parser, err, kExitUsage);
  if (Error err = cmd.Validate(line)) return FailWithUsage(parser, err, kExitUsage);
  if (Error err = cmd.AfterApply(root, wiring.app_config)) {
    // A stop while the state is loaded (the first configuration fetch can
    // take half a minute) is an ordinary end, as in every later wait.
    if (root.Done()) return kExitOK;
    return FailHook(parser, err);
  }

  auto entry = wiring.commands.find(cmd.Command);
  Error err = entry == wiring.commands.end() || !entry->second
                  ? Error::New(cmd.Command + ": not available in this build")
                  : entry->second(root, cmd);
  // The subscription ends only once the command has returned, so signals
  // during its shutdown are taken and dropped.
  signals.Stop();
  cancel();
  stop_now();
  if (err) {
    WriteErrorLine(err);
    return kExitError;
  }
  return kExitOK;
}

int Main(int argc, char** argv, const Wiring& wiring) {
  // The process's lines go to standard error. The handler reads the debug
  // switch, MONITOR_DEBUG, as it is built: the prefix comes first.
  log::SetEnvPrefix("MONITOR");
  log::InstallHandler(log::NewProcessHandler(log::WriteStderr));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Run(args, wiring, QUORVEL_DEFAULTS_FILE);
}

}  // namespace quorvel::frame
