// An AuthProvider for the API tests: an API key and a client certificate
// read from PEM files of the test PKI, both replaceable while requests run
// (to show that renewals take effect without a new client). Safe for
// concurrent use.
#pragma once

#include <openssl/pem.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "api/auth_provider.h"

namespace quorvel::testing {

inline api::TlsCertificate LoadCertificate(const std::string& cert_file, const std::string& key_file) {
  api::TlsCertificate out;
  if (FILE* f = std::fopen(cert_file.c_str(), "r")) {
    if (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.leaf.reset(x, X509_free);
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.chain.emplace_back(x, X509_free);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(key_file.c_str(), "r")) {
    if (EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)) out.key.reset(k, EVP_PKEY_free);
    std::fclose(f);
  }
  return out;
}

// Upper-case hex without leading zeros (BN_bn2hex pads to whole bytes; the
// fake service reports serials unpadded).
inline std::string SerialHex(const api::TlsCertificate& c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.leaf.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  while (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  return out;
}

class TestAuth : public api::AuthProvider {
 public:
  void SetKey(std::string key) {
    std::lock_guard<std::mutex> l(mu_);
    key_ = std::move(key);
  }
  void SetCertificate(api::TlsCertificate cert) {
    std::lock_guard<std::mutex> l(mu_);
    cert_ = std::move(cert);
    have_cert_ = true;
  }
  void ClearCertificate() {
    std::lock_guard<std::mutex> l(mu_);
    have_cert_ = false;
  }
  int handshakes() const {
    std::lock_guard<std::mutex> l(mu_);
    return handshakes_;
  }

  std::string GetAPIKey() const override {
    std::lock_guard<std::mutex> l(mu_);
    return key_;
  }
  Result<api::TlsCertificate> GetCertificate() const override { return GetClientCertificate(); }
  Result<api::TlsCertificate> GetClientCertificate() const override {
    std::lock_guard<std::mutex> l(mu_);
    handshakes_++;
    if (!have_cert_) return NoCertificate();
    return cert_;
  }
  struct Report {
    api::TlsCertificate presented;
    api::ClientCertificateOutcome outcome;
    std::string reason;
  };
  void ReportClientCertificate(const api::TlsCertificate& presented, api::ClientCertificateOutcome outcome,
                               const Error& reason) override {
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back({presented, outcome, reason ? reason.message() : std::string()});
  }
  // What the client reported of the certificates it presented, oldest first.
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  static const Error& NoCertificate() {
    static const Error e = Error::New("no certificate");
    return e;
  }

 private:
  mutable std::mutex mu_;
  std::string key_;
  api::TlsCertificate cert_;
  bool have_cert_ = false;
  mutable int handshakes_ = 0;
  std::vector<Report> reports_;
};

}  // namespace quorvel::testing
