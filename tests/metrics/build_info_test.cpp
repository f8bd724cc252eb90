/*
 * Checks the gauge that carries build details in its labels with a constant value of 1. Each
 * registration goes into a fresh Registry, whose content is then read back as exposition text or
 * as gathered families.
 */
#include "metrics/build_info.h"

#include <gtest/gtest.h>

namespace quorvel::metrics {
namespace {

TEST(BuildInfoTest, MetricName) {
  EXPECT_EQ(BuildInfoMetricName("monitor"), "monitor_build_info");
  // A hyphen is not allowed in a metric name and becomes an underscore; an empty prefix also drops
  // the joining underscore.
  EXPECT_EQ(BuildInfoMetricName("my-app"), "my_app_build_info");
  EXPECT_EQ(BuildInfoMetricName(""), "build_info");
}

TEST(BuildInfoTest, OneSeriesWithTheBuildLabels) {
  Registry r;
  version::Info info;
  info.Version = "v4.0.0-beta.6";
  info.GitRev = "304cc1c0123456789abcdef0123456789abcdef0";
  info.GitRevShort = "304cc1c";
  info.BuildTime = "2025-07-13T07:37:24Z";
  // The last argument ends up in the buildtime label, while info.BuildTime is published as
  // gittime.
  ASSERT_FALSE(RegisterMetric("monitor", r, info, "2025-07-14T01:00:00Z"));
  std::string text;
  ASSERT_FALSE(ExpositionText(r, &text));
  EXPECT_EQ(text,
            "# HELP monitor_build_info Build information including version, build time, and git revision\n"
            "# TYPE monitor_build_info gauge\n"
            "monitor_build_info{buildtime=\"2025-07-14T01:00:00Z\",git=\"304cc1c0123456789abcdef0123456789abcdef0\","
            "gittime=\"2025-07-13T07:37:24Z\",version=\"v4.0.0-beta.6/304cc1c\"} 1\n");
  EXPECT_TRUE(RegisterMetric("monitor", r, info, "")) << "second registration in one registry";
}

TEST(BuildInfoTest, ThisBinary) {
  Registry r;
  ASSERT_FALSE(RegisterMetric("", r));
  std::vector<MetricFamily> families;
  ASSERT_FALSE(r.Gather(&families));
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "build_info");
  ASSERT_EQ(families[0].samples.size(), 1u);
  const auto& labels = families[0].samples[0].labels;
  ASSERT_EQ(labels.size(), 4u);
  // Labels come out sorted by name (buildtime, git, gittime, version), which puts version at index
  // 3.
  EXPECT_EQ(labels[3].first, "version");
  EXPECT_EQ(labels[3].second, version::CurrentInfo().Version + "/" + version::CurrentInfo().GitRevShort);
}

}  // namespace
}  // namespace quorvel::metrics
