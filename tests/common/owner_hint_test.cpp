#include "common/owner_hint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace quorvel::log {
namespace {

TEST(OwnerHint, WhenACommandMustRunAsTheOwner) {
  struct Case {
    uid_t owner;
    uid_t me;
    bool service;
    bool as_owner;
  };
  const Case cases[] = {
      {0, 0, false, false},        // root's own directory
      {0, 0, true, false},         // root's directory under a service manager
      {0, 1000, false, false},     // root-owned: nothing better to suggest
      {1000, 1000, false, false},  // a user's own directory, run by hand
      {998, 0, false, true},       // root in the service user's directory
      {998, 1000, false, true},    // another user in it
      {998, 998, true, true},      // the service itself: read by the operator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunAsOwner(c.owner, c.me, c.service), c.as_owner) << c.owner << " " << c.me << " " << c.service;
  }
}

TEST(OwnerHint, AnAbsentPathBelongsToItsNearestExistingParent) {
  const ::quorvel::testing::TempDir temp("owner");
  ASSERT_TRUE(temp.ok());
  const std::filesystem::path dir = temp.path();
  std::optional<PathOwner> owner = OwnerOf((dir / "absent" / "deeper").string());
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->path, dir.string());
  EXPECT_EQ(owner->uid, geteuid());

  // A command in one's own directory is left as it is.
  unsetenv("INVOCATION_ID");
  EXPECT_EQ(AsStateDirOwner(dir.string(), "quorvel-agent setup"), "quorvel-agent setup");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(AsStateDirOwner((dir / "absent").string(), "quorvel-agent setup").starts_with("runuser -u "));
    EXPECT_TRUE(AsStateDirOwner(dir.string(), "quorvel-agent setup").ends_with(" -- quorvel-agent setup"));
  }
}

}  // namespace
}  // namespace quorvel::log
