/*
 * Checks how raw build values are turned into a version string and a set of details. Normalize
 * fills in and tidies the values, Format renders the result, and most tests run the two in that
 * order on made-up input. The last test looks at the values of the running binary itself, so it
 * can check only relations between them and not exact text.
 */
#include "common/version.h"

#include <gtest/gtest.h>

namespace quorvel::version {
namespace {

using build::Format;
using build::Normalize;
using build::Values;

Values Base() {
  Values v;
  // A fixed runtime text keeps the expected strings independent of the compiler that builds the
  // tests.
  v.runtime = "gcc 12.2.0";
  return v;
}

TEST(Version, ReleaseBuiltFromARevision) {
  Values v = Base();
  v.version = "4.0.0-beta.6";
  v.has_vcs = true;
  v.vcs_revision = "304cc1c2d7e0f7a4b1b0c3e3b6a0f1e2d3c4b5a6";
  v.vcs_time = "2025-07-13T07:37:24Z";
  auto s = Normalize(v);
  EXPECT_TRUE(s.version_valid);
  // The missing "v" is added and the revision is cut to seven characters, 304cc1c. With no
  // explicit build time, the commit time appears in the brackets.
  EXPECT_EQ(Format(s), "v4.0.0-beta.6/304cc1c (2025-07-13T07:37:24Z, gcc 12.2.0)");
  EXPECT_EQ(s.info.Version, "v4.0.0-beta.6");
  EXPECT_EQ(s.info.GitRev, v.vcs_revision);
  EXPECT_EQ(s.info.GitRevShort, "304cc1c");
  EXPECT_EQ(s.info.BuildTime, "2025-07-13T07:37:24Z");
  EXPECT_EQ(s.build_time, "2025-07-13T07:37:24Z");  // filled from the commit time
}

TEST(Version, Table) {
  struct Case {
    const char* name;
    Values values;
    std::string want;
    bool valid;
  };
  // Builds each row from a new Base() and applies one edit function, so no setting carries over
  // from one row to the next.
  auto with = [](auto f) {
    Values v = Base();
    f(v);
    return v;
  };
  const Case cases[] = {
      {"no version number", Base(), "dev-snapshot (gcc 12.2.0)", true},
      {"plain number gets a v", with([](Values& v) { v.version = "1.2.3"; }), "v1.2.3 (gcc 12.2.0)", true},
      {"leading v kept", with([](Values& v) { v.version = "v1.2.3"; }), "v1.2.3 (gcc 12.2.0)", true},
      {"invalid number used anyway", with([](Values& v) { v.version = "beta"; }), "vbeta (gcc 12.2.0)", false},
      {"modified tree",
       with([](Values& v) {
         v.version = "1.0.0";
         v.has_vcs = true;
         v.vcs_revision = "abcdef0123";
         v.vcs_modified = true;
       }),
       "v1.0.0/abcdef0-M (gcc 12.2.0)", true},
      {"short revision kept whole",
       with([](Values& v) {
         v.version = "1.0.0";
         v.has_vcs = true;
         v.vcs_revision = "abc";
       }),
       "v1.0.0/abc (gcc 12.2.0)", true},
      {"explicit build time wins over the commit time in the details",
       with([](Values& v) {
         v.version = "1.0.0";
         v.build_time = "2024-01-01T00:00:00Z";
         v.has_vcs = true;
         v.vcs_revision = "0123456789";
         v.vcs_time = "2025-07-13T07:37:24Z";
       }),
       "v1.0.0/0123456 (2024-01-01T00:00:00Z, gcc 12.2.0)", true},
      {"revision given directly by the build",
       with([](Values& v) {
         v.version = "2.0.0";
         v.git_revision = "fedcba9876";
         v.git_modified = true;
       }),
       "v2.0.0/fedcba9-M (gcc 12.2.0)", true},
      {"fixed string returned unchanged",
       with([](Values& v) {
         v.version = "1.0.0";
         v.fixed_version = "custom build 7";
         v.has_vcs = true;
         v.vcs_revision = "0123456789";
       }),
       "custom build 7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Normalize(c.values);
    EXPECT_EQ(Format(s), c.want);
    // Validity is reported apart from the text: "beta" is still shown as "vbeta" but flagged
    // invalid, while a build without any version number becomes "dev-snapshot" and counts as
    // valid.
    EXPECT_EQ(s.version_valid, c.valid);
  }
}

// The two times have opposite priorities. Info prefers the commit time when there is one, while
// build_time, the one shown in the formatted string, keeps the explicit value.
TEST(Version, InfoTakesCommitTimeOverBuildTime) {
  Values v = Base();
  v.build_time = "2024-01-01T00:00:00Z";
  auto s = Normalize(v);
  EXPECT_EQ(s.info.BuildTime, "2024-01-01T00:00:00Z");
  v.has_vcs = true;
  v.vcs_time = "2025-07-13T07:37:24Z";
  s = Normalize(v);
  EXPECT_EQ(s.info.BuildTime, "2025-07-13T07:37:24Z");
  EXPECT_EQ(s.build_time, "2024-01-01T00:00:00Z");
}

TEST(Version, SemverValidity) {
  // The short forms v1 and v1.2 are accepted, but a pre-release suffix needs all three numbers, so
  // v1.2-pre is rejected below. A numeric part may be 0 but may not have a leading zero, hence -0
  // passes and -01 fails.
  for (const char* ok : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-beta.6", "v1.2.3-rc.1+build.5", "v1.2.3+meta",
                         "v10.20.30-alpha-1", "v1.2.3-0"}) {
    EXPECT_TRUE(build::IsValidSemver(ok)) << ok;
  }
  for (const char* bad : {"1.2.3", "v", "vbeta", "v1.2.3.4", "v01.2.3", "v1.02.3", "v1.2-pre", "v1.2.3-",
                          "v1.2.3-01", "v1.2.3-a..b", "v1.2.3+", "v1.2.3-a_b", "v1..3", "v-1.2.3"}) {
    EXPECT_FALSE(build::IsValidSemver(bad)) << bad;
  }
}

TEST(Version, InfoJsonMembersSkipEmptyValues) {
  // The fields are given in the order version, revision, short revision, build time. The two empty
  // ones must be left out, not listed with empty values.
  Info info{"v1.0.0", "", "", "2025-07-13T07:37:24Z"};
  auto members = info.JsonMembers();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], (std::pair<std::string, std::string>{"Version", "v1.0.0"}));
  EXPECT_EQ(members[1], (std::pair<std::string, std::string>{"BuildTime", "2025-07-13T07:37:24Z"}));
  Info full{"v1", "abcdefgh", "abcdefg", "t"};
  auto all = full.JsonMembers();
  // With all four set, the members keep the order of the fields.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].first, "GitRev");
  EXPECT_EQ(all[2].first, "GitRevShort");
}

TEST(Version, ThisBinary) {
  // This holds for a binary built with gcc; the message shows the actual text if it does not.
  EXPECT_EQ(build::RuntimeVersion().rfind("gcc ", 0), 0u) << build::RuntimeVersion();
  std::string v = Version();
  EXPECT_NE(v.find("(" ), std::string::npos);
  // A build given a fixed version string would fail here unless that text ended in a bracket,
  // since such a string is returned unchanged.
  EXPECT_EQ(v.back(), ')');
  EXPECT_NE(v.find(build::RuntimeVersion()), std::string::npos);
  Info info = CurrentInfo();
  EXPECT_EQ(v.rfind(info.Version, 0), 0u);
  // Also holds for a build without a revision, since substr(0, 7) of an empty string is empty.
  EXPECT_EQ(info.GitRevShort, info.GitRev.substr(0, 7));
  VersionCmd cmd{"quorvel-agent"};
  EXPECT_EQ(cmd.Line(), "quorvel-agent " + v + "\n");
}

}  // namespace
}  // namespace quorvel::version
