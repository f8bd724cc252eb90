/*
 * Describes the command tree to CLI11, parses an argument list and turns the result into a
 * CommandLine whose optionals are set only for options that were given. Build binds each option to
 * a variable and keeps its pointer; after a successful parse, Collect reads the counts and copies
 * the values. Usage follows the commands CLI11 marked as parsed, so it belongs after Parse.
 * TreeFormatter shapes the help and usage text. A failure while building the tree is kept in
 * model_error, which must be checked before Parse.
 */
#include "frame/command_line.h"

#include <CLI/CLI.hpp>

namespace quorvel::frame {

std::string CommandLine::CommandPath() const {
  std::string out;
  for (const auto& c : command) {
    // Puts a space between names but not before the first: "api" and "ok" give "api ok", and no
    // command gives an empty string.
    if (!out.empty()) out += ' ';
    out += c;
  }
  return out;
}

namespace {

// The global options each command reads (by its own name; "ok" is `api ok`).
std::vector<std::string> HonouredGlobalOptions(const std::string& command) {
  // This list only decides which rows the help shows; it does not limit what the parser accepts.
  // For an empty list make_help adds no section.
  if (command == "monitor" || command == "setup") {
    return {"--debug", "--state-dir", "--env", "--ipv4", "--ipv6"};
  }
  if (command == "api" || command == "ok") return {"--debug", "--state-dir", "--env"};
  if (command == "check") return {"--debug"};
  return {};
}

// Lists nested commands by their full path ("api ok") under the root's
// command list, so the help shows the command tree at a glance.
class TreeFormatter : public CLI::Formatter {
 public:
  // Negatable flags are shown as "--ipv4, --no-ipv4", without CLI11's
  // "{false}" marker on the negated name.
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, is_positional);
    // Each pass erases one marker and searches the shortened name again. In "--no-ipv4{false}"
    // open is 9 and close is 15, so 7 characters go. An opening brace without a partner must end
    // the loop, or it would be found forever.
    for (size_t open; (open = name.find('{')) != std::string::npos;) {
      size_t close = name.find('}', open);
      if (close == std::string::npos) break;
      name.erase(open, close - open + 1);
    }
    return name;
  }

  // `check` refuses to run without an address (with its own message, see
  // ClientCmd::Validate), so its usage shows the address as required.
  std::string make_option_usage(const CLI::Option* opt) const override {
    if (opt->get_name() == "IP") return "IP...";
    return CLI::Formatter::make_option_usage(opt);
  }

  // A command's help ends with the global options it honours: those are
  // accepted before or after the command name but belong to the root.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = CLI::Formatter::make_help(app, name, mode);
    // The root's own help already lists the global options, so only a command's full help gets the
    // extra section.
    if (mode == CLI::AppFormatMode::Sub || app->get_parent() == nullptr) return out;
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    std::string rows;
    for (const std::string& option : HonouredGlobalOptions(app->get_name())) {
      const CLI::Option* opt = root->get_option_no_throw(option);
      if (opt != nullptr) rows += make_option(opt, false);
    }
    if (rows.empty()) return out;
    // The base help ends with an empty line (before an absent footer).
    if (out.ends_with("\n\n")) out.pop_back();
    return out + "\n" + get_label("Global options") + ":\n" + rows + "\n";
  }

  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    // Only the root prints the tree; below it, a command such as api uses CLI11's own list.
    if (app->get_parent() != nullptr) return CLI::Formatter::make_subcommands(app, mode);
    std::string out = "\n" + get_label("Commands") + ":\n";
    // The empty filter selects every registered subcommand; called without an argument,
    // get_subcommands would return only the parsed ones.
    for (const CLI::App* sub : app->get_subcommands({})) {
      AppendTree(&out, sub, sub->get_name());
    }
    return out;
  }

 private:
  void AppendTree(std::string* out, const CLI::App* app, const std::string& path) const {
    std::vector<const CLI::App*> children = app->get_subcommands({});
    // A leaf always gets a row, a command with children only when it has a description. So api
    // gives the two rows "api" and "api ok".
    if (children.empty() || !app->get_description().empty()) {
      *out += Row(path, app->get_description());
    }
    for (const CLI::App* child : children) AppendTree(out, child, path + " " + child->get_name());
  }

  std::string Row(const std::string& name, const std::string& description) const {
    std::string row = "  " + name;
    size_t width = get_column_width();
    // Keeps at least one space before the description. With the width of 34 set in Build, "
    // status" is 8 characters long and gets 26 spaces; from 34 characters on, the description
    // moves to the next line, in the same column.
    if (row.size() + 1 > width) {
      row += "\n" + std::string(width, ' ');
    } else {
      row += std::string(width - row.size(), ' ');
    }
    return row + description + "\n";
  }
};

}  // namespace

// Holds the CLI11 app together with the variables it writes to. The app keeps references to these
// members, so the object must stay at one address, which the heap allocation behind impl_
// provides.
struct CommandLineParser::Impl {
  CLI::App app;
  Error model_error;
  Error error;
  CommandLine line;

  // Bound values; whether each was given is read from its option's count.
  bool debug = false;
  std::string state_dir;
  std::string env;
  bool ipv4 = true;
  bool ipv6 = true;
  bool show_version = false;
  bool strict = false;
  bool once = false;
  bool sanity_only = false;
  std::vector<std::string> ip;
  bool json = false;
  bool exit_status = false;
  std::string hostname;
  std::string account;
  bool status_json = false;

  // The app owns the options and subcommands behind these pointers. A pointer stays null when
  // Build throws before setting it.
  CLI::Option* debug_opt = nullptr;
  CLI::Option* state_dir_opt = nullptr;
  CLI::Option* env_opt = nullptr;
  CLI::Option* ipv4_opt = nullptr;
  CLI::Option* ipv6_opt = nullptr;
  CLI::Option* version_opt = nullptr;
  CLI::Option* strict_opt = nullptr;
  CLI::Option* once_opt = nullptr;
  CLI::Option* sanity_opt = nullptr;
  CLI::Option* json_opt = nullptr;
  CLI::Option* exit_status_opt = nullptr;
  CLI::Option* hostname_opt = nullptr;
  CLI::Option* account_opt = nullptr;
  CLI::Option* status_json_opt = nullptr;
  CLI::App* api = nullptr;
  CLI::App* api_ok = nullptr;
  CLI::App* monitor = nullptr;
  CLI::App* check = nullptr;
  CLI::App* setup = nullptr;
  CLI::App* version = nullptr;
  CLI::App* status = nullptr;

  Impl(std::string name, std::string description) : app(std::move(description), std::move(name)) {
    try {
      Build();
    } catch (const CLI::Error& e) {
      model_error = Error::New(e.what());
    }
  }

  void Build() {
    // Must come before the subcommands are added, because CLI11 hands a new subcommand its
    // parent's formatter at that moment.
    app.formatter(std::make_shared<TreeFormatter>());
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
    app.get_formatter()->column_width(34);

    debug_opt = app.add_flag("--debug", debug, "Enable debug logging");
    state_dir_opt = app.add_option("--state-dir", state_dir, "Directory for storing state")
                        ->option_text("PATH ($MONITOR_STATE_DIR)");
    env_opt = app.add_option("-e,--env,--deploy-env", env, "Deployment environment (prod, test, devel)")
                  ->option_text("ENV ($DEPLOYMENT_MODE) [default: test]");

    api = app.add_subcommand("api", "check API connection")->fallthrough();
    // An option unknown to ok climbs to api and from there to the root, so both levels need
    // fallthrough().
    api_ok = api->add_subcommand("ok", "Check API connection")->fallthrough()->group("Commands");
    strict_opt = api_ok->add_flag("--strict", strict, "Exit with status 1 when any check failed");
    monitor = app.add_subcommand("monitor", "run monitor")->fallthrough();
    once_opt = monitor->add_flag("--once", once, "Only run once instead of forever");
    sanity_opt = monitor->add_flag("--sanity-only", sanity_only, "Only run the local sanity check");
    check = app.add_subcommand("check", "run a single check")->fallthrough();
    check->add_option("IP", ip, "IP addresses to check")->option_text("IP ...");
    json_opt = check->add_flag("--json", json, "Print one JSON object per server");
    exit_status_opt =
        check->add_flag("--exit-status", exit_status, "Exit with status 1 unless every server was measured");
    setup = app.add_subcommand("setup", "initial authentication and configuration")->fallthrough();
    hostname_opt = setup->add_option("--hostname", hostname, "Hostname to register (defaults to system hostname)")
                       ->option_text("TEXT");
    account_opt = setup->add_option("-a,--account", account, "Account identifier for registration")
                      ->option_text("TEXT");
    version = app.add_subcommand("version", "show version")->fallthrough();
    status = app.add_subcommand("status", "show the registration and what the running monitor does")->fallthrough();
    status_json_opt = status->add_flag("--json", status_json, "Print JSON instead of text");

    // Global options after the command name reach the root through
    // fallthrough(); these come after the commands in the help, as in the
    // option structure.
    ipv4_opt = app.add_flag("--ipv4,!--no-ipv4", ipv4, "IPv4 monitor (default)");
    // The "!" makes the second name store false in the same variable: --no-ipv6 gives a count of 1
    // and the value false.
    ipv6_opt = app.add_flag("--ipv6,!--no-ipv6", ipv6, "IPv6 monitor (default)");
    version_opt = app.add_flag("--version", show_version, "Show version (as the version command)");
    // No command at all is accepted here so that "--version" alone can parse; ClientCmd::Validate
    // reports a missing command.
    app.require_subcommand(0, 1);
    api->require_subcommand(0, 1);
  }

  void Collect() {
    CommandLine l;
    // The count tells a given option from a default: without --ipv4 the bound variable is still
    // true, but l.ipv4 stays empty and ClientCmd keeps its own value.
    if (debug_opt->count() > 0) l.debug = debug;
    if (state_dir_opt->count() > 0) l.state_dir = state_dir;
    if (env_opt->count() > 0) l.env = env;
    if (ipv4_opt->count() > 0) l.ipv4 = ipv4;
    if (ipv6_opt->count() > 0) l.ipv6 = ipv6;
    // Tested first, so the flag wins over a command on the same line: "--version monitor" gives
    // the command "version".
    if (version_opt->count() > 0) {
      l.command.push_back("version");
    } else if (api->parsed()) {
      l.command.push_back("api");
      if (api_ok->parsed()) {
        l.command.push_back("ok");
        if (strict_opt->count() > 0) l.strict = strict;
      }
    } else if (monitor->parsed()) {
      l.command.push_back("monitor");
      if (once_opt->count() > 0) l.once = once;
      if (sanity_opt->count() > 0) l.sanity_only = sanity_only;
    } else if (check->parsed()) {
      l.command.push_back("check");
      l.ip = ip;
      if (json_opt->count() > 0) l.json = json;
      if (exit_status_opt->count() > 0) l.exit_status = exit_status;
    } else if (setup->parsed()) {
      l.command.push_back("setup");
      if (hostname_opt->count() > 0) l.hostname = hostname;
      if (account_opt->count() > 0) l.account = account;
    } else if (version->parsed()) {
      l.command.push_back("version");
    } else if (status->parsed()) {
      l.command.push_back("status");
      if (status_json_opt->count() > 0) l.status_json = status_json;
    }
    line = std::move(l);
  }
};

CommandLineParser::CommandLineParser(std::string name, std::string description)
    : impl_(std::make_unique<Impl>(std::move(name), std::move(description))) {}

CommandLineParser::~CommandLineParser() = default;

const Error& CommandLineParser::model_error() const { return impl_->model_error; }

CommandLineParser::Outcome CommandLineParser::Parse(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Turns "help monitor" into "monitor --help" and "help" alone into "--help". A "help" further
  // along is left as an ordinary argument.
  if (!args.empty() && args.front() == "help") {
    args.erase(args.begin());
    args.push_back("--help");
  }
  // CLI11 takes its argument vector in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // CLI11 reports a help request by throwing, and its help exceptions derive from ParseError, so
    // their handlers must stand before that one.
    impl_->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Outcome::kHelp;
  } catch (const CLI::CallForAllHelp&) {
    return Outcome::kHelp;
  } catch (const CLI::ParseError& e) {
    impl_->error = Error::New(e.what());
    return Outcome::kUsageError;
  } catch (const std::exception& e) {
    impl_->error = Error::New(e.what());
    return Outcome::kUsageError;
  }
  impl_->Collect();
  return Outcome::kParsed;
}

const CommandLine& CommandLineParser::line() const { return impl_->line; }
const Error& CommandLineParser::error() const { return impl_->error; }

std::string CommandLineParser::Usage() const {
  const CLI::App* app = &impl_->app;
  std::string path = app->get_name();
  // Goes down one parsed command at a time: after "api ok", path is the root's name followed by
  // "api ok", and app points to ok. With no parsed command both stay at the root.
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (!sub->parsed()) continue;
      app = sub;
      path += " " + sub->get_name();
      deeper = true;
      break;
    }
  }
  try {
    // make_usage belongs to CLI::Formatter, not to the base type returned here. If the cast fails,
    // the short line still tells the user where to look.
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(impl_->app.get_formatter());
    if (!formatter) return "Run '" + path + " --help' for the options.\n";
    return formatter->make_usage(app, path) + "Run '" + path + " --help' for the " +
           (app == &impl_->app ? "commands and options" : "options") + ".\n";
  } catch (const std::exception& e) {
    return std::string("usage unavailable: ") + e.what() + "\n";
  }
}

std::string CommandLineParser::Help() const {
  try {
    // CLI11 passes this call on to the parsed subcommand, so after "check --help" the text is that
    // of check.
    return impl_->app.help();
  } catch (const std::exception& e) {
    return std::string("help unavailable: ") + e.what() + "\n";
  }
}

}  // namespace quorvel::frame
