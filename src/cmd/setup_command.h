// SetupCommand is the `setup` command: it registers this monitor with the
// service's HTTP API and stores the API key the service hands out. With both
// IP protocols wanted it sends one request over each (so the service learns
// both of the monitor's addresses), then shows the registration URL and
// polls until the owner has completed the registration on the web site.
//
// When an API key is already stored, checkCurrentConfig first reports what
// the monitor has (key, certificate, addresses); the registration then runs
// all the same, with the stored key in its Authorization header.
//
// A SetupCommand holds only its environment; Run may be called from any
// thread, one run at a time per SetupInputs.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "registration/setup_inputs.h"

namespace quorvel::registration {

class SetupCommand {
 public:
  SetupCommand() = default;
  explicit SetupCommand(SetupEnvironment environment) : environment_(std::move(environment)) {}

  // Returns when the service has accepted or completed the registration, sent
  // a text message, or on the first error. Cancelling `ctx` while the command
  // waits between requests ends it with "setup aborted".
  Error Run(const Context& ctx, const SetupInputs& in) const;

  // Logs the state of an already registered monitor. Never fails; bounded
  // to 5 seconds.
  void checkCurrentConfig(const Context& ctx, const SetupInputs& in) const;

 private:
  SetupEnvironment environment_;
};

}  // namespace quorvel::registration
