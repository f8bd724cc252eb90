// The NTP client against the namespaced test network: chronyd for the sane
// case (and the kernel's timestamps), the fault responder for every answer
// check, and the time-out.
#include "ntp/query.h"
#include "ntp/query_socket.h"

#include <gtest/gtest.h>

#include "ntp/capture_buffer.h"
#include "support/testnet.h"

namespace quorvel::ntp {
namespace {

using std::chrono::milliseconds;
namespace tn = quorvel::testing;

// The hooks pointer is stored as a bare pointer, so the caller's CaptureBuffer must outlive the
// query. The 800 ms also sets the time bounds checked in the silent-server test; change both
// together.
QueryOptions Fast(CaptureBuffer* hooks = nullptr) {
  QueryOptions o;
  o.timeout = milliseconds(800);
  o.hooks = hooks;
  return o;
}

TEST(QueryTest, ChronydAnswersWithKernelTimestamps) {
  QUORVEL_REQUIRE_TESTNET();
  // Covers the accepted spellings: a bare IPv4 address, IPv6 in brackets with a port, and IPv4
  // with a port.
  for (const std::string& address : {std::string(tn::kChronyV4), "[" + std::string(tn::kChronyV6) + "]:123",
                                    std::string(tn::kChronyV4) + ":123", std::string(tn::kChronyInPrefixV4)}) {
    // A fresh buffer for each address, so the count of one datagram below belongs to this query
    // alone.
    CaptureBuffer capture;
    Result<Response> r = Query(address, Fast(&capture));
    ASSERT_TRUE(r.ok()) << address << ": " << r.error().message();
    EXPECT_EQ(r->Stratum, tn::kChronyStratum) << address;
    EXPECT_EQ(r->Leap, 0);
    EXPECT_EQ(r->Version, 4);
    // Network namespaces share the kernel's clock, so client and server read the same time and the
    // offset is nothing but measurement error.
    EXPECT_LT(std::chrono::abs(r->ClockOffset), milliseconds(1)) << address;
    EXPECT_GT(r->RTT, std::chrono::nanoseconds(0));
    EXPECT_LT(r->RTT, milliseconds(5));
    EXPECT_TRUE(r->KernelRxTimestamp);
    EXPECT_TRUE(r->KernelTxTimestamp);
    EXPECT_LE(r->OriginTime, r->DestinationTime);
    EXPECT_EQ(r->ReferenceID, 0x7f7f0101u);  // chronyd's local reference 127.127.1.1
    ASSERT_EQ(capture.ResponsePackets().size(), 1u);
    // 48 bytes is a bare NTP header, with no extension fields or MAC after it.
    EXPECT_EQ(capture.ResponsePackets()[0].data().size(), 48u);
  }
}

TEST(QueryTest, BindsTheLocalAddress) {
  QUORVEL_REQUIRE_TESTNET();
  // One options object serves the whole test; each assignment replaces the previous local address,
  // so the order of the steps matters.
  QueryOptions o = Fast();
  o.local_address = tn::kHostSideV4;
  EXPECT_TRUE(Query(tn::kChronyV4, o).ok());
  o.local_address = "::";  // unspecified: the system chooses
  EXPECT_TRUE(Query(tn::kChronyV4, o).ok());
  // An IPv6 source cannot reach an IPv4 server, so this fails on the address family before any
  // answer could matter.
  o.local_address = tn::kHostSideV6;
  // A local address that cannot be used is our machine's fault, not a
  // network error of the server.
  Result<Response> mismatched = Query(tn::kChronyV4, o);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_TRUE(mismatched.error().Is(ErrLocalResource())) << mismatched.error().message();
  EXPECT_FALSE(mismatched.error().Find(ErrorKind::kNetwork));
  o.local_address = "198.51.100.250";  // not ours: bind fails
  Result<Response> foreign = Query(tn::kChronyV4, o);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(foreign.error().Is(ErrLocalResource())) << foreign.error().message();
  EXPECT_FALSE(foreign.error().Find(ErrorKind::kNetwork));
  // Port 0 on the local side means that the system was to pick the port; the bind failed before it
  // did.
  EXPECT_EQ(foreign.error().message(),
            "local: dial udp 198.51.100.250:0->198.51.100.10:123: cannot assign requested address");
}

TEST(QueryTest, SilentServerTimesOutAsANetworkError) {
  QUORVEL_REQUIRE_TESTNET();
  for (const std::string& address : {std::string(tn::kSilentV4), "[" + std::string(tn::kSilentV6) + "]:123",
                                    std::string(tn::kOtherSourceV4)}) {
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = Query(address, Fast());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << address;
    // Find yields an error that tests false when no error of that kind is present, hence the
    // assertion before its cause is read.
    Error network = r.error().Find(ErrorKind::kNetwork);
    ASSERT_TRUE(network) << r.error().message();
    EXPECT_EQ(network.cause().message(), "i/o timeout");
    // 10 ms below the 800 ms of Fast() leaves room for timer rounding, yet still catches a query
    // that gives up early.
    EXPECT_GE(took, milliseconds(790));
    EXPECT_LT(took, milliseconds(4000));  // bounded by the time-out, not stuck
  }
}

TEST(QueryTest, FaultyAnswersAreErrors) {
  QUORVEL_REQUIRE_TESTNET();
  struct Case {
    const char* address;
    std::string error;
    size_t captured;  // datagrams the hooks saw
  };
  // The last case expects no captured datagram: 20 bytes fall short of the 48-byte header, and the
  // hooks do not see it.
  const std::vector<Case> cases = {
      {tn::kWrongModeV4, "invalid mode in response", 1},
      {tn::kZeroTransmitV4, "invalid transmit time in response", 1},
      {tn::kBackwardsV4, "server clock ticked backwards", 1},
      // Answers that cannot be ours are dropped while we wait for the real
      // one; at the deadline their fault is what gets reported.
      {tn::kBadOriginV4, "server response didn't match request", 1},
      {tn::kGarbageV4, "server response didn't match request", 1},
      {tn::kShortPacketV4, "invalid response: 20 bytes, shorter than an NTP header", 0},
  };
  for (const Case& c : cases) {
    CaptureBuffer capture;
    Result<Response> r = Query(c.address, Fast(&capture));
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message(), c.error) << c.address;
    // Holds even where the query waits until its deadline: the recorded fault is reported instead
    // of a time-out.
    EXPECT_FALSE(r.error().Find(ErrorKind::kNetwork)) << c.address;
    EXPECT_EQ(capture.ResponsePackets().size(), c.captured) << c.address;
  }
}

TEST(QueryTest, DuplicateAnswerIsReadOnce) {
  QUORVEL_REQUIRE_TESTNET();
  CaptureBuffer capture;
  Result<Response> r = Query(tn::kDuplicateV4, Fast(&capture));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Two copies are sent, but the query ends with the first, so a count of 2 would mean it went on
  // reading.
  EXPECT_EQ(capture.ResponsePackets().size(), 1u);
}

TEST(QueryTest, ShiftedServerClockIsMeasured) {
  QUORVEL_REQUIRE_TESTNET();
  for (const std::string& address : {std::string(tn::kOffsetV4), "[" + std::string(tn::kOffsetV6) + "]:123"}) {
    Result<Response> r = Query(address, Fast());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Subtracting before taking the absolute value checks the sign too: an offset of the right
    // size in the wrong direction fails.
    EXPECT_LT(std::chrono::abs(r->ClockOffset - milliseconds(tn::kFaultOffsetMs)), milliseconds(2)) << address;
  }
}

TEST(QueryTest, PortUnreachableIsANetworkErrorAtOnce) {
  QUORVEL_REQUIRE_TESTNET();
  // Nothing listens on port 124 in the namespace: the ICMP error ends the
  // query without waiting for the time-out.
  QueryOptions o = Fast();
  // Longer than Fast() gives, so an immediate refusal stands clearly apart from a time-out, which
  // would break the upper bound below.
  o.timeout = std::chrono::seconds(3);
  const auto start = std::chrono::steady_clock::now();
  Result<Response> r = Query(std::string(tn::kChronyV4) + ":124", o);
  ASSERT_FALSE(r.ok());
  Error network = r.error().Find(ErrorKind::kNetwork);
  ASSERT_TRUE(network) << r.error().message();
  EXPECT_EQ(network.cause().message(), "connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Needs no test network, since each address is refused while it is parsed.
TEST(QueryTest, BadAddressesFailWithoutSending) {
  EXPECT_FALSE(Query("not-an-address").ok());
  // The closing bracket is missing.
  EXPECT_FALSE(Query("[2001:db8::1").ok());
  EXPECT_FALSE(Query("198.51.100.10:0").ok());
  // Above 65535, the highest port number.
  EXPECT_FALSE(Query("198.51.100.10:99999").ok());
  // Only a colon and a port may follow the bracket.
  EXPECT_FALSE(Query("[2001:db8::1]x").ok());
}

}  // namespace
}  // namespace quorvel::ntp
