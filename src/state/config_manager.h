// ConfigManager keeps the state object current while the monitor runs: it
// reloads it (a full load: state file, certificate files, configuration
// fetch) 500 ms after the last change of state.json in the environment
// subdirectory (inotify), and on a timer (5 minutes after a successful
// reload, 2 minutes after a failed one); it logs protocol liveness changes.
// When the watch is lost (the directory removed, poll or read failing) it
// reloads once and goes on with the timer alone. The watcher thread only
// reports changes; the debounce and the timer both run on the reload task,
// on the manager's clock.
//
// Owned by AppConfig::Manager, which runs it over the state object (as a
// ManagedState) until its context ends; its task runs until the given
// context ends or the manager is destroyed, which cancels and joins it. Not
// copyable; Start and the destructor are the whole interface.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "state/managed_state.h"

namespace quorvel::state {

struct ConfigManagerOptions {
  // Clock of the reload timer and of the debounce; null means the clock of
  // the managed state.
  Clock* clock = nullptr;
  std::chrono::milliseconds debounce{500};
  // The watcher thread's poll(2) and read(2) of the inotify descriptor;
  // null means the system calls. Tests make them fail.
  std::function<int(pollfd* fds, nfds_t count, int timeout_ms)> poll;
  std::function<ssize_t(int fd, void* buffer, size_t size)> read;
};

class ConfigManager {
 public:
  static std::unique_ptr<ConfigManager> Start(const Context& ctx, ManagedState& config,
                                              ConfigManagerOptions options);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

 private:
  // What the watcher thread tells the reload task. kChanged: the state file
  // changed (at `Pending::at`), which starts or restarts the debounce.
  // kWatchError: an error the watch survives (a queue overflow lost events).
  // kEventsClosed: the watch is gone (the directory was removed).
  // kWatchFailed: the watcher cannot go on (poll or read failed) and ends
  // after reporting its error.
  enum class Signal { kChanged, kWatchError, kEventsClosed, kWatchFailed };
  struct Pending {
    Signal signal;
    Error err;
    Clock::SteadyTime at;
  };

  ConfigManager(const Context& ctx, ManagedState& config, ConfigManagerOptions options);
  void SetUpWatcher();
  void RunReloadTask();
  void RunWatcher();
  void Raise(Signal signal, Error err = Error());
  // Runs one load; returns when the next timed reload is due.
  std::chrono::nanoseconds Reload(const Context& ctx);
  void StopWatcher();

  ManagedState& config_;
  ConfigManagerOptions options_;
  Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  log::Logger logger_;

  std::string dir_;
  std::string file_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends the watcher thread
  std::thread watcher_;
  std::thread task_;

  mutable std::mutex mu_;
  std::vector<Pending> pending_;
  CancelFunc wake_;

  bool last_live_v4_ = false;
  bool last_live_v6_ = false;
};

}  // namespace quorvel::state
