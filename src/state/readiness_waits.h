// ReadinessWaits holds the monitor back until it is configured (an API key,
// then a valid certificate) and live (a protocol testing or active). Each
// wait polls on its own backoff schedule on a Clock and wakes early on a
// change of the state (AppConfig::WaitForConfigChange); every wait ends when
// its context does.
//
// It works over the AppConfig interface and a full reload of the state (disk
// and API), so a fake state drives it in tests. Owned by the state object,
// which hands its own methods in; the waits may run on several threads at
// once (each call keeps its own schedule).
#pragma once

#include <functional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "state/app_config.h"

namespace quorvel::state {

struct ReadinessWaitsOptions {
  // The state directory, for the setup command the operator is shown.
  std::string state_dir;
  // Re-reads the state from disk and fetches it from the API.
  std::function<Error(const Context&)> reload;
  // The jitter of the backoff schedules (uniform in [0, 1)).
  std::function<double()> random;
  // Where the setup hint goes when standard input is a terminal.
  std::function<void(const std::string&)> write_stdout;
  std::function<bool()> stdin_is_terminal;
};

class ReadinessWaits {
 public:
  // `state` and `clock` must outlive the waits.
  ReadinessWaits(AppConfig& state, Clock& clock, ReadinessWaitsOptions options);

  // Until the state has an API key: reloads at 30 s growing to 5 min (10 min
  // to 4 h while the service refuses the key), telling the operator to run
  // setup. Succeeds, without a key, when `ctx` ends.
  Error WaitUntilAPIKey(const Context& ctx);
  // Until a valid certificate is installed: reloads at 4 s growing to 2 min.
  // Fails when the key is refused or `ctx` ends.
  Error WaitUntilCertificatesLoaded(const Context& ctx);
  // WaitUntilAPIKey, then WaitUntilCertificatesLoaded.
  Error WaitUntilConfigured(const Context& ctx);
  // WaitUntilConfigured, then until a protocol is live: woken by changes,
  // reloading at 60 s growing to 20 min. Succeeds when `ctx` ends.
  Error WaitUntilLive(const Context& ctx);

 private:
  AppConfig& state_;
  Clock& clock_;
  ReadinessWaitsOptions options_;
};

}  // namespace quorvel::state
