#include "state/config_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/logfmt.h"
#include "core/system_error.h"
#include "core/thread_name.h"

namespace quorvel::state {

namespace {

using std::chrono::minutes;

// Names the operations for the log. A rename onto the file shows as CREATE and a rename away from
// it as RENAME, so a save that renames its temporary file into place is logged as CREATE.
std::string EventText(uint32_t mask, const std::string& path) {
  std::string ops;
  auto add = [&](const char* name) {
    if (!ops.empty()) ops += "|";
    ops += name;
  };
  if (mask & (IN_CREATE | IN_MOVED_TO)) add("CREATE");
  if (mask & IN_MODIFY) add("WRITE");
  if (mask & IN_DELETE) add("REMOVE");
  if (mask & IN_MOVED_FROM) add("RENAME");
  if (mask & IN_ATTRIB) add("CHMOD");
  return ops + " " + log::Quote(path);
}

// Null means no address is set; an address that is set but not valid is logged as an empty string.
log::Value OptionalIP(const IPConfig& config) {
  if (!config.IP) return log::Value(nullptr);
  return log::Value(config.IP->IsValid() ? config.IP->String() : std::string());
}

}  // namespace

std::unique_ptr<ConfigManager> ConfigManager::Start(const Context& ctx, ManagedState& config,
                                                    ConfigManagerOptions options) {
  std::unique_ptr<ConfigManager> manager(new ConfigManager(ctx, config, options));
  manager->SetUpWatcher();
  manager->task_ = std::thread([m = manager.get()] { SetThreadName("config-reload"); m->RunReloadTask(); });
  return manager;
}

ConfigManager::ConfigManager(const Context& ctx, ManagedState& config, ConfigManagerOptions options)
    : config_(config),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : config.clock()),
      logger_(log::FromContext(ctx).WithGroup("appconfig-manager")) {
  auto [child, cancel] = WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
}

ConfigManager::~ConfigManager() {
  cancel_();
  {
    std::lock_guard guard(mu_);
    if (wake_) wake_();
  }
  // The task calls StopWatcher itself on its way out. Joining first keeps the two calls from
  // touching the same descriptors and thread at once.
  if (task_.joinable()) task_.join();
  StopWatcher();
}

void ConfigManager::SetUpWatcher() {
  const std::string path = config_.StateFilePath();
  const size_t slash = path.rfind('/');
  dir_ = slash == std::string::npos ? "." : path.substr(0, slash);
  file_ = slash == std::string::npos ? path : path.substr(slash + 1);

  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    logger_.Warn("failed to create file watcher, falling back to timer-only reloading",
                 {{"err", SystemError("inotify_init1", errno)}});
    return;
  }
  const uint32_t mask = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
  if (::inotify_add_watch(inotify_fd_, dir_.c_str(), mask) < 0) {
    logger_.Warn("failed to watch state file directory, falling back to timer-only reloading",
                 {{"dir", dir_}, {"err", SystemError("inotify_add_watch " + dir_, errno)}});
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    logger_.Warn("failed to create file watcher, falling back to timer-only reloading",
                 {{"err", SystemError("eventfd", errno)}});
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  logger_.Debug("watching state file directory for changes", {{"dir", dir_}, {"file", file_}});
  watcher_ = std::thread([this] { SetThreadName("config-watch"); RunWatcher(); });
}

void ConfigManager::StopWatcher() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  // The watcher must have ended before the descriptors are closed, or it could poll a number that
  // has since been reused.
  if (watcher_.joinable()) watcher_.join();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  // With both fields at -1 and the thread joined, a second call does nothing.
  inotify_fd_ = -1;
  stop_fd_ = -1;
}

void ConfigManager::Raise(Signal signal, Error err) {
  // Taken before waiting for the lock, so the debounce counts from when the change was noticed.
  const Clock::SteadyTime at = clock_.Now();
  CancelFunc wake;
  {
    std::lock_guard guard(mu_);
    pending_.push_back({signal, std::move(err), at});
    // Queuing and copying `wake_` in one locked step pairs with the swap in RunReloadTask: a
    // signal is either found by that swap or finds a sleep to cancel, so no wake-up is lost. The
    // call itself is made outside the lock.
    wake = wake_;
  }
  if (wake) wake();
}

// Reads inotify events and applies the matching rule; what the reload task
// must act on is raised as a Signal.
void ConfigManager::RunWatcher() {
  // Our own saves write "<file>.tmp.<random>", which never matches; their
  // rename onto the state file does. "<file>.tmp" renamed away is what a
  // writer using the plain temporary name produces.
  const std::string temp_name = file_ + ".tmp";
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = options_.poll ? options_.poll(fds, 2, -1) : ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Raise(Signal::kWatchFailed, SystemError("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = options_.read ? options_.read(inotify_fd_, buffer, sizeof buffer)
                                    : ::read(inotify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // The descriptor stays readable: going on would report the same
      // failure (and reload) in a tight loop.
      Raise(Signal::kWatchFailed, SystemError("read inotify", errno));
      return;
    }
    bool gone = false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        Raise(Signal::kWatchError, Error::New("inotify event queue overflow"));
        continue;
      }
      if (event->mask & IN_IGNORED) {  // the directory itself went away
        gone = true;
        continue;
      }
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      const bool create = event->mask & (IN_CREATE | IN_MOVED_TO);
      const bool write = event->mask & IN_MODIFY;
      const bool rename = event->mask & IN_MOVED_FROM;
      const bool relevant_op = create || write || rename;
      const bool matches = relevant_op && (name == file_ || (name == temp_name && rename));
      if (!matches) continue;
      logger_.Debug("state file changed, triggering reload",
                    {{"event", EventText(event->mask, dir_ + "/" + name)}, {"file", file_}});
      Raise(Signal::kChanged);
    }
    if (gone) {
      Raise(Signal::kEventsClosed);
      return;
    }
  }
}

void ConfigManager::RunReloadTask() {
  Clock::SteadyTime due = clock_.Now() + minutes(5);
  // While a change waits out the debounce: options_.debounce after the last
  // change seen; kNoDebounce otherwise (later than any time a clock shows).
  constexpr Clock::SteadyTime kNoDebounce = Clock::SteadyTime::max();
  Clock::SteadyTime debounce_due = kNoDebounce;
  bool watching = inotify_fd_ >= 0;
  for (;;) {
    std::vector<Pending> signals;
    std::pair<Context, CancelFunc> wake;
    {
      std::lock_guard guard(mu_);
      signals.swap(pending_);
      if (signals.empty()) {
        wake = WithCancel(ctx_);
        wake_ = wake.second;
      }
    }
    if (signals.empty()) {
      const Clock::SteadyTime until = std::min(due, debounce_due);
      (void)clock_.Sleep(wake.first, until - clock_.Now());  // a wake-up or the stop is read on the next turn
      {
        std::lock_guard guard(mu_);
        wake_ = nullptr;
      }
      wake.second();
    }
    if (ctx_.Done()) {
      logger_.Info("AppConfig hot reloader shutting down");
      StopWatcher();
      return;
    }
    if (signals.empty()) {
      const Clock::SteadyTime now = clock_.Now();
      if (debounce_due != kNoDebounce && now >= debounce_due) {
        debounce_due = kNoDebounce;
        logger_.Debug("debounce timer fired, triggering reload");
        due = clock_.Now() + Reload(ctx_);
      } else if (now >= due) {
        logger_.Debug("timer triggered reload");
        due = clock_.Now() + Reload(ctx_);
      }
      continue;  // else woken by a signal; taken on the next turn
    }
    bool reload = false;
    for (const auto& [signal, err, at] : signals) {
      switch (signal) {
        case Signal::kChanged:
          debounce_due = at + options_.debounce;
          break;
        case Signal::kWatchError:
          logger_.Warn("file watcher error", {{"err", err}});
          reload = true;
          break;
        case Signal::kEventsClosed:
          if (watching) logger_.Warn("file watcher events channel closed");
          watching = false;
          debounce_due = kNoDebounce;  // the reload below reads what changed
          reload = true;
          break;
        case Signal::kWatchFailed:
          // The watcher's last error, then the end of its error queue.
          logger_.Warn("file watcher error", {{"err", err}});
          if (watching) logger_.Warn("file watcher error channel closed");
          watching = false;
          debounce_due = kNoDebounce;
          reload = true;
          break;
      }
    }
    if (reload) due = clock_.Now() + Reload(ctx_);
  }
}

std::chrono::nanoseconds ConfigManager::Reload(const Context& ctx) {
  std::chrono::nanoseconds next = minutes(5);
  if (Error err = config_.Reload(ctx)) {
    logger_.Warn("failed to reload AppConfig", {{"err", err}});
    next = minutes(2);
  } else {
    logger_.Debug("AppConfig reloaded successfully");
    const IPConfig v4 = config_.IPv4();
    const IPConfig v6 = config_.IPv6();
    const bool live_v4 = v4.IsLive();
    const bool live_v6 = v6.IsLive();
    if (live_v4 != last_live_v4_) {
      logger_.Info("IPv4 protocol status changed", {{"previous", last_live_v4_},
                                                    {"current", live_v4},
                                                    {"status", v4.Status},
                                                    {"ip", OptionalIP(v4)}});
      last_live_v4_ = live_v4;
    }
    if (live_v6 != last_live_v6_) {
      logger_.Info("IPv6 protocol status changed", {{"previous", last_live_v6_},
                                                    {"current", live_v6},
                                                    {"status", v6.Status},
                                                    {"ip", OptionalIP(v6)}});
      last_live_v6_ = live_v6;
    }
  }
  logger_.Debug("scheduling next AppConfig reload", {{"duration", next}});
  return next;
}

}  // namespace quorvel::state
