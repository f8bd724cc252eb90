// CertificateStore is the client certificate of the state object: the
// cert.pem/key.pem pair of the state directory (changed through pending
// ".new" files so that no start finds a key beside a certificate it does not
// belong to), the certificate installed from it, its dates and renewal
// verdict, and what the service made of it: a certificate the service
// refused counts as missing until a new one is installed.
//
// Owned by the state object, next to the StateFileStore whose directory and
// lock it uses. Safe for concurrent use. Its mutex guards the installed
// certificate and the refusal bookkeeping; file work holds the store's
// FilesLock first and the mutex only to install. The refusal signal has a
// mutex of its own, never held with the other.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/auth_provider.h"
#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "state/certificate_validity.h"
#include "state/certificates.h"
#include "state/state_file_store.h"

namespace quorvel::state {

class CertificateStore {
 public:
  // A certificate never answered is refused after this many connections
  // made with it ended without an answer, one after the other.
  static constexpr int kUnansweredToRefuse = 2;

  // `files` and `clock` must outlive the store.
  CertificateStore(StateFileStore& files, Clock& clock);
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Replaces the pair on disk. A pair changes in three steps, each durable
  // before the next:
  //   1. key.pem.new and cert.pem.new are written whole and synced;
  //   2. key.pem.new is renamed over key.pem: the change is committed;
  //   3. cert.pem.new is renamed over cert.pem.
  // A process killed anywhere in between leaves a state the next Save or
  // Load resolves: key.pem.new still there means step 2 never happened (the
  // old pair stands, the new files are dropped); cert.pem.new alone means it
  // did (its certificate belongs to key.pem and is moved into place).
  Error Save(const Context& ctx, std::string_view cert, std::string_view key);
  // Reads and installs the pair on disk. A missing cert.pem gives an error
  // IsNotExist recognises; the pair refused last gives
  // ErrCertificateRefused and stays uninstalled.
  Error Load(const Context& ctx);
  // Installs `cert` (see Load for a refused one).
  Error Install(std::shared_ptr<const LoadedCertificate> cert);
  // A pair the service issued (the PEM texts of a configuration answer),
  // saved when it parses, matches and has not expired; otherwise logged
  // (with `trace_id`) and left alone, the stored pair staying. Returns the
  // saved pair, null when ignored. Issued again, a refused certificate is
  // no longer refused: that is the service's call.
  Result<std::shared_ptr<const LoadedCertificate>> StoreIssued(const Context& ctx, const log::Logger& logger,
                                                               std::string_view cert, std::string_view key,
                                                               const std::string& trace_id);

  // A certificate is installed and not refused.
  bool Have() const;
  // The installed certificate; `missing` without a usable one.
  Result<api::TlsCertificate> Get(const Error& missing) const;
  CertificateDatesResult Dates() const;
  // Valid until two thirds of the lifetime have passed (logged at debug).
  CertificateValidity Validity(const Context& ctx) const;
  // The leaf's NotAfter in Unix seconds; 0 (and an error log) without a
  // certificate.
  double ExpiryGaugeValue() const;

  // Judges the installed certificate by what the service made of it. One
  // the service refused (an alert), or one never answered whose
  // connections the service ended unanswered kUnansweredToRefuse times in a
  // row, counts as missing from then on and is not loaded from disk again;
  // WaitForRefusal returns. Once the service has answered a request made
  // with it, only an alert refuses it.
  void Report(const api::TlsCertificate& presented, api::ClientCertificateOutcome outcome, const Error& reason);
  // Blocks until a refusal not yet taken by an earlier call (true) or until
  // `ctx` ends (false). One caller at a time.
  bool WaitForRefusal(const Context& ctx);

 private:
  // Settles a change a killed process left half done. Does nothing unless
  // `lock` holds the cross-process lock.
  void ResolvePending(const Context& ctx, const StateFileStore::FilesLock& lock);
  bool HaveLocked() const;
  // REQUIRES: `mu_` held exclusively (released on return).
  void Refuse(std::unique_lock<std::shared_mutex> guard, const Error& reason);

  StateFileStore& files_;
  Clock& clock_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const LoadedCertificate> installed_;  // guarded by mu_
  // The certificate the service refused last; while it is the installed
  // one, there is no usable certificate.
  std::shared_ptr<const LoadedCertificate> refused_;  // guarded by mu_
  // The installed certificate once the service answered a request made
  // with it, and the connections ended unanswered since it was installed.
  std::shared_ptr<const LoadedCertificate> answered_;  // guarded by mu_
  int ended_unanswered_ = 0;                           // guarded by mu_

  // A refusal not yet taken, and the wake-up of the waiter.
  std::mutex refusal_mu_;
  bool refusal_pending_ = false;  // guarded by refusal_mu_
  CancelFunc refusal_wake_;       // guarded by refusal_mu_
};

}  // namespace quorvel::state
