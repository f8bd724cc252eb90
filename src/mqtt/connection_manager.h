// ConnectionManager keeps one MQTT 5 session with a broker over TLS, on top
// of libmosquitto: its own thread owns the library's client and connects,
// reconnects after every loss (a constant pause between attempts, a deadline
// for each attempt), sets the current password before every attempt, and
// delivers incoming messages to a receiving thread that handles them one at
// a time. Clean start is requested until the first connection succeeded;
// later connections resume the session.
//
// Created by Start() and owned through std::shared_ptr by its users (the
// MQTT task, the status refresh). It stops when the context given to Start()
// ends, at Disconnect(), or at Close(); Close() (and the destructor) joins
// every thread, and must not be called from a callback. Publish(),
// Subscribe(), AwaitConnection() and Disconnect() are safe from any thread.
// Callbacks run on the manager's threads; they may publish and subscribe but
// must not block on the manager.
#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "mqtt/message.h"

namespace quorvel::mqtt {

class ConnectionManager;

struct ConnectionSettings {
  std::string host;
  int port = 0;
  std::string client_id;
  std::string username;  // empty: no user name
  // Asked before every connection attempt; nullopt keeps the last password.
  std::function<std::optional<std::string>()> password;
  // Our TLS context (trust, client certificate, host name check). Required.
  std::shared_ptr<SSL_CTX> ssl_ctx;
  std::chrono::seconds keep_alive{120};
  uint32_t session_expiry_seconds = 60;
  // The will (topic, payload, qos, retain, message_expiry); none when unset.
  std::optional<Message> will;
  uint32_t will_delay_seconds = 30;
  Clock::Duration reconnect_delay = std::chrono::seconds(10);
  Clock::Duration connect_timeout = std::chrono::seconds(10);
  // Interval of on_refresh; zero: no refresh.
  Clock::Duration refresh_interval{0};
  // Incoming messages waiting for the receiving thread, by count and by
  // payload bytes. While either is reached, a QoS 1 or 2 message waits for
  // room on the library's thread, which holds back its acknowledgement, and
  // the broker (told the count limit as Receive Maximum) keeps the rest; a
  // QoS 0 message is dropped. A message larger than the byte limit still
  // passes when the queue is empty.
  size_t receive_queue_limit = 16;
  size_t receive_queue_bytes = 8 << 20;
  // Announced in CONNECT as Maximum Packet Size, so the broker sends
  // nothing larger; zero: none announced.
  uint32_t maximum_packet_size = 0;
  // Incoming payloads above this are dropped before anything is copied (a
  // broker that ignores the announced size); zero: no limit.
  size_t max_incoming_payload = 0;
  // Dropped incoming messages are counted here (when set) and reported
  // through on_client_error once per streak of drops.
  std::shared_ptr<std::atomic<uint64_t>> dropped_messages;
  // How long a QoS 1 or 2 publication waits for the broker's answer.
  Clock::Duration publish_timeout = std::chrono::seconds(10);
  // Asked at an orderly stop: a message (the offline status) published with
  // QoS 1 before the DISCONNECT. When the broker does not acknowledge it in
  // time, the DISCONNECT asks the broker to publish the will instead.
  std::function<std::optional<Message>()> farewell;
  Clock* clock = nullptr;  // null: RealClock()
};

// The broker's answer to a SUBSCRIBE.
struct SubscribeResult {
  Error err;                                 // empty when every topic was granted
  bool answered = false;                     // a SUBACK arrived
  std::vector<int> reason_codes;             // one per topic
  std::optional<std::string> reason_string;  // when the SUBACK had properties
};

struct ConnectionCallbacks {
  // The connection is up (CONNACK success); on the manager thread.
  std::function<void(ConnectionManager&)> on_connection_up;
  // The connection that was up has ended (lost, refused by the broker, or
  // closed at a stop); on the manager thread.
  std::function<void()> on_connection_down;
  // A connection attempt failed.
  std::function<void(const Error&)> on_connect_error;
  // An established connection failed, or the client could not go on.
  std::function<void(const Error&)> on_client_error;
  // The broker sent DISCONNECT. libmosquitto drops the packet's properties
  // (the reason string) before telling us, so only the code is known.
  std::function<void(int reason_code)> on_server_disconnect;
  // One incoming message, on the receiving thread.
  std::function<void(const Message&)> on_message;
  // Error and warning lines of the library itself.
  std::function<void(const std::string&)> on_library_log;
  // Every refresh_interval after Start(), whether connected or not.
  std::function<void(ConnectionManager&)> on_refresh;
};

class ConnectionManager {
 public:
  // Starts connecting in the background at once; does not wait for the
  // connection. Fails only when the client cannot be created.
  static Result<std::shared_ptr<ConnectionManager>> Start(const Context& ctx, ConnectionSettings settings,
                                                          ConnectionCallbacks callbacks);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Waits until the connection is up. Fails with the context's error when
  // `ctx` ends first, or "connection manager stopped".
  Error AwaitConnection(const Context& ctx);
  // Sends `message` on the current connection; fails when there is none.
  // QoS 0 returns once the message is queued. QoS 1 and 2 wait for the
  // broker's answer: a refusal (reason code 0x80 or above) fails with the
  // broker's reason, and so do publish_timeout, the loss of the connection
  // and the end of `ctx`. Must not be called on the manager thread (in a
  // callback) for QoS 1 or 2: use PublishAsync there.
  Error Publish(const Context& ctx, const Message& message);
  // The same without waiting: `done` gets the outcome, on the manager
  // thread, or at once on the calling thread when the message cannot be
  // sent. Safe from callbacks.
  void PublishAsync(const Message& message, std::function<void(const Error&)> done);
  // One SUBSCRIBE for all `topics`; `done` runs on the manager thread with
  // the broker's answer (or not at all when the connection is lost first).
  Error Subscribe(const std::vector<std::string>& topics, int qos, std::function<void(const SubscribeResult&)> done);
  // Asks the manager to end the session in order (the farewell message,
  // then DISCONNECT) and to stop; returns at once. Done() tells when it has
  // stopped.
  Error Disconnect(const Context& ctx);
  // Ends once the manager thread has stopped.
  const Context& Done() const { return done_ctx_; }
  bool Connected() const;
  // Stops and joins every thread. Idempotent.
  void Close();

 private:
  ConnectionManager(const Context& ctx, ConnectionSettings settings, ConnectionCallbacks callbacks);
  void Run();
  void Receive();
  void Refresh();
  Error CreateClient(bool clean_start);
  void DestroyClient();
  Error Connect();
  Error AwaitConnack();
  void RunSession();
  void EndSession(bool orderly);
  bool SendFarewell();
  void ExpirePublications();
  void FailPublications(const Error& err);
  void CountDrop(const std::string& reason);
  Error TLSFailure(int rc);
  Clock& clock() const;
  // The loop of the manager thread: one wait and what it found to do.
  int LoopOnce(Clock::SteadyTime until);
  int PollTimeoutMs(Clock::SteadyTime until) const;
  std::chrono::steady_clock::time_point KeepAliveDue() const;
  Clock::SteadyTime NextPublicationDeadline() const;
  // Ends the manager thread's wait at once; any thread.
  void Wake();
  void DrainWake();

  // libmosquitto callbacks (manager thread).
  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* props);
  static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* props);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props);
  static void OnPublish(mosquitto*, void* self, int mid, int reason_code, const mosquitto_property* props);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                          const mosquitto_property* props);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  const ConnectionSettings settings_;
  const ConnectionCallbacks callbacks_;
  Context stop_ctx_;
  CancelFunc stop_;
  Context done_ctx_;
  CancelFunc done_;

  // Guards the client pointer against replacement while another thread
  // publishes or subscribes; never held across the loop's wait.
  std::mutex client_mu_;
  mosquitto* client_ = nullptr;  // written by the manager thread under client_mu_
  bool client_clean_start_ = true;
  std::string password_;

  mutable std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool connected_ = false;
  bool stopped_ = false;  // the manager thread has ended
  std::map<int, std::function<void(const SubscribeResult&)>> pending_subscriptions_;
  struct PendingPublication {
    std::function<void(const Error&)> done;
    Clock::SteadyTime deadline;
  };
  std::map<int, PendingPublication> pending_publications_;  // by message id

  // Set by the callbacks during the loop, read after it (manager thread).
  std::optional<int> connack_rc_;
  std::optional<std::string> connack_reason_;
  std::optional<int> disconnect_rc_;
  bool orderly_disconnect_ = false;
  std::string last_tls_log_;  // the library's last OpenSSL error line
  // When the loop last let the library read and write (manager thread).
  std::chrono::steady_clock::time_point last_read_{};
  std::chrono::steady_clock::time_point last_write_{};
  bool dropping_ = false;  // in a streak of dropped incoming messages

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // a message was queued, or a stop
  std::condition_variable room_cv_;   // a message was taken, or a stop
  std::deque<Message> queue_;
  size_t queued_bytes_ = 0;

  std::mutex close_mu_;
  std::thread thread_;
  std::thread receiver_;
  std::thread refresher_;
  bool closed_ = false;
  // Written to wake the manager thread's poll(): by a stop, by a message or
  // subscription queued from another thread, and when the clock moves.
  int wake_fd_ = -1;
  uint64_t time_listener_ = 0;
  CancelRegistration wake_on_stop_;  // last: removed before the rest goes
};

}  // namespace quorvel::mqtt
