/*
 * Checks the mapping between deployment environments, their text names, their service addresses
 * and monitor client names. Parsing and name lookup are driven by tables whose rows pair an input
 * with either a wanted value or an exact error message. Address lookups depend on the process
 * variable API_HOST, so the tests that call APIHost pin it with a scoped guard first. Asking for
 * the name of the undefined environment ends the process, which is why that case runs as a death
 * test.
 */
#include "common/depenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::depenv {
namespace {

using Env = DeploymentEnvironment;

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv or unsetenv runs, because the pointer from
  // getenv may stop being valid once the environment changes. A null value means unset the
  // variable, while "" sets it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back exactly what was there: a variable that was absent is removed again instead of being
  // left as an empty string. Nested guards for one name unwind correctly because destructors run
  // in reverse order.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Borrowed pointer, used again in the destructor, so the name must outlive the object; the tests
  // pass string literals.
  const char* name_;
  // No value means the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// These numbers and the one-byte size are fixed here because the values are used on the wire;
// reordering the enumerators would change their meaning for a peer. A value-initialised Env is 0,
// distinct from the three real environments.
TEST(DeploymentEnvironment, ValuesAreTheWireNumbers) {
  EXPECT_EQ(static_cast<int>(Env{}), 0);
  EXPECT_EQ(static_cast<int>(Env::kDevel), 1);
  EXPECT_EQ(static_cast<int>(Env::kTest), 2);
  EXPECT_EQ(static_cast<int>(Env::kProd), 3);
  EXPECT_EQ(sizeof(Env), 1u);
}

TEST(DeploymentEnvironment, NamesRoundTrip) {
  for (Env e : {Env::kDevel, Env::kTest, Env::kProd}) {
    // Starting from kUndefined means a decoder that reports success without storing anything fails
    // the comparison below.
    Env decoded = Env::kUndefined;
    ASSERT_TRUE(UnmarshalText(String(e), &decoded).ok());
    EXPECT_EQ(decoded, e);
  }
  EXPECT_EQ(String(Env::kDevel), "devel");
  EXPECT_EQ(String(Env::kTest), "test");
  EXPECT_EQ(String(Env::kProd), "prod");
}

// Aliases such as "dev" and "beta" map to the same values as "devel" and "test". Matching is
// exact, so a capital letter or a leading space is an error, and the message repeats the input
// unchanged.
TEST(DeploymentEnvironment, UnmarshalTextTable) {
  struct Case {
    const char* text;
    // Value held before the call. Failing rows want this same value back, which proves that an
    // error does not overwrite the target.
    Env start;
    Env want;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"devel", Env::kUndefined, Env::kDevel, nullptr},
      {"dev", Env::kProd, Env::kDevel, nullptr},
      {"test", Env::kUndefined, Env::kTest, nullptr},
      {"beta", Env::kUndefined, Env::kTest, nullptr},
      {"prod", Env::kDevel, Env::kProd, nullptr},
      {"", Env::kProd, Env::kProd, nullptr},  // empty leaves the value as it was
      {"", Env::kUndefined, Env::kUndefined, nullptr},
      {"Prod", Env::kTest, Env::kTest, "invalid deployment environment: Prod"},
      {"production", Env::kUndefined, Env::kUndefined, "invalid deployment environment: production"},
      {" test", Env::kUndefined, Env::kUndefined, "invalid deployment environment:  test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Env env = c.start;
    Error err = UnmarshalText(c.text, &env);
    if (c.error) {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message(), c.error);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(env, c.want);
  }
}

TEST(DeploymentEnvironment, EndpointsPerEnvironment) {
  // Clears any API_HOST inherited from the shell, which would otherwise replace the built-in
  // addresses expected below.
  ScopedEnv no_override("API_HOST", nullptr);
  EXPECT_EQ(APIHost(Env::kDevel), "https://api.devel.quorvel.example");
  EXPECT_EQ(APIHost(Env::kTest), "https://api.test.quorvel.example");
  EXPECT_EQ(APIHost(Env::kProd), "https://api.quorvel.example");
  EXPECT_EQ(APIHost(Env::kUndefined), "");
  EXPECT_EQ(MonitorAPIHost(Env::kDevel), "https://api.devel.mon.quorvel.example");
  EXPECT_EQ(MonitorAPIHost(Env::kTest), "https://api.test.mon.quorvel.example");
  EXPECT_EQ(MonitorAPIHost(Env::kProd), "https://api.mon.quorvel.example");
  EXPECT_EQ(MonitorAPIHost(Env::kUndefined), "");
  EXPECT_EQ(ManageURL(Env::kTest, "/a"), "https://manage.test.quorvel.example/a");
  EXPECT_EQ(ManageURL(Env::kProd, "x"), "https://manage.quorvel.examplex");  // no separator added
  // With no base address for the undefined environment, the path comes back alone.
  EXPECT_EQ(ManageURL(Env::kUndefined, "/a"), "/a");
  EXPECT_EQ(MonitorDomain(Env::kTest), "test.mon.quorvel.example");
  EXPECT_EQ(MonitorDomain(Env::kProd), "prod.mon.quorvel.example");
}

TEST(DeploymentEnvironment, APIHostOverrideOnlyWhenNonEmpty) {
  {
    ScopedEnv set("API_HOST", "http://127.0.0.1:8080");
    // The override applies even to kUndefined, which has an empty address without it.
    for (Env e : {Env::kUndefined, Env::kDevel, Env::kTest, Env::kProd}) {
      EXPECT_EQ(APIHost(e), "http://127.0.0.1:8080");
    }
    // The monitor API has no override.
    EXPECT_EQ(MonitorAPIHost(Env::kTest), "https://api.test.mon.quorvel.example");
  }
  // An empty variable counts as no override, so the built-in address returns.
  ScopedEnv empty("API_HOST", "");
  EXPECT_EQ(APIHost(Env::kTest), "https://api.test.quorvel.example");
}

// Each statement runs in a child process that must die with this text on stderr. MonitorDomain
// fails in the same way as String, unlike APIHost and MonitorAPIHost, which return an empty string
// for kUndefined.
TEST(DeploymentEnvironmentDeathTest, NameOfUndefinedIsAnInternalFault) {
  EXPECT_DEATH((void)String(Env::kUndefined), "invalid DeploymentEnvironment");
  EXPECT_DEATH((void)MonitorDomain(Env::kUndefined), "invalid DeploymentEnvironment");
}

// An accepted name is one non-empty label, then an environment label, then the monitor domain;
// "a.b.test.mon..." has one label too many. The production API host is accepted although it has no
// environment label, while "mon1.mon..." is not.
TEST(DeploymentEnvironment, FromMonitorName) {
  struct Case {
    const char* name;
    std::optional<Env> want;
    const char* error;
  };
  // Messages quote the lower-cased name, so "Mon1.Staging..." is reported as "mon1.staging...".
  // The suffix naming the unknown environment appears when the shape is right but the label is not
  // known, including an empty label as in "mon1..mon...".
  const Case cases[] = {
      {"mon1.test.mon.quorvel.example", Env::kTest, nullptr},
      {"mon1.beta.mon.quorvel.example", Env::kTest, nullptr},
      {"x.devel.mon.quorvel.example", Env::kDevel, nullptr},
      {"x.dev.mon.quorvel.example", Env::kDevel, nullptr},
      {"a.prod.mon.quorvel.example", Env::kProd, nullptr},
      {"MON1.Test.MON.quorvel.Example", Env::kTest, nullptr},  // lower-cased first
      {"api.mon.quorvel.example", Env::kProd, nullptr},        // the production monitor API host
      {".mon.quorvel.example", std::nullopt, "invalid client name .mon.quorvel.example"},
      {"mon1.test.quorvel.example", std::nullopt, "invalid client name mon1.test.quorvel.example"},
      {"a.b.test.mon.quorvel.example", std::nullopt, "invalid client name a.b.test.mon.quorvel.example"},
      {"mon1.mon.quorvel.example", std::nullopt, "invalid client name mon1.mon.quorvel.example"},
      {"Mon1.Staging.mon.quorvel.example", std::nullopt,
       "invalid client name mon1.staging.mon.quorvel.example (unknown environment staging)"},
      {"mon1..mon.quorvel.example", std::nullopt,
       "invalid client name mon1..mon.quorvel.example (unknown environment )"},
      {"", std::nullopt, "invalid client name "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetDeploymentEnvironmentFromName(c.name);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Rows without a wanted value must give an error text, since it is compared here without a
      // null check.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorvel::depenv
