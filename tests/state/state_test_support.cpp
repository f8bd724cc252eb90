/*
 * Reads and writes the files the state tests work on, and makes their certificates and scripted
 * HTTP answers. Both public certificate makers pass a callback that sets the validity dates to one
 * shared builder, which generates a fresh key, signs the certificate with it and returns
 * everything as PEM text. The configuration answer is a 200 status answer with a JSON body built
 * from its arguments.
 */
#include "state_test_support.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logfmt.h"

namespace quorvel::state::testing {

// A file that cannot be opened reads as "", the same as an empty one; use Exists to tell them
// apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Written aside and renamed, so a load running meanwhile never sees a
  // half-written file.
  const std::string temp = path + ".test-writing";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::rename(temp, path);
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 0100600
  // becomes 0600. A failed stat also gives 0.
  return st.st_mode & 07777;
}

namespace {

void SetTime(ASN1_TIME* target, std::chrono::system_clock::time_point t) {
  ASN1_TIME_set(target, std::chrono::system_clock::to_time_t(t));
}

std::string BioString(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The BIO still owns the bytes, so they are copied here, before the caller frees it.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

namespace {

PemPair MakeCertificateWith(const std::function<void(X509*)>& set_dates, bool rsa) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  // Every certificate has the same serial and name; tell a renewed one apart by its contents.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
  set_dates(cert);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mon1.test.mon.quorvel.example"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing comes after all of them.
  X509_sign(cert, key, EVP_sha256());
  PemPair out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.cert = BioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = BioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // The PEM label follows the key type: "EC PRIVATE KEY" for P-256, "RSA PRIVATE KEY" when `rsa`
  // is set.
  PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_traditional = BioString(b);
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

PemPair MakeCertificate(std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after, bool rsa) {
  return MakeCertificateWith(
      [&](X509* cert) {
        SetTime(X509_getm_notBefore(cert), not_before);
        SetTime(X509_getm_notAfter(cert), not_after);
      },
      rsa);
}

PemPair MakeCertificateWithDates(const std::string& not_before, const std::string& not_after) {
  return MakeCertificateWith(
      [&](X509* cert) {
        if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), not_before.c_str()) != 1 ||
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), not_after.c_str()) != 1) {
          // Ends the whole test program, not just the current test.
          std::abort();  // a typo in a test's date
        }
      },
      false);
}

ScriptedAnswer StatusAnswer(int status, std::string body) {
  return ::quorvel::testing::Reply(status, std::move(body), {{"Traceid", "trace-" + std::to_string(status)}});
}

ScriptedAnswer ConfigAnswer(const std::string& name, const std::string& v4_status, const std::string& v4_ip,
                            const std::string& v6_status, const std::string& v6_ip) {
  // The arguments go in unescaped, so they must hold no quotes or backslashes. An address left out
  // still appears, with empty strings for status and ip.
  return StatusAnswer(200, "{\"name\":\"" + name + "\",\"tls_name\":\"" + name + ".test.mon.quorvel.example\"," +
                               "\"ipv4\":{\"status\":\"" + v4_status + "\",\"ip\":\"" + v4_ip + "\"}," +
                               "\"ipv6\":{\"status\":\"" + v6_status + "\",\"ip\":\"" + v6_ip + "\"}}");
}

}  // namespace quorvel::state::testing
