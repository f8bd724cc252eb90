// The client certificate: the pair on disk, the installed certificate, its
// dates and what the service made of it.
#include "state/certificate_store.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/asn1_time.h"
#include "state/replace_file.h"
#include "state/state_errors.h"

namespace quorvel::state {

namespace {

bool SameCertificate(const LoadedCertificate& a, const LoadedCertificate& b) {
  return a.tls.leaf != nullptr && b.tls.leaf != nullptr && X509_cmp(a.tls.leaf.get(), b.tls.leaf.get()) == 0;
}

}  // namespace

CertificateStore::CertificateStore(StateFileStore& files, Clock& clock) : files_(files), clock_(clock) {}

bool CertificateStore::HaveLocked() const {
  return installed_ != nullptr && installed_->tls.leaf != nullptr && installed_ != refused_;
}

bool CertificateStore::Have() const {
  std::shared_lock guard(mu_);
  return HaveLocked();
}

Result<api::TlsCertificate> CertificateStore::Get(const Error& missing) const {
  std::shared_lock guard(mu_);
  if (!HaveLocked()) return missing;
  return installed_->tls;
}

CertificateDatesResult CertificateStore::Dates() const {
  std::shared_ptr<const LoadedCertificate> cert;
  {
    std::shared_lock guard(mu_);
    if (HaveLocked()) cert = installed_;
  }
  CertificateDatesResult out;
  if (cert == nullptr || cert->tls.leaf == nullptr) {
    out.err = ErrNoCertificate();
    return out;
  }
  out.not_before = cert->not_before;
  out.not_after = cert->not_after;
  out.remaining = api::SaturatingDifference(cert->not_after, clock_.WallNow());
  return out;
}

CertificateValidity CertificateStore::Validity(const Context& ctx) const {
  CertificateValidity out;
  const CertificateDatesResult dates = Dates();
  if (dates.err) {
    out.err = dates.err;
    return out;
  }
  const RenewalDecision decision = DecideRenewal(dates.not_before, dates.not_after, clock_.WallNow());
  log::FromContext(ctx).Debug("certificate validity", {{"notBefore", dates.not_before},
                                                       {"notAfter", dates.not_after},
                                                       {"renewAfter", decision.renew_after},
                                                       {"duration", decision.lifetime}});
  out.valid = decision.valid;
  out.next_check = decision.next_check;
  return out;
}

double CertificateStore::ExpiryGaugeValue() const {
  const CertificateDatesResult dates = Dates();
  if (dates.err) {
    files_.ProcessLogger().Error("could not get certificate notAfter date", {{"err", dates.err}});
    return 0;
  }
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(dates.not_after.time_since_epoch()).count());
}

Error CertificateStore::Save(const Context& ctx, std::string_view cert, std::string_view key) {
  const log::Logger logger = log::FromContext(ctx);
  // One writer or reader of the pair at a time, in this process (the waits
  // and the reload task may fetch, and so save, and load at the same time)
  // and across processes, so that nobody reads the pair half changed.
  Result<StateFileStore::FilesLock> lock = files_.Lock(ctx);
  if (!lock.ok()) {
    logger.Error("Failed to save cert.pem", {{"err", lock.error()}});
    return lock.error();
  }
  const std::string cert_path = files_.Path("cert.pem");
  const std::string key_path = files_.Path("key.pem");
  // Whatever an earlier change left is settled first, so that the pending
  // names below belong to this change alone.
  ResolvePending(ctx, *lock);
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

void CertificateStore::ResolvePending(const Context& ctx, const StateFileStore::FilesLock& lock) {
  // Without the lock the pending files may be another process's change in
  // progress.
  if (!lock.dir_lock_held()) return;
  const log::Logger logger = log::FromContext(ctx);
  const std::string cert_path = files_.Path("cert.pem");
  const std::string key_path = files_.Path("key.pem");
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

Error CertificateStore::Load(const Context& ctx) {
  const log::Logger logger = log::FromContext(ctx);
  // Held until the pair is installed, so a load never reads one file of a
  // save in progress and never installs an older pair over a newer one.
  Result<StateFileStore::FilesLock> lock = files_.Lock(ctx);
  if (!lock.ok()) return lock.error();
  ResolvePending(ctx, *lock);
  Result<std::string> cert = ReadWholeFile(files_.Path("cert.pem"));
  if (!cert.ok()) {
    if (!IsNotExist(cert.error())) logger.Error("Failed to read cert.pem", {{"err", cert.error()}});
    return cert.error();
  }
  logger.Debug("Loaded cert.pem", {{"length", cert->size()}});
  Result<std::string> key = ReadWholeFile(files_.Path("key.pem"));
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
  return Install(std::make_shared<const LoadedCertificate>(std::move(*pair)));
}

Error CertificateStore::Install(std::shared_ptr<const LoadedCertificate> cert) {
  if (cert == nullptr || cert->tls.leaf == nullptr) return Error::New("setCertificate called with no certificate");
  std::unique_lock guard(mu_);
  // The refused pair stays on disk until a new one replaces it; loading it
  // again must not make it look usable.
  if (refused_ != nullptr && SameCertificate(*refused_, *cert)) return ErrCertificateRefused();
  // Handshakes that already took the previous object keep using it.
  if (installed_ != cert) ended_unanswered_ = 0;
  installed_ = std::move(cert);
  return Error();
}

Result<std::shared_ptr<const LoadedCertificate>> CertificateStore::StoreIssued(const Context& ctx,
                                                                               const log::Logger& logger,
                                                                               std::string_view cert,
                                                                               std::string_view key,
                                                                               const std::string& trace_id) {
  // The pair on disk is what the next start runs with: a pair that does
  // not parse, or whose key does not belong to the certificate, must not
  // replace a working one.
  Result<LoadedCertificate> pair = ParseKeyPair(cert, key);
  if (!pair.ok()) {
    logger.Error("ignoring invalid certificate in config answer", {{"trace", trace_id}, {"err", pair.error()}});
    return std::shared_ptr<const LoadedCertificate>();
  }
  // Nor may one that no handshake would take any more.
  if (pair->not_after <= clock_.WallNow()) {
    logger.Error("ignoring expired certificate in config answer",
                 {{"trace", trace_id}, {"notAfter", pair->not_after}});
    return std::shared_ptr<const LoadedCertificate>();
  }
  if (Error err = Save(ctx, cert, key)) return Error::Wrap("error saving certificates", err);
  {
    std::unique_lock guard(mu_);
    if (refused_ != nullptr && SameCertificate(*refused_, *pair)) refused_.reset();
  }
  return std::make_shared<const LoadedCertificate>(std::move(pair).value());
}

void CertificateStore::Report(const api::TlsCertificate& presented, api::ClientCertificateOutcome outcome,
                              const Error& reason) {
  std::unique_lock guard(mu_);
  // A request that began with an older certificate says nothing about the
  // one installed since.
  if (!HaveLocked() || presented.leaf == nullptr || X509_cmp(installed_->tls.leaf.get(), presented.leaf.get()) != 0) {
    return;
  }
  switch (outcome) {
    case api::ClientCertificateOutcome::kAnswered:
      answered_ = installed_;
      ended_unanswered_ = 0;
      return;
    case api::ClientCertificateOutcome::kRefused:
      Refuse(std::move(guard), reason);
      return;
    case api::ClientCertificateOutcome::kEndedUnanswered:
      // Once answered, a dying connection is the network's doing.
      if (answered_ == installed_) return;
      if (++ended_unanswered_ < kUnansweredToRefuse) return;
      Refuse(std::move(guard),
             Error::WithCause("the service ended " + std::to_string(ended_unanswered_) +
                                  " connections made with this certificate, and never answered one",
                              reason));
      return;
  }
}

void CertificateStore::Refuse(std::unique_lock<std::shared_mutex> guard, const Error& reason) {
  refused_ = installed_;
  ended_unanswered_ = 0;
  const std::shared_ptr<const LoadedCertificate> refused = refused_;
  guard.unlock();
  files_.ProcessLogger().Warn("client certificate refused by the service, requesting a new one",
                              {{"err", reason}, {"notAfter", refused->not_after}});
  CancelFunc wake;
  {
    std::lock_guard wake_guard(refusal_mu_);
    refusal_pending_ = true;
    wake = refusal_wake_;
  }
  if (wake) wake();
}

bool CertificateStore::WaitForRefusal(const Context& ctx) {
  for (;;) {
    auto [woken, wake] = WithCancel(ctx);
    bool pending = false;
    {
      std::lock_guard guard(refusal_mu_);
      pending = refusal_pending_;
      if (!pending) refusal_wake_ = wake;
    }
    if (!pending) woken.Wait();
    {
      std::lock_guard guard(refusal_mu_);
      refusal_wake_ = nullptr;
      pending = refusal_pending_;
      refusal_pending_ = false;
    }
    wake();
    if (ctx.Done()) return false;
    if (pending) return true;
  }
}

}  // namespace quorvel::state
