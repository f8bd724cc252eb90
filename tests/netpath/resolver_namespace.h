// Runs a test inside a private mount namespace whose /etc/resolv.conf names
// only the test network's DNS responder, so the agent's lookups (which use the
// system resolver configuration) reach 198.51.100.53 and nothing else.
//
// The test binary re-executes itself under `unshare -m` with a gtest filter
// for the current test; the child bind-mounts a temporary resolv.conf over
// /etc/resolv.conf, after checking that it really is in a mount namespace of
// its own, and runs the test body there. Single-threaded use from gtest.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/testnet.h"

namespace quorvel::netpath::testing {

// In the child: true (after the bind mount), the body goes on. In the
// parent: runs the child, records a failure unless it passed, and returns
// false so the body is not run again outside the namespace.
bool InTestResolverNamespace();

}  // namespace quorvel::netpath::testing

// Skips without root or the test network; otherwise runs the rest of the test
// in the child with the test resolver.
#define QUORVEL_WITH_TEST_RESOLVER()                                            \
  do {                                                                          \
    QUORVEL_REQUIRE_TESTNET();                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";   \
    if (!::quorvel::netpath::testing::InTestResolverNamespace()) return;        \
  } while (false)
