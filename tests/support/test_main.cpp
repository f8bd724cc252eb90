// The main() of every test binary: GoogleTest's, after filling in where the
// source tree and the agent binary are, unless the environment already says.
// Telemetry export is off for every agent the tests start, unless a test
// points it at its own receiver: the default collector is a name in the
// service's domain, and tests reach no address but loopback and the test
// network.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QUORVEL_SOURCE_DIR", QUORVEL_TEST_SOURCE_DIR, 0);
  ::setenv("QUORVEL_AGENT_BINARY", QUORVEL_TEST_AGENT_BINARY, 0);
  ::setenv("OTEL_TRACES_EXPORTER", "none", 0);
  ::setenv("OTEL_LOGS_EXPORTER", "none", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
