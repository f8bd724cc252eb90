#include "frame/commands.h"

namespace quorvel::frame {

Error NotAvailable(const Context&, ClientCmd& cmd) {
  return Error::New(cmd.Command + ": not available in this build");
}

Wiring DefaultWiring() {
  Wiring w;
  w.commands = {
      {"api ok", NotAvailable},
      {"monitor", NotAvailable},
      {"check", NotAvailable},
      {"setup", NotAvailable},
      {"version", [](const Context&, ClientCmd& cmd) { return cmd.Version.Run(); }},
  };
  // Creates ClientCmd's application state object for every command but
  // `version`; nothing until the state subsystem is wired in.
  w.app_config = nullptr;
  return w;
}

}  // namespace quorvel::frame
