// The client certificate of the state object: storing, loading, dates, the
// renewal check and the TLS callbacks.
#include "api/asn1_time.h"
#include "state/app_config_impl.h"
#include "state/replace_file.h"

namespace quorvel::state {

bool appConfig::HaveCertificateLocked() const { return tls_cert_ != nullptr && tls_cert_->tls.leaf != nullptr; }

bool appConfig::HaveCertificate() const {
  std::shared_lock guard(mu_);
  return HaveCertificateLocked();
}

CertificateDatesResult appConfig::CertificateDates() const {
  std::shared_ptr<const LoadedCertificate> cert;
  {
    std::shared_lock guard(mu_);
    cert = tls_cert_;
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

// key.pem is replaced before cert.pem, so cert.pem, the file the loader
// looks at first and whose absence means "nothing issued yet", is the
// commit point of the pair. A crash (or a failed write) between the two
// renames leaves either key.pem without cert.pem (first issue: looks like
// nothing issued) or the new key with the old certificate, which does not
// parse as a pair. Either way a fresh start has no certificate, and a
// configuration fetch without a certificate always asks for one, so the
// service sends a new pair.
Error appConfig::SaveCertificates(const Context& ctx, std::string_view cert, std::string_view key) {
  const log::Logger logger = log::FromContext(ctx);
  // One writer or reader of the pair at a time in this process: the waits
  // and the reload task may fetch (and so save) and load at the same time.
  std::lock_guard files(files_mu_);
  // And one at a time across processes, so that no other process reads
  // the new key with the old certificate.
  StateDirLock dir_lock;
  if (Error err = LockStateDirectory(&dir_lock)) {
    logger.Error("Failed to save key.pem", {{"err", err}});
    return err;
  }
  if (Error err = ReplaceFile(StateFilePrefix("key.pem"), key, &logger)) {
    logger.Error("Failed to save key.pem", {{"err", err}});
    return err;
  }
  logger.Debug("Saved key.pem", {{"length", key.size()}});
  if (Error err = ReplaceFile(StateFilePrefix("cert.pem"), cert, &logger)) {
    logger.Error("Failed to save cert.pem", {{"err", err}});
    return err;
  }
  logger.Debug("Saved cert.pem", {{"length", cert.size()}});
  return Error();
}

Error appConfig::LoadCertificates(const Context& ctx) {
  const log::Logger logger = log::FromContext(ctx);
  // Held until the pair is installed, so a load never reads one file of a
  // save in progress and never installs an older pair over a newer one.
  std::lock_guard files(files_mu_);
  StateDirLock dir_lock;
  (void)LockStateDirectory(&dir_lock);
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
  // Handshakes that already took the previous object keep using it.
  tls_cert_ = std::move(cert);
  return Error();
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
