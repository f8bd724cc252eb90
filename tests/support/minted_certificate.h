// Client certificates made on the spot, for validity periods the test PKI
// does not have (expired, about to expire): signed by the test root, with
// the test client's name. Test-only.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace quorvel::testing {

// A client certificate for the monitor signed by the test root, valid from
// `not_before` to `not_after`.
inline bool MintClientCertificate(const std::string& pki, std::chrono::system_clock::time_point not_before,
                                  std::chrono::system_clock::time_point not_after, std::string* cert_pem,
                                  std::string* key_pem) {
  FILE* f = std::fopen((pki + "/ca.pem").c_str(), "r");
  if (f == nullptr) return false;
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen((pki + "/ca.key").c_str(), "r");
  if (f == nullptr) return false;
  EVP_PKEY* ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = ca != nullptr && ca_key != nullptr && key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr) & 0x7fffffff));
    ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(not_before));
    ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(not_after));
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("mon1.test.mon.quorvel.example"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    ok = X509_sign(cert, ca_key, EVP_sha256()) > 0;
  }
  if (ok) {
    auto text = [](auto write) {
      BIO* b = BIO_new(BIO_s_mem());
      write(b);
      char* data = nullptr;
      const long n = BIO_get_mem_data(b, &data);
      std::string out(data, static_cast<size_t>(n));
      BIO_free(b);
      return out;
    };
    *cert_pem = text([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    *key_pem = text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  X509_free(ca);
  return ok;
}

}  // namespace quorvel::testing
