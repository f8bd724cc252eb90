// The command-line parser of quorvel-agent: the declarative model of global
// options and commands (with their help texts) and the reading of the
// arguments into a CommandLine, the record of what the user typed. Defaults
// and environment variables are not applied here; ClientCmd does that in the
// order the hooks require (see client_cmd.h).
//
// Read as users type them: "--version" anywhere selects the `version`
// command, and "help [COMMAND...]" is "COMMAND... --help".
//
// CLI11 is used behind this interface and nowhere else. A parser is used by
// one thread; Parse() is called once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvel::frame {

// The values given on the command line; an absent optional was not given.
struct CommandLine {
  std::vector<std::string> command;  // the selected command path, e.g. {"api", "ok"}
  std::optional<bool> debug;
  std::optional<std::string> state_dir;
  std::optional<std::string> env;
  std::optional<bool> ipv4;
  std::optional<bool> ipv6;
  // api ok
  std::optional<bool> strict;
  // monitor
  std::optional<bool> once;
  std::optional<bool> sanity_only;
  // check
  std::vector<std::string> ip;
  std::optional<bool> json;
  std::optional<bool> exit_status;
  // setup
  std::optional<std::string> hostname;
  std::optional<std::string> account;
  // status
  std::optional<bool> status_json;

  // The command path as the help prints it: "monitor", "api ok"; empty when
  // no command was given.
  std::string CommandPath() const;
};

class CommandLineParser {
 public:
  enum class Outcome {
    kParsed,     // line() holds the arguments
    kHelp,       // -h/--help: print Help() and exit successfully
    kUsageError  // unknown option or command, malformed value: error() says which
  };

  CommandLineParser(std::string name, std::string description);
  ~CommandLineParser();
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // Non-empty when the option model itself could not be built.
  const Error& model_error() const;

  // `args` without the program path.
  Outcome Parse(const std::vector<std::string>& args);
  const CommandLine& line() const;
  const Error& error() const;

  // The help for the command as far as it was recognised (the whole program
  // before Parse() or when no command was recognised). A command's help ends
  // with the global options that command honours.
  std::string Help() const;

  // The usage line of the command as far as it was recognised, and where
  // to read more: what a usage error is printed after, instead of the help.
  std::string Usage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::frame
