/*
 * Parses PEM text into reference-counted certificates and offers them in two forms, as objects for
 * an X509_STORE and as re-encoded PEM text. CAPool feeds the embedded bundle through FromPEM and
 * replaces its error with one of its own. After a failed parse or add, OpenSSL's per-thread error
 * queue is emptied so that a later TLS call on the thread does not read a stale entry.
 */
#include "api/cert_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace quorvel::api {

namespace {
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
}  // namespace

Result<CertPool> CertPool::FromPEM(std::string_view pem) {
  CertPool pool;
  // Read block by block so that a bad block or a non-certificate block does
  // not hide the certificates after it.
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string_view block = pem.substr(pos, end - pos);
    // Moving on before the parse means that a block which fails is not found again.
    pos = end;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) continue;
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    // pem_ is built from the parsed certificate, not from the input, so it holds only blocks that
    // parsed.
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (out && PEM_write_bio_X509(out.get(), cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(out.get(), &data);
      pool.pem_.append(data, static_cast<size_t>(n));
    }
    pool.certs_.emplace_back(cert, X509_free);
  }
  if (pool.certs_.empty()) return Error::New("no certificate in PEM data");
  return pool;
}

Error CertPool::AddToStore(X509_STORE* store) const {
  for (const auto& cert : certs_) {
    // The store takes its own reference, so it may outlive the pool.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long code = ERR_peek_last_error();
      // A certificate already in the store is not a failure.
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return Error::New("credentials: failed to add a certificate to the store");
      }
      ERR_clear_error();
    }
  }
  return Error();
}

Result<CertPool> CAPool() {
  Result<CertPool> pool = CertPool::FromPEM(EmbeddedCABundle());
  if (!pool.ok()) return Error::New("credentials: failed to append certificates");
  return pool;
}

}  // namespace quorvel::api
