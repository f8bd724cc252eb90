// Addresses and names of the namespaced test network (testnet/testnet.sh) and
// the location of the test PKI (tests/pki/make-pki.sh), for GoogleTest tests.
// Everything here is a compile-time constant or a read of the environment, so
// it is safe to use from any thread. Tests that need the network or the PKI
// start with QUORVEL_REQUIRE_TESTNET() / QUORVEL_REQUIRE_TEST_PKI() and are
// skipped with a clear message when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::testing {

// Link between the root namespace (where tests run) and the server namespace.
inline constexpr char kHostSideV4[] = "198.51.100.1";
inline constexpr char kHostSideV6[] = "2001:db8:1::1";
inline constexpr char kServerSideV4[] = "198.51.100.2";
inline constexpr char kServerSideV6[] = "2001:db8:1::2";

// chronyd, stratum 2, offset ~0 (a few tens of microseconds).
inline constexpr char kChronyV4[] = "198.51.100.10";
inline constexpr char kChronyV4b[] = "198.51.100.11";
inline constexpr char kChronyV4c[] = "198.51.100.12";
inline constexpr char kChronyV4d[] = "198.51.100.13";
inline constexpr char kChronyV6[] = "2001:db8:1::10";
inline constexpr char kChronyV6b[] = "2001:db8:1::11";
inline constexpr char kChronyV6c[] = "2001:db8:1::12";
inline constexpr char kChronyV6d[] = "2001:db8:1::13";
// Every address of this prefix is answered by the same chronyd.
inline constexpr char kChronyPrefixV4[] = "198.18.0.0/15";
inline constexpr char kChronyInPrefixV4[] = "198.18.5.7";
inline constexpr int kChronyStratum = 2;

// Fault responder: one behaviour per address.
inline constexpr char kRateV4[] = "198.51.100.20";        // kiss RATE (LI 3, stratum 0)
inline constexpr char kRateV6[] = "2001:db8:1::20";
inline constexpr char kDenyV4[] = "198.51.100.21";        // kiss DENY (LI 3, stratum 0)
inline constexpr char kStratum0BinaryRefIdV4[] = "198.51.100.22";  // stratum 0, refid 0x01020304
inline constexpr char kStratum16InitV4[] = "198.51.100.23";        // stratum 16, refid "INIT"
inline constexpr char kStratum16ZeroV4[] = "198.51.100.24";        // stratum 16, refid 0
inline constexpr char kStratum7V4[] = "198.51.100.25";
inline constexpr char kLeap3V4[] = "198.51.100.26";       // leap 3, stratum 2, otherwise sane
inline constexpr char kOffsetV4[] = "198.51.100.27";      // stratum 2, clock +kFaultOffsetMs
inline constexpr char kOffsetV6[] = "2001:db8:1::27";
inline constexpr char kSilentV4[] = "198.51.100.28";      // reads, never answers
inline constexpr char kSilentV6[] = "2001:db8:1::28";
inline constexpr char kShortPacketV4[] = "198.51.100.29"; // 20-byte answer
inline constexpr char kGarbageV4[] = "198.51.100.30";     // 48 random bytes, mode 0
inline constexpr char kWrongModeV4[] = "198.51.100.31";   // answer with mode 3
inline constexpr char kBadOriginV4[] = "198.51.100.32";   // origin stamp not the request's
inline constexpr char kOtherSourceV4[] = "198.51.100.33"; // answer comes from kOtherSourceFromV4
inline constexpr char kOtherSourceFromV4[] = "198.51.100.34";
inline constexpr char kZeroTransmitV4[] = "198.51.100.35";
inline constexpr char kBackwardsV4[] = "198.51.100.36";   // transmit 1 s before receive
inline constexpr char kDuplicateV4[] = "198.51.100.37";   // two identical answers
// Stratum 2 with the clock kFaultOffsetMs ahead, for failing local-clock checks.
inline constexpr char kLocalBadV4[] = "198.51.100.40";
inline constexpr char kLocalBadV4b[] = "198.51.100.41";
inline constexpr char kLocalBadV4c[] = "198.51.100.42";
inline constexpr char kLocalBadV6[] = "2001:db8:1::40";
inline constexpr char kLocalBadV6b[] = "2001:db8:1::41";
inline constexpr char kLocalBadV6c[] = "2001:db8:1::42";
inline constexpr int kFaultOffsetMs = 50;

// Traceroute path: root -> qvt-r1 -> qvt-r2 -> target (two router hops).
inline constexpr char kTraceTargetV4[] = "198.51.100.200";
inline constexpr char kTraceTargetV6[] = "2001:db8:3::200";
inline constexpr char kTraceSourceV4[] = "198.51.100.66";  // root side of the path
inline constexpr char kTraceSourceV6[] = "2001:db8:2:1::2";
inline constexpr char kTraceHop1V4[] = "198.51.100.65";
inline constexpr char kTraceHop1V6[] = "2001:db8:2:1::1";
inline constexpr char kTraceHop2V4[] = "198.51.100.74";
inline constexpr char kTraceHop2V6[] = "2001:db8:2:2::2";
inline constexpr char kTraceHop1Name[] = "r1.path.quorvel.example";
inline constexpr char kTraceHop2Name[] = "r2.path.quorvel.example";
inline constexpr char kTraceTargetName[] = "target.path.quorvel.example";
inline constexpr char kChronyName[] = "ntp.srv.quorvel.example";  // PTR of kChronyV4/V6

// DNS responder (UDP only) with the IP-to-ASN zone and the PTR records above.
inline constexpr char kDnsServer[] = "198.51.100.53";
inline constexpr int kDnsPort = 53;
inline constexpr char kAsnZone[] = "asn.quorvel.example";
inline constexpr int kAsnDefault = 64500;  // 198.51.100.0/24, 2001:db8::/32, the targets
inline constexpr int kAsnHop1 = 64501;     // 198.51.100.64/29, 2001:db8:2:1::/64
inline constexpr int kAsnHop2 = 64502;     // 198.51.100.72/29, 2001:db8:2:2::/64
inline constexpr int kAsnChronyPrefix = 64510;  // 198.18.0.0/15
inline constexpr char kAsnNotANumberV4[] = "198.51.100.251";  // TXT "not-a-number | ..."
inline constexpr char kAsnNoRecordV4[] = "198.51.100.252";    // name exists, no TXT record
inline constexpr char kAsnServfailV4[] = "198.51.100.253";    // SERVFAIL

// True when testnet/testnet.sh up has run (scripts/test.sh exports it).
inline bool TestnetUp() {
  const char* value = std::getenv("QUORVEL_TESTNET");
  return value != nullptr && std::string_view(value) == "1";
}

// Directory made by tests/pki/make-pki.sh, or empty when QUORVEL_TEST_PKI is unset.
inline std::string TestPkiDir() {
  const char* value = std::getenv("QUORVEL_TEST_PKI");
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace quorvel::testing

#define QUORVEL_REQUIRE_TESTNET()                                            \
  do {                                                                       \
    if (!::quorvel::testing::TestnetUp()) {                                  \
      GTEST_SKIP() << "test network not up: run testnet/testnet.sh up as root"; \
    }                                                                        \
  } while (false)

#define QUORVEL_REQUIRE_TEST_PKI()                                                   \
  do {                                                                               \
    if (::quorvel::testing::TestPkiDir().empty()) {                                  \
      GTEST_SKIP() << "test PKI not set: run tests/pki/make-pki.sh DIR and export " \
                      "QUORVEL_TEST_PKI=DIR";                                        \
    }                                                                                \
  } while (false)
