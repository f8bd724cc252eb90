/*
 * Exercises the metrics registry through its gauge kinds: plain gauges, labelled vectors and
 * gauges computed by a callback. Tests create metrics, change them through the returned handles,
 * and compare what Gather or ExpositionText reports. They also cover refused names and labels,
 * handles that outlive their Registry, and concurrent use.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::metrics {
namespace {

// Uses EXPECT because a failing ASSERT returns without a value, which does not compile in a
// function that returns a string.
std::string Text(const Registry& r) {
  std::string out;
  Error err = ExpositionText(r, &out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(RegistryTest, GaugeVecSeriesAndDeletionInTextFormat) {
  Registry r;
  auto up = r.NewGaugeVec("local_check_up", "", {"host", "ip_version"});
  ASSERT_TRUE(up.ok()) << up.error().message();
  // The series are set out of order, b.example first, so the expected text also proves that output
  // is sorted by label values.
  ASSERT_FALSE(up->Set({"b.example", "v4"}, 1));
  ASSERT_FALSE(up->Set({"a.example", "v4"}, 0));
  ASSERT_FALSE(up->Set({"a.example", "v6"}, 1));

  EXPECT_EQ(Text(r),
            // No HELP line for an empty help text.
            "# TYPE local_check_up gauge\n"
            "local_check_up{host=\"a.example\",ip_version=\"v4\"} 0\n"
            "local_check_up{host=\"a.example\",ip_version=\"v6\"} 1\n"
            "local_check_up{host=\"b.example\",ip_version=\"v4\"} 1\n");

  EXPECT_TRUE(up->DeleteLabelValues({"a.example", "v4"}));
  EXPECT_FALSE(up->DeleteLabelValues({"a.example", "v4"})) << "already gone";
  EXPECT_FALSE(up->DeleteLabelValues({"a.example"})) << "wrong count";
  std::string text = Text(r);
  EXPECT_EQ(text.find("host=\"a.example\",ip_version=\"v4\""), std::string::npos) << text;
  EXPECT_NE(text.find("host=\"a.example\",ip_version=\"v6\""), std::string::npos) << text;
}

TEST(RegistryTest, WrongLabelCountIsAnError) {
  Registry r;
  auto vec = r.NewGaugeVec("x", "help", {"a", "b"});
  ASSERT_TRUE(vec.ok());
  // Set returns an Error, which is true on failure, whereas WithLabelValues returns a result whose
  // ok() is false, hence the opposite expectations.
  EXPECT_TRUE(vec->Set({"only-one"}, 1));
  EXPECT_FALSE(vec->WithLabelValues({"1", "2", "3"}).ok());
}

TEST(RegistryTest, RejectsDuplicateAndInvalidNames) {
  Registry r;
  ASSERT_TRUE(r.NewGauge("g", "h").ok());
  EXPECT_FALSE(r.NewGaugeVec("g", "h", {"l"}).ok());
  EXPECT_TRUE(r.NewGaugeFunc("g", "h", [] { return 1.0; }));
  EXPECT_FALSE(r.NewGauge("bad-name", "h").ok());
  // The name ok_name is valid and unused, so these two calls can fail only on their labels: first
  // a hyphen, then a repeated label.
  EXPECT_FALSE(r.NewGaugeVec("ok_name", "h", {"bad-label"}).ok());
  EXPECT_FALSE(r.NewGaugeVec("ok_name", "h", {"l", "l"}).ok());
  // The same name in another registry is fine.
  Registry other;
  EXPECT_TRUE(other.NewGauge("g", "h").ok());
}

TEST(RegistryTest, GaugeFuncIsComputedAtEachGather) {
  Registry r;
  std::atomic<int> calls{0};
  ASSERT_FALSE(r.NewGaugeFunc("ssl_earliest_cert_expiry", "TLS expiration time", [&] {
    // fetch_add yields the count before the increment, so successive gathers read 1.7e9, 1.7e9 + 1
    // and, in the text below, 1700000002. A call made during registration would shift them all by
    // one.
    return 1.7e9 + calls.fetch_add(1);
  }));
  auto plain = r.NewGauge("aaa", "first by name");
  ASSERT_TRUE(plain.ok());
  plain->Set(2.5);

  std::vector<MetricFamily> families;
  ASSERT_FALSE(r.Gather(&families));
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].name, "aaa") << "sorted by name";
  EXPECT_EQ(families[0].samples.at(0).value, 2.5);
  EXPECT_EQ(families[1].name, "ssl_earliest_cert_expiry");
  EXPECT_EQ(families[1].samples.at(0).value, 1.7e9);
  // Reuses the filled vector: if Gather appended to it, index 1 would still hold the first
  // reading.
  ASSERT_FALSE(r.Gather(&families));
  EXPECT_EQ(families[1].samples.at(0).value, 1.7e9 + 1);

  std::string text = Text(r);
  EXPECT_NE(text.find("# HELP ssl_earliest_cert_expiry TLS expiration time\n"
                      "# TYPE ssl_earliest_cert_expiry gauge\n"
                      "ssl_earliest_cert_expiry 1700000002\n"),
            std::string::npos)
      << text;
}

TEST(RegistryTest, HandlesOutliveTheRegistryHandle) {
  GaugeVec vec;
  {
    Registry r;
    auto made = r.NewGaugeVec("v", "", {"k"});
    ASSERT_TRUE(made.ok());
    vec = *made;
  }
  // The Registry is gone by now, so the handle itself must keep the series storage alive for the
  // write and the read that follow.
  EXPECT_FALSE(vec.Set({"x"}, 3));
  auto g = vec.WithLabelValues({"x"});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Value(), 3);
}

// Setting, deleting and gathering the same series from several threads must
// neither race nor touch a freed series (run under ASan and TSan).
TEST(RegistryTest, ConcurrentSetDeleteGather) {
  Registry r;
  auto vec = r.NewGaugeVec("local_check_time", "", {"host", "ip_version"});
  ASSERT_TRUE(vec.ok());
  // Taken before the threads start, so Add keeps running on this handle while other threads delete
  // the h0 series from the vector.
  auto held = vec->WithLabelValues({"h0", "v4"});
  ASSERT_TRUE(held.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string host = "h" + std::to_string(i % 3);
        // Threads 0 and 2 write while 1 and 3 delete, all on the same three hosts h0 to h2, so
        // that they collide often.
        if (t % 2 == 0) {
          (void)vec->Set({host, "v4"}, i);
          held->Add(1);
        } else {
          vec->DeleteLabelValues({host, "v4"});
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      std::string out;
      (void)ExpositionText(r, &out);
    }
  });
  // The threads use r, vec and held by reference and must end before those are destroyed. No value
  // is checked, because the outcome depends on the interleaving.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quorvel::metrics
