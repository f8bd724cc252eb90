// The session cache's rules on its own: a session is offered only for the
// certificate it was made with, once, and not after it expired.
#include "api/tls_session_cache.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvel::api::internal {
namespace {

// A resumable session (it has an ID) made `age` seconds ago, valid `life`.
SSL_SESSION* Session(unsigned char id, long age = 0, long life = 7200) {
  SSL_SESSION* s = SSL_SESSION_new();
  unsigned char bytes[8] = {id};
  SSL_SESSION_set1_id(s, bytes, sizeof(bytes));
  SSL_SESSION_set_time(s, std::time(nullptr) - age);
  SSL_SESSION_set_timeout(s, life);
  return s;
}

struct Case {
  const char* name;
  const char* put_certificate;
  long age;
  const char* take_certificate;
  bool offered;
};

TEST(TlsSessionCache, OffersASessionOnlyForItsCertificateOnceAndUnexpired) {
  const Case cases[] = {
      {"same certificate", "cert-a", 0, "cert-a", true},
      {"renewed certificate", "cert-a", 0, "cert-b", false},
      {"expired", "cert-a", 7201, "cert-a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSessionCache cache;
    SSL_SESSION* s = Session(1, c.age);
    cache.Put("https://h:443/0", c.put_certificate, s);
    SSL_SESSION_free(s);  // the cache holds its own reference
    SSL_SESSION* got = cache.Take("https://h:443/0", c.take_certificate);
    EXPECT_EQ(got != nullptr, c.offered);
    if (got) EXPECT_EQ(got, s);
    SSL_SESSION_free(got);
    // Whatever happened, that session is not offered a second time, not even
    // for the certificate it was made with.
    EXPECT_EQ(cache.Take("https://h:443/0", c.put_certificate), nullptr);
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(TlsSessionCache, ANewCertificatesSessionDropsTheOlderOnesAndOriginsAreApart) {
  TlsSessionCache cache;
  SSL_SESSION* old1 = Session(1);
  SSL_SESSION* old2 = Session(2);
  SSL_SESSION* renewed = Session(3);
  SSL_SESSION* other = Session(4);
  cache.Put("https://h:443/0", "cert-a", old1);
  cache.Put("https://h:443/0", "cert-a", old2);
  cache.Put("https://other:443/0", "cert-a", other);
  cache.Put("https://h:443/0", "cert-b", renewed);
  SSL_SESSION* got = cache.Take("https://h:443/0", "cert-b");
  EXPECT_EQ(got, renewed);
  SSL_SESSION_free(got);
  EXPECT_EQ(cache.Take("https://h:443/0", "cert-a"), nullptr);
  got = cache.Take("https://other:443/0", "cert-a");
  EXPECT_EQ(got, other);
  SSL_SESSION_free(got);
  for (SSL_SESSION* s : {old1, old2, renewed, other}) SSL_SESSION_free(s);
}

}  // namespace
}  // namespace quorvel::api::internal
