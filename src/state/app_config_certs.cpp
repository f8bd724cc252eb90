// The client certificate of the state object: storing, loading, dates, the
// renewal check and the TLS callbacks.
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/asn1_time.h"
#include "state/app_config_impl.h"
#include "state/replace_file.h"

namespace quorvel::state {

namespace {

bool SameCertificate(const LoadedCertificate& a, const LoadedCertificate& b) {
  return a.tls.leaf != nullptr && b.tls.leaf != nullptr && X509_cmp(a.tls.leaf.get(), b.tls.leaf.get()) == 0;
}

}  // namespace

bool appConfig::HaveCertificateLocked() const {
  return tls_cert_ != nullptr && tls_cert_->tls.leaf != nullptr && tls_cert_ != refused_;
}

bool appConfig::HaveCertificate() const {
  std::shared_lock guard(mu_);
  return HaveCertificateLocked();
}

CertificateDatesResult appConfig::CertificateDates() const {
  std::shared_ptr<const LoadedCertificate> cert;
  {
    std::shared_lock guard(mu_);
    if (HaveCertificateLocked()) cert = tls_cert_;
  }
  CertificateDatesResult out;
  if (cert == nullptr || cert->tls.leaf == nullptr) {
    out.err = ErrNoCertificate();
    return out;
  }
  out.not_before = cert->not_before;
  out.not_after = cert->not_after;
  out.remaining = api::SaturatingDifference(cert->not_after, clock_->WallNow());
  return out;
}

CertificateValidity appConfig::CheckCertificateValidity(const Context& ctx) const {
  CertificateValidity out;
  const CertificateDatesResult dates = CertificateDates();
  if (dates.err) {
    out.err = dates.err;
    return out;
  }
  const RenewalDecision decision = DecideRenewal(dates.not_before, dates.not_after, clock_->WallNow());
  log::FromContext(ctx).Debug("certificate validity", {{"notBefore", dates.not_before},
                                                      {"notAfter", dates.not_after},
                                                      {"renewAfter", decision.renew_after},
                                                      {"duration", decision.lifetime}});
  out.valid = decision.valid;
  out.next_check = decision.next_check;
  return out;
}

Result<api::TlsCertificate> appConfig::GetClientCertificate() const {
  std::shared_lock guard(mu_);
  if (!HaveCertificateLocked()) {
    static const Error err =
        Error::WithCause("no client certificate available (pending approval or not issued)", ErrNoCertificate());
    return err;
  }
  return tls_cert_->tls;
}

Result<api::TlsCertificate> appConfig::GetCertificate() const {
  std::shared_lock guard(mu_);
  if (!HaveCertificateLocked()) {
    static const Error err =
        Error::WithCause("no certificate available (pending approval or not issued)", ErrNoCertificate());
    return err;
  }
  return tls_cert_->tls;
}

// A pair changes in three steps, each durable before the next:
//   1. key.pem.new and cert.pem.new are written whole and synced;
//   2. key.pem.new is renamed over key.pem: the change is committed;
//   3. cert.pem.new is renamed over cert.pem.
// A process killed anywhere in between leaves a state that
// ResolvePendingPairLocked resolves on the next load: key.pem.new still
// there means step 2 never happened (the old pair stands, the new files are
// dropped); cert.pem.new alone means step 2 did (its certificate belongs to
// key.pem and is moved into place). So no start ever finds a key beside a
// certificate it does not belong to.
Error appConfig::SaveCertificates(const Context& ctx, std::string_view cert, std::string_view key) {
  const log::Logger logger = log::FromContext(ctx);
  // One writer or reader of the pair at a time in this process: the waits
  // and the reload task may fetch (and so save) and load at the same time.
  std::lock_guard files(files_mu_);
  // And one at a time across processes, so that no other process reads
  // the pair half changed.
  StateDirLock dir_lock;
  if (Error err = LockStateDirectory(ctx, &dir_lock)) {
    logger.Error("Failed to save cert.pem", {{"err", err}});
    return err;
  }
  const std::string cert_path = StateFilePrefix("cert.pem");
  const std::string key_path = StateFilePrefix("key.pem");
  // Whatever an earlier change left is settled first, so that the pending
  // names below belong to this change alone.
  ResolvePendingPairLocked(ctx, dir_lock);
  if (Error err = ReplaceFile(key_path + ".new", key, &logger)) {
    logger.Error("Failed to save key.pem", {{"err", err}});
    return err;
  }
  if (Error err = ReplaceFile(cert_path + ".new", cert, &logger)) {
    ::unlink((key_path + ".new").c_str());
    logger.Error("Failed to save cert.pem", {{"err", err}});
    return err;
  }
  if (Error err = RenameFile(key_path + ".new", key_path, &logger)) {
    ::unlink((key_path + ".new").c_str());
    ::unlink((cert_path + ".new").c_str());
    logger.Error("Failed to save key.pem", {{"err", err}});
    return err;
  }
  logger.Debug("Saved key.pem", {{"length", key.size()}});
  if (Error err = RenameFile(cert_path + ".new", cert_path, &logger)) {
    // Committed: the next load moves it into place.
    logger.Error("Failed to save cert.pem", {{"err", err}});
    return err;
  }
  logger.Debug("Saved cert.pem", {{"length", cert.size()}});
  return Error();
}

void appConfig::ResolvePendingPairLocked(const Context& ctx, const StateDirLock& dir_lock) {
  // Without the lock the pending files may be another process's change in
  // progress.
  if (!dir_lock.held()) return;
  const log::Logger logger = log::FromContext(ctx);
  const std::string cert_path = StateFilePrefix("cert.pem");
  const std::string key_path = StateFilePrefix("key.pem");
  struct stat st {};
  if (::lstat((key_path + ".new").c_str(), &st) == 0) {
    ::unlink((key_path + ".new").c_str());
    ::unlink((cert_path + ".new").c_str());
    logger.Info("discarded an unfinished certificate change", {{"path", key_path + ".new"}});
    return;
  }
  if (::lstat((cert_path + ".new").c_str(), &st) != 0) return;
  // Committed: the key is in place, its certificate waits. One that does
  // not belong to the key (no writer of ours leaves that) is dropped.
  Result<std::string> pending = ReadWholeFile(cert_path + ".new");
  Result<std::string> key = ReadWholeFile(key_path);
  if (pending.ok() && key.ok() && ParseKeyPair(*pending, *key).ok()) {
    if (Error err = RenameFile(cert_path + ".new", cert_path, &logger)) {
      logger.Error("Failed to save cert.pem", {{"err", err}});
      return;
    }
    logger.Info("completed an interrupted certificate change", {{"path", cert_path}});
    return;
  }
  ::unlink((cert_path + ".new").c_str());
  logger.Info("discarded an unfinished certificate change", {{"path", cert_path + ".new"}});
}

Error appConfig::LoadCertificates(const Context& ctx) {
  const log::Logger logger = log::FromContext(ctx);
  // Held until the pair is installed, so a load never reads one file of a
  // save in progress and never installs an older pair over a newer one.
  std::lock_guard files(files_mu_);
  StateDirLock dir_lock;
  if (Error err = LockStateDirectory(ctx, &dir_lock)) return err;
  ResolvePendingPairLocked(ctx, dir_lock);
  Result<std::string> cert = ReadWholeFile(StateFilePrefix("cert.pem"));
  if (!cert.ok()) {
    if (!IsNotExist(cert.error())) logger.Error("Failed to read cert.pem", {{"err", cert.error()}});
    return cert.error();
  }
  logger.Debug("Loaded cert.pem", {{"length", cert->size()}});
  Result<std::string> key = ReadWholeFile(StateFilePrefix("key.pem"));
  if (!key.ok()) {
    logger.Error("Failed to read key.pem", {{"err", key.error()}});
    return key.error();
  }
  logger.Debug("Loaded key.pem", {{"length", key->size()}});
  Result<LoadedCertificate> pair = ParseKeyPair(*cert, *key);
  if (!pair.ok()) {
    logger.Error("Failed to parse X509KeyPair", {{"err", pair.error()}});
    return pair.error();
  }
  logger.Debug("Parsed X509KeyPair successfully");
  return SetCertificate(ctx, std::make_shared<const LoadedCertificate>(std::move(*pair)));
}

Error appConfig::SetCertificate(const Context&, std::shared_ptr<const LoadedCertificate> cert) {
  if (cert == nullptr || cert->tls.leaf == nullptr) return Error::New("setCertificate called with no certificate");
  std::unique_lock guard(mu_);
  // The refused pair stays on disk until a new one replaces it; loading it
  // again must not make it look usable.
  if (refused_ != nullptr && SameCertificate(*refused_, *cert)) return ErrCertificateRefused();
  // Handshakes that already took the previous object keep using it.
  if (tls_cert_ != cert) ended_unanswered_ = 0;
  tls_cert_ = std::move(cert);
  return Error();
}

void appConfig::ReportClientCertificate(const api::TlsCertificate& presented, api::ClientCertificateOutcome outcome,
                                        const Error& reason) {
  std::unique_lock guard(mu_);
  // A request that began with an older certificate says nothing about the
  // one installed since.
  if (!HaveCertificateLocked() || presented.leaf == nullptr ||
      X509_cmp(tls_cert_->tls.leaf.get(), presented.leaf.get()) != 0) {
    return;
  }
  switch (outcome) {
    case api::ClientCertificateOutcome::kAnswered:
      answered_ = tls_cert_;
      ended_unanswered_ = 0;
      return;
    case api::ClientCertificateOutcome::kRefused:
      RefuseInstalledCertificate(std::move(guard), reason);
      return;
    case api::ClientCertificateOutcome::kEndedUnanswered:
      // Once answered, a dying connection is the network's doing.
      if (answered_ == tls_cert_) return;
      if (++ended_unanswered_ < kUnansweredToRefuse) return;
      RefuseInstalledCertificate(
          std::move(guard),
          Error::WithCause("the service ended " + std::to_string(ended_unanswered_) +
                               " connections made with this certificate, and never answered one",
                           reason));
      return;
  }
}

void appConfig::RefuseInstalledCertificate(std::unique_lock<std::shared_mutex> guard, const Error& reason) {
  refused_ = tls_cert_;
  ended_unanswered_ = 0;
  const std::shared_ptr<const LoadedCertificate> refused = refused_;
  guard.unlock();
  ProcessLogger().Warn("client certificate refused by the service, requesting a new one",
                       {{"err", reason}, {"notAfter", refused->not_after}});
  CancelFunc wake;
  {
    std::lock_guard wake_guard(refusal_mu_);
    refusal_pending_ = true;
    wake = refusal_wake_;
  }
  if (wake) wake();
}

double appConfig::CertificateExpiryGaugeValue() const {
  const CertificateDatesResult dates = CertificateDates();
  if (dates.err) {
    ProcessLogger().Error("could not get certificate notAfter date", {{"err", dates.err}});
    return 0;
  }
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(dates.not_after.time_since_epoch()).count());
}

}  // namespace quorvel::state
