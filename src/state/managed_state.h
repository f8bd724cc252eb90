// ManagedState is the state object as the configuration manager sees it:
// the file whose changes call for a reload, the reload itself, and the
// per-protocol settings whose liveness the manager logs. appConfig
// implements it; tests of the manager may hand in their own.
//
// Implementations must be safe for concurrent use: the manager calls them
// from its reload task while the rest of the process uses the object.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "state/ip_config.h"

namespace quorvel::state {

class ManagedState {
 public:
  virtual ~ManagedState() = default;

  // The clock the manager runs on unless it is given one.
  virtual Clock& clock() const = 0;
  // The state file (state.json of the environment subdirectory).
  virtual std::string StateFilePath() const = 0;
  // A full reload: the state file, the certificate files and the
  // configuration fetch.
  virtual Error Reload(const Context& ctx) = 0;
  virtual IPConfig IPv4() const = 0;
  virtual IPConfig IPv6() const = 0;
};

}  // namespace quorvel::state
