// The main() of every test binary: GoogleTest's, after filling in where the
// source tree and the agent binary are, unless the environment already says.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QUORVEL_SOURCE_DIR", QUORVEL_TEST_SOURCE_DIR, 0);
  ::setenv("QUORVEL_AGENT_BINARY", QUORVEL_TEST_AGENT_BINARY, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
