#include "mqtt/connection_manager.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/system_error.h"
#include "core/thread_name.h"
#include "mqtt/mosquitto_message.h"
#include "mqtt/tls_context.h"

namespace quorvel::mqtt {
namespace {

// How long an orderly stop waits for the farewell message's
// acknowledgement, and then for the DISCONNECT to leave the socket.
constexpr Clock::Duration kFarewellWait = std::chrono::seconds(1);
constexpr Clock::Duration kDisconnectWait = std::chrono::seconds(1);

// mosquitto_lib_init is not thread safe, and Start() may run on several threads at once, hence
// call_once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Error LibraryError(const std::string& op, int rc) {
  if (rc == MOSQ_ERR_ERRNO) return SystemError(op, errno);
  return Error::New(op + ": " + mosquitto_strerror(rc));
}

}  // namespace

Result<std::shared_ptr<ConnectionManager>> ConnectionManager::Start(const Context& ctx, ConnectionSettings settings,
                                                                    ConnectionCallbacks callbacks) {
  InitLibrary();
  if (!settings.ssl_ctx) return Error::New("mqtt client: no TLS context");
  if (settings.host.empty()) return Error::New("mqtt client: no broker host");
  if (settings.client_id.empty()) return Error::New("mqtt client: no client identifier");
  std::shared_ptr<ConnectionManager> m(new ConnectionManager(ctx, std::move(settings), std::move(callbacks)));
  m->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m->wake_fd_ < 0) return SystemError("mqtt client: eventfd", errno);
  // The first client is created here so that a library that cannot create
  // one fails Start() rather than the background thread.
  if (Error err = m->CreateClient(true)) return err;
  // A stop wakes whoever waits on the queue: the receiving thread, and the
  // library's thread waiting for room for a message.
  m->wake_on_stop_ = m->stop_ctx_.OnCancel([raw = m.get()] {
    raw->Wake();
    std::lock_guard l(raw->queue_mu_);
    raw->queue_cv_.notify_all();
    raw->room_cv_.notify_all();
  });
  // Deadlines on the clock (connect, publications, the farewell) are looked
  // at again whenever the clock moves other than with real time.
  m->time_listener_ = m->clock().AddTimeListener([raw = m.get()] { raw->Wake(); });
  try {
    m->thread_ = std::thread([raw = m.get()] { SetThreadName("mqtt"); raw->Run(); });
    m->receiver_ = std::thread([raw = m.get()] { SetThreadName("mqtt-receive"); raw->Receive(); });
    if (m->settings_.refresh_interval.count() > 0 && m->callbacks_.on_refresh) {
      m->refresher_ = std::thread([raw = m.get()] { SetThreadName("mqtt-refresh"); raw->Refresh(); });
    }
  } catch (const std::system_error& e) {
    m->Close();
    return SystemError("mqtt client", e);
  }
  return m;
}

// stop_ctx_ derives from the caller's context, so its end stops the manager. done_ctx_ hangs off
// Background() instead: it must end when the work has finished, not when the stop is requested.
ConnectionManager::ConnectionManager(const Context& ctx, ConnectionSettings settings, ConnectionCallbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {
  std::tie(stop_ctx_, stop_) = WithCancel(ctx);
  std::tie(done_ctx_, done_) = WithCancel(Context::Background());
}

ConnectionManager::~ConnectionManager() {
  Close();
  DestroyClient();
  wake_on_stop_ = CancelRegistration();  // its callback writes to wake_fd_
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionManager::Wake() {
  const uint64_t one = 1;
  // Fails only when the counter is full, which wakes the loop as well.
  (void)!::write(wake_fd_, &one, sizeof(one));
}

Clock& ConnectionManager::clock() const { return settings_.clock ? *settings_.clock : RealClock(); }

void ConnectionManager::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  stop_();
  {
    std::lock_guard l(queue_mu_);
    queue_cv_.notify_all();
    room_cv_.notify_all();
  }
  {
    std::lock_guard l(state_mu_);
    state_cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (receiver_.joinable()) receiver_.join();
  if (refresher_.joinable()) refresher_.join();
  if (time_listener_ != 0) clock().RemoveTimeListener(time_listener_);
  time_listener_ = 0;
  done_();
}

bool ConnectionManager::Connected() const {
  std::lock_guard l(state_mu_);
  return connected_;
}

Error ConnectionManager::AwaitConnection(const Context& ctx) {
  auto wake = [this] {
    std::lock_guard l(state_mu_);
    state_cv_.notify_all();
  };
  // Registered before state_mu_ is taken because wake locks it: run on this thread under the lock,
  // it would deadlock.
  CancelRegistration on_ctx = ctx.OnCancel(wake);
  CancelRegistration on_stop = stop_ctx_.OnCancel(wake);
  std::unique_lock l(state_mu_);
  state_cv_.wait(l, [&] { return connected_ || ctx.Done() || stop_ctx_.Done(); });
  // Tested first, so a connection that is up counts as success even if a context ended at the same
  // moment.
  if (connected_) return Error();
  if (ctx.Done()) return ctx.Err();
  return Error::New("connection manager stopped");
}

Error ConnectionManager::Publish(const Context& ctx, const Message& message) {
  if (ctx.Done()) return ctx.Err();
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
  };
  auto outcome = std::make_shared<Outcome>();
  PublishAsync(message, [outcome](const Error& err) {
    std::lock_guard l(outcome->mu);
    outcome->err = err;
    outcome->cv.notify_all();
  });
  CancelRegistration on_ctx = ctx.OnCancel([outcome] {
    std::lock_guard l(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock l(outcome->mu);
  outcome->cv.wait(l, [&] { return outcome->err.has_value() || ctx.Done(); });
  if (outcome->err) return *outcome->err;
  return ctx.Err();
}

void ConnectionManager::PublishAsync(const Message& message, std::function<void(const Error&)> done) {
  mosquitto_property* props = nullptr;
  if (Error err = PublishProperties(message, &props)) {
    if (done) done(err);
    return;
  }
  Error failed;
  {
    std::lock_guard client_lock(client_mu_);
    // Held across the call, so the answer (on the manager thread) finds the
    // publication registered.
    std::lock_guard l(state_mu_);
    if (!connected_ || client_ == nullptr) {
      failed = Error::New("publish: not connected");
    } else {
      int mid = 0;
      const int rc = mosquitto_publish_v5(client_, &mid, message.topic.c_str(),
                                          static_cast<int>(message.payload.size()), message.payload.data(),
                                          message.qos, message.retain, props);
      if (rc != MOSQ_ERR_SUCCESS) {
        failed = LibraryError("publish", rc);
      } else if (message.qos > 0) {
        pending_publications_[mid] = {std::move(done), clock().Now() + settings_.publish_timeout};
        done = nullptr;
      }
    }
  }
  // The library only queues the message: the loop sends it, and for QoS 1
  // and 2 keeps its deadline.
  if (!failed) Wake();
  mosquitto_property_free_all(&props);
  if (done) done(failed);
}

Error ConnectionManager::Subscribe(const std::vector<std::string>& topics, int qos,
                                   std::function<void(const SubscribeResult&)> done) {
  std::vector<char*> filters;
  filters.reserve(topics.size());
  for (const auto& t : topics) filters.push_back(const_cast<char*>(t.c_str()));
  std::lock_guard client_lock(client_mu_);
  std::lock_guard l(state_mu_);
  if (!connected_ || client_ == nullptr) return Error::New("subscribe: not connected");
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(filters.size()), filters.data(), qos,
                                              0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return LibraryError("subscribe", rc);
  pending_subscriptions_[mid] = std::move(done);
  Wake();
  return Error();
}

// Sends nothing itself: RunSession() sees the stop after its current loop slice and has
// EndSession() send the DISCONNECT.
Error ConnectionManager::Disconnect(const Context&) {
  stop_();
  return Error();
}

Error ConnectionManager::CreateClient(bool clean_start) {
  DestroyClient();
  mosquitto* m = mosquitto_new(settings_.client_id.c_str(), clean_start, this);
  if (m == nullptr) return SystemError("mqtt client", errno);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Receive Maximum: the broker sends no more unacknowledged QoS 1 and 2
  // messages than the queue holds.
  mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM,
                       static_cast<int>(std::clamp<size_t>(settings_.receive_queue_limit, 1, 65535)));
  mosquitto_threaded_set(m, true);
  // Our own context: the library adds neither its trust store nor its host
  // name check (the context has ours).
  mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  int rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, settings_.ssl_ctx.get());
  if (rc == MOSQ_ERR_SUCCESS && settings_.will) {
    const Message& will = *settings_.will;
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_WILL_DELAY_INTERVAL, settings_.will_delay_seconds);
    if (will.message_expiry) {
      mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *will.message_expiry);
    }
    rc = mosquitto_will_set_v5(m, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                               will.qos, will.retain, props);
    if (rc != MOSQ_ERR_SUCCESS) mosquitto_property_free_all(&props);  // ours only on failure
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m);
    return LibraryError("mqtt client", rc);
  }
  mosquitto_connect_v5_callback_set(m, &ConnectionManager::OnConnect);
  mosquitto_disconnect_v5_callback_set(m, &ConnectionManager::OnDisconnect);
  mosquitto_message_v5_callback_set(m, &ConnectionManager::OnMessage);
  mosquitto_publish_v5_callback_set(m, &ConnectionManager::OnPublish);
  mosquitto_subscribe_v5_callback_set(m, &ConnectionManager::OnSubscribe);
  mosquitto_log_callback_set(m, &ConnectionManager::OnLog);
  std::lock_guard client_lock(client_mu_);
  client_ = m;
  client_clean_start_ = clean_start;
  return Error();
}

void ConnectionManager::DestroyClient() {
  mosquitto* m;
  {
    std::lock_guard client_lock(client_mu_);
    m = client_;
    client_ = nullptr;
    std::lock_guard l(state_mu_);
    pending_subscriptions_.clear();
  }
  // The session's unanswered publications die with its client.
  FailPublications(Error::New("publish: the connection ended before the broker answered"));
  if (m != nullptr) mosquitto_destroy(m);
}

void ConnectionManager::FailPublications(const Error& err) {
  std::map<int, PendingPublication> failed;
  {
    std::lock_guard l(state_mu_);
    failed.swap(pending_publications_);
  }
  for (auto& [mid, p] : failed) {
    if (p.done) p.done(err);
  }
}

void ConnectionManager::ExpirePublications() {
  const Clock::SteadyTime now = clock().Now();
  std::vector<std::function<void(const Error&)>> expired;
  {
    std::lock_guard l(state_mu_);
    for (auto it = pending_publications_.begin(); it != pending_publications_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.done));
        it = pending_publications_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (expired.empty()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.publish_timeout).count();
  const Error err =
      Error::New("publish: no answer from the broker within " + std::to_string(seconds) + "s");
  for (auto& done : expired) {
    if (done) done(err);
  }
}

void ConnectionManager::DrainWake() {
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof(count));
}

std::chrono::steady_clock::time_point ConnectionManager::KeepAliveDue() const {
  return std::min(last_read_, last_write_) + settings_.keep_alive;
}

int ConnectionManager::PollTimeoutMs(Clock::SteadyTime until) const {
  using std::chrono::nanoseconds;
  nanoseconds wait = nanoseconds::max();
  if (until != Clock::SteadyTime::max()) wait = until - clock().Now();
  if (settings_.keep_alive.count() > 0) wait = std::min(wait, KeepAliveDue() - std::chrono::steady_clock::now());
  if (wait == nanoseconds::max()) return -1;
  if (wait <= nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Clock::SteadyTime ConnectionManager::NextPublicationDeadline() const {
  std::lock_guard l(state_mu_);
  Clock::SteadyTime next = Clock::SteadyTime::max();
  for (const auto& [mid, p] : pending_publications_) next = std::min(next, p.deadline);
  return next;
}

// mosquitto_loop's work, waiting in poll() instead of a time slice: for the
// socket (readable; writable while the library has something to send), for
// the wake-up descriptor (a stop, a message or subscription queued by
// another thread, the clock moved), until `until` on the clock, and until
// the keep-alive is due. libmosquitto keeps the keep-alive itself, in whole
// seconds of the system's monotonic clock, from the last packet it read and
// the last it wrote; the loop wakes for it on that clock, not on ours.
int ConnectionManager::LoopOnce(Clock::SteadyTime until) {
  const int fd = mosquitto_socket(client_);
  if (fd < 0) return MOSQ_ERR_NO_CONN;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (mosquitto_want_write(client_)) fds[0].events |= POLLOUT;
  if (::poll(fds, 2, PollTimeoutMs(until)) < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
  const bool woken = (fds[1].revents & POLLIN) != 0;
  if (woken) DrainWake();
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const int rc = mosquitto_loop_read(client_, 1);
    last_read_ = std::chrono::steady_clock::now();
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0) return rc;
  }
  // Woken by a message queued meanwhile: write without waiting to be asked.
  if ((fds[0].revents & POLLOUT) != 0 || (woken && mosquitto_want_write(client_))) {
    const int rc = mosquitto_loop_write(client_, 1);
    last_write_ = std::chrono::steady_clock::now();
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client_) < 0) return rc;
  }
  // When the keep-alive is due the library sends PINGREQ (or gives up on a
  // broker that did not answer the last) and counts afresh from now.
  const auto now = std::chrono::steady_clock::now();
  if (settings_.keep_alive.count() > 0 && now >= KeepAliveDue()) last_read_ = last_write_ = now;
  return mosquitto_loop_misc(client_);
}

Error ConnectionManager::Connect() {
  connack_rc_.reset();
  connack_reason_.reset();
  disconnect_rc_.reset();
  orderly_disconnect_ = false;
  last_tls_log_.clear();
  (void)TakeVerifyFailure(settings_.ssl_ctx.get());  // a reason left by an earlier handshake
  if (settings_.password) {
    if (std::optional<std::string> p = settings_.password()) password_ = *p;
  }
  mosquitto_username_pw_set(client_, settings_.username.empty() ? nullptr : settings_.username.c_str(),
                            password_.empty() ? nullptr : password_.c_str());

  const Clock::SteadyTime deadline = clock().Now() + settings_.connect_timeout;
  // The CONNECT properties are only taken by the blocking connect call,
  // which also opens the TCP connection blocking and without a time limit.
  // Given an invalid port it stores the properties and fails before any
  // network activity; the non-blocking connect then sends them, and the
  // loop below bounds the attempt.
  mosquitto_property* props = nullptr;
  mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, settings_.session_expiry_seconds);
  if (settings_.maximum_packet_size > 0) {
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, settings_.maximum_packet_size);
  }
  int rc = mosquitto_connect_bind_v5(client_, settings_.host.c_str(), -1,
                                     static_cast<int>(settings_.keep_alive.count()), nullptr, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_INVAL) return LibraryError("connect properties", rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_UNKNOWN : rc);
  rc = mosquitto_connect_bind_async(client_, settings_.host.c_str(), settings_.port,
                                    static_cast<int>(settings_.keep_alive.count()), nullptr);
  // A loopback connection may be up at once, and the library then makes
  // the TLS handshake inside the call.
  if (rc == MOSQ_ERR_TLS) return TLSFailure(rc);
  if (rc != MOSQ_ERR_SUCCESS) return LibraryError("connect", rc);
  last_read_ = last_write_ = std::chrono::steady_clock::now();

  // The TLS handshake and the CONNACK arrive through the loop. The library
  // does not notice a refused TCP connection by itself; look at the socket
  // until it is connected.
  bool tcp_up = false;
  while (!connack_rc_) {
    if (stop_ctx_.Done()) return stop_ctx_.Err();
    if (clock().Now() >= deadline) return Error::New("connect: no CONNACK within the connect timeout");
    if (!tcp_up) {
      pollfd p[2] = {{mosquitto_socket(client_), POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      if (p[0].fd < 0) return Error::New("connect: no socket");
      if (::poll(p, 2, PollTimeoutMs(deadline)) > 0) {
        if (p[1].revents & POLLIN) DrainWake();
        if (p[0].revents == 0) continue;  // woken: look at the stop and the deadline again
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        ::getsockopt(p[0].fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof(peer);
        if (so_error == 0 && ::getpeername(p[0].fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
          so_error = (p[0].revents & POLLHUP) ? ECONNREFUSED : errno;
        }
        if (so_error != 0) {
          return SystemError("dial " + settings_.host + ":" + std::to_string(settings_.port), so_error);
        }
        tcp_up = true;
      }
      continue;
    }
    const int loop_rc = LoopOnce(deadline);
    if (connack_rc_) break;
    if (loop_rc == MOSQ_ERR_TLS) return TLSFailure(loop_rc);
    if (loop_rc != MOSQ_ERR_SUCCESS) return LibraryError("connect", loop_rc);
  }
  if (*connack_rc_ != 0) {
    std::string text = "connack: " + std::string(mosquitto_reason_string(*connack_rc_));
    if (connack_reason_ && !connack_reason_->empty()) text += ": " + *connack_reason_;
    return Error::New(text);
  }
  return Error();
}

// The library says only that TLS failed: the reason is the verification's
// (kept by our TLS context) or, for a failure the broker reported, the
// library's last OpenSSL error line.
Error ConnectionManager::TLSFailure(int rc) {
  std::string reason = TakeVerifyFailure(settings_.ssl_ctx.get());
  if (reason.empty() && !last_tls_log_.empty()) reason = "tls: " + last_tls_log_;
  if (reason.empty()) return LibraryError("connect", rc);
  return Error::New("connect: " + reason);
}

void ConnectionManager::Run() {
  bool ever_connected = false;
  bool first_attempt = true;
  while (!stop_ctx_.Done()) {
    if (!first_attempt) {
      if (Error err = CreateClient(!ever_connected)) {
        if (callbacks_.on_client_error) callbacks_.on_client_error(err);
        (void)clock().Sleep(stop_ctx_, settings_.reconnect_delay);  // the loop condition reads a stop
        continue;
      }
    }
    first_attempt = false;

    if (Error err = Connect()) {
      DestroyClient();
      if (stop_ctx_.Done()) break;
      if (callbacks_.on_connect_error) callbacks_.on_connect_error(err);
      (void)clock().Sleep(stop_ctx_, settings_.reconnect_delay);  // the loop condition reads a stop
      continue;
    }

    ever_connected = true;
    {
      std::lock_guard client_lock(client_mu_);
      std::lock_guard l(state_mu_);
      connected_ = true;
      state_cv_.notify_all();
    }
    if (callbacks_.on_connection_up) callbacks_.on_connection_up(*this);
    RunSession();
    DestroyClient();
  }
  {
    std::lock_guard l(state_mu_);
    stopped_ = true;
    state_cv_.notify_all();
  }
  done_();
}

void ConnectionManager::RunSession() {
  int loop_rc = MOSQ_ERR_SUCCESS;
  while (!stop_ctx_.Done()) {
    loop_rc = LoopOnce(NextPublicationDeadline());
    if (loop_rc != MOSQ_ERR_SUCCESS || disconnect_rc_) break;
    ExpirePublications();
  }
  if (stop_ctx_.Done() && !disconnect_rc_ && loop_rc == MOSQ_ERR_SUCCESS) {
    EndSession(true);
    return;
  }
  EndSession(false);
  if (stop_ctx_.Done() && !disconnect_rc_) return;
  const int rc = disconnect_rc_.value_or(loop_rc);
  if (disconnect_rc_ && (rc == 0 || rc >= 0x80)) {
    if (callbacks_.on_server_disconnect) callbacks_.on_server_disconnect(rc);
  } else if (callbacks_.on_client_error) {
    callbacks_.on_client_error(LibraryError("connection lost", rc));
  }
}

void ConnectionManager::EndSession(bool orderly) {
  {
    std::lock_guard client_lock(client_mu_);
    std::lock_guard l(state_mu_);
    connected_ = false;
    state_cv_.notify_all();
  }
  if (callbacks_.on_connection_down) callbacks_.on_connection_down();
  if (!orderly) return;
  orderly_disconnect_ = true;
  // A normal DISCONNECT (reason 0) makes the broker discard the will: the
  // farewell must then have taken its place. Without its acknowledgement
  // the broker is asked for the will.
  const bool farewell_failed = settings_.farewell && !SendFarewell();
  const int reason = farewell_failed ? MQTT_RC_DISCONNECT_WITH_WILL_MSG : 0;
  if (mosquitto_disconnect_v5(client_, reason, nullptr) != MOSQ_ERR_SUCCESS) return;
  // The library closes the connection once the DISCONNECT is written.
  const Clock::SteadyTime deadline = clock().Now() + kDisconnectWait;
  while (!disconnect_rc_ && clock().Now() < deadline) {
    if (LoopOnce(deadline) != MOSQ_ERR_SUCCESS) break;
  }
}

// On the manager thread, after connected_ went false: nobody else publishes.
bool ConnectionManager::SendFarewell() {
  std::optional<Message> message = settings_.farewell();
  if (!message) return false;
  mosquitto_property* props = nullptr;
  if (PublishProperties(*message, &props)) return false;
  bool answered = false;
  bool accepted = false;
  int mid = 0;
  {
    std::lock_guard l(state_mu_);
    const int rc = mosquitto_publish_v5(client_, &mid, message->topic.c_str(),
                                        static_cast<int>(message->payload.size()), message->payload.data(), 1,
                                        message->retain, props);
    if (rc == MOSQ_ERR_SUCCESS) {
      pending_publications_[mid] = {[&](const Error& err) {
                                      answered = true;
                                      accepted = !err;
                                    },
                                    Clock::SteadyTime::max()};
    }
  }
  mosquitto_property_free_all(&props);
  const Clock::SteadyTime deadline = clock().Now() + kFarewellWait;
  while (!answered && !disconnect_rc_ && clock().Now() < deadline) {
    if (LoopOnce(deadline) != MOSQ_ERR_SUCCESS) break;
  }
  // Its callback refers to this frame.
  std::lock_guard l(state_mu_);
  pending_publications_.erase(mid);
  return accepted;
}

void ConnectionManager::Receive() {
  for (;;) {
    Message message;
    {
      std::unique_lock l(queue_mu_);
      queue_cv_.wait(l, [&] { return !queue_.empty() || stop_ctx_.Done(); });
      if (stop_ctx_.Done()) return;
      message = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= message.payload.size();
      room_cv_.notify_all();
    }
    if (callbacks_.on_message) callbacks_.on_message(message);
  }
}

void ConnectionManager::Refresh() {
  // The first refresh comes one full interval after the start, and the time on_refresh takes adds
  // to the next gap.
  while (!clock().Sleep(stop_ctx_, settings_.refresh_interval)) {
    callbacks_.on_refresh(*this);
  }
}

void ConnectionManager::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
  auto* m = static_cast<ConnectionManager*>(self);
  m->connack_rc_ = rc;
  char* reason = nullptr;
  if (props && mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &reason, false) != nullptr) {
    m->connack_reason_ = reason ? reason : "";
  }
  // The library allocates the string and leaves it to the caller to free.
  std::free(reason);
}

void ConnectionManager::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* m = static_cast<ConnectionManager*>(self);
  m->disconnect_rc_ = rc;
}

void ConnectionManager::CountDrop(const std::string& reason) {
  if (settings_.dropped_messages) settings_.dropped_messages->fetch_add(1, std::memory_order_relaxed);
  if (dropping_) return;  // one record per streak
  dropping_ = true;
  if (callbacks_.on_client_error) callbacks_.on_client_error(Error::New(reason));
}

void ConnectionManager::OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                                  const mosquitto_property* props) {
  auto* m = static_cast<ConnectionManager*>(self);
  const size_t size = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
  if (m->settings_.max_incoming_payload > 0 && size > m->settings_.max_incoming_payload) {
    m->CountDrop("incoming message dropped: too large (" + std::to_string(size) + " bytes)");
    return;
  }
  {
    std::unique_lock l(m->queue_mu_);
    auto full = [&] {
      return m->queue_.size() >= m->settings_.receive_queue_limit ||
             (!m->queue_.empty() && m->queued_bytes_ + size > m->settings_.receive_queue_bytes);
    };
    if (full()) {
      if (msg->qos == 0) {
        l.unlock();
        m->CountDrop("incoming message dropped: receive queue full");
        return;
      }
      // The library acknowledges the message when this returns: wait for
      // room instead, and the broker holds back further messages meanwhile.
      m->room_cv_.wait(l, [&] { return !full() || m->stop_ctx_.Done(); });
      if (m->stop_ctx_.Done()) return;
    }
    Message message = MessageFromMosquitto(msg->topic ? msg->topic : "", msg->payload, msg->payloadlen, msg->qos,
                                           msg->retain, props);
    m->queued_bytes_ += size;
    m->queue_.push_back(std::move(message));
    m->queue_cv_.notify_one();
  }
  m->dropping_ = false;
}

void ConnectionManager::OnPublish(mosquitto*, void* self, int mid, int reason_code, const mosquitto_property* props) {
  auto* m = static_cast<ConnectionManager*>(self);
  std::function<void(const Error&)> done;
  {
    std::lock_guard l(m->state_mu_);
    auto it = m->pending_publications_.find(mid);
    if (it == m->pending_publications_.end()) return;  // QoS 0, or given up
    done = std::move(it->second.done);
    m->pending_publications_.erase(it);
  }
  Error err;
  if (reason_code >= 0x80) {
    std::string text = "publish refused by the broker: " + std::string(mosquitto_reason_string(reason_code)) +
                       " (reason code " + std::to_string(reason_code) + ")";
    char* reason = nullptr;
    if (props && mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &reason, false) != nullptr && reason &&
        *reason) {
      text += ": " + std::string(reason);
    }
    std::free(reason);
    err = Error::New(text);
  }
  if (done) done(err);
}

void ConnectionManager::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                                    const mosquitto_property* props) {
  auto* m = static_cast<ConnectionManager*>(self);
  std::function<void(const SubscribeResult&)> done;
  {
    std::lock_guard l(m->state_mu_);
    auto it = m->pending_subscriptions_.find(mid);
    if (it == m->pending_subscriptions_.end()) return;
    // Moved out so that the callback runs without state_mu_ and can itself call Subscribe(), which
    // takes that lock.
    done = std::move(it->second);
    m->pending_subscriptions_.erase(it);
  }
  SubscribeResult result;
  result.answered = true;
  for (int i = 0; i < count; ++i) {
    result.reason_codes.push_back(granted[i]);
    // Codes below 0x80 are the granted QoS. The first refusal sets the error: for 1, 0x87, 0x80 it
    // names 0x87, while reason_codes keeps all three.
    if (granted[i] >= 0x80 && !result.err) {
      result.err = Error::New(std::string("subscription refused: ") + mosquitto_reason_string(granted[i]));
    }
  }
  if (props) {
    char* reason = nullptr;
    mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &reason, false);
    result.reason_string = reason ? reason : "";
    std::free(reason);
  }
  if (done) done(result);
}

void ConnectionManager::OnLog(mosquitto*, void* self, int level, const char* text) {
  auto* m = static_cast<ConnectionManager*>(self);
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0) return;
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
  const std::string_view line = text ? text : "";
  if (line.rfind("OpenSSL Error", 0) == 0) {
    const size_t colon = line.rfind(':');
    m->last_tls_log_ = std::string(colon == std::string_view::npos ? line : line.substr(colon + 1));
  }
  if (!m->callbacks_.on_library_log) return;
  m->callbacks_.on_library_log(text ? text : "");
}

}  // namespace quorvel::mqtt
