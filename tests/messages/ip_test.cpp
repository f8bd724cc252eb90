/*
 * Checks the conversions between the monitor protobuf messages and native address, duration and
 * time types. Addresses are tested in both directions: raw strings go through bytesToIP and the
 * message readers, while SetIP fills a status that GetIP then reads back. The remaining tests feed
 * offsets, durations and timestamps with negative or extreme values, where sign handling and the
 * int64 range matter.
 */
#include "messages/ip.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvel::messages {
namespace {

// Builds the string byte by byte so that zero bytes are kept; a string made from a C literal would
// end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

struct BytesCase {
  const char* name;
  std::string input;
  bool want_v4;
  const char* want_text;
};

TEST(BytesToIPTest, ReadsEveryLength) {
  // Only a length of exactly four gives IPv4. Other lengths fill sixteen bytes from the front, so
  // {1, 2, 3} becomes 01 02 03 00 and so on, printed as 102:300::, and a twenty byte input loses
  // its last four.
  const BytesCase cases[] = {
      {"four bytes are IPv4", Bytes({192, 0, 2, 1}), true, "192.0.2.1"},
      {"empty is the unspecified IPv6 address", "", false, "::"},
      {"mapped IPv4 stays IPv6", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), false,
       "::ffff:192.0.2.1"},
      {"sixteen bytes", Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}), false,
       "2001:db8::10"},
      {"short input is zero padded at the end", Bytes({1, 2, 3}), false, "102:300::"},
      {"five bytes are not IPv4", Bytes({192, 0, 2, 1, 9}), false, "c000:201:900::"},
      {"long input is cut to sixteen bytes",
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd}), false,
       "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPAddress ip = bytesToIP(c.input);
    ASSERT_TRUE(ip.IsValid());
    EXPECT_EQ(ip.Is4(), c.want_v4);
    EXPECT_EQ(ip.String(), c.want_text);
  }
}

TEST(ConfigAddressTest, AbsentMessageAndFieldsReadAsUnspecified) {
  EXPECT_EQ(GetIP(static_cast<const monitor::v2::GetConfigResponse*>(nullptr)).String(), "::");
  EXPECT_EQ(GetNatIP(static_cast<const monitor::v2::GetConfigResponse*>(nullptr)).String(), "::");

  monitor::v2::GetConfigResponse config;
  config.set_ip_bytes(Bytes({198, 51, 100, 7}));
  EXPECT_EQ(GetIP(config).String(), "198.51.100.7");
  // Only ip_bytes was set, so this reads an empty field, which must give the valid IPv6 address ::
  // and not an invalid IPAddress.
  IPAddress nat = GetNatIP(config);
  EXPECT_TRUE(nat.IsValid());
  EXPECT_TRUE(nat.IsUnspecified());
  EXPECT_TRUE(nat.Is6());
}

TEST(ServerAddressTest, ReadsIpBytes) {
  monitor::v2::Server server;
  server.set_ip_bytes(Bytes({198, 18, 5, 7}));
  EXPECT_EQ(IP(server).String(), "198.18.5.7");
}

TEST(SetIPTest, WritesBinaryFormAndReadsBack) {
  struct Case {
    const char* text;
    size_t want_size;
  } cases[] = {{"198.51.100.10", 4}, {"2001:db8:1::10", 16}, {"::ffff:198.51.100.10", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddress::Parse(c.text);
    ASSERT_TRUE(ip.ok());
    monitor::v2::ServerStatus status;
    SetIP(&status, *ip);
    // The mapped address must keep all 16 bytes: shrunk to 4, it would read back as plain IPv4 and
    // fail the equality below.
    EXPECT_EQ(status.ip_bytes().size(), c.want_size);
    EXPECT_EQ(GetIP(status), *ip);
  }
}

TEST(SetIPTest, ZoneIsAppendedAndDroppedOnRead) {
  auto ip = IPAddress::Parse("fe80::1%eth0");
  ASSERT_TRUE(ip.ok());
  monitor::v2::ServerStatus status;
  SetIP(&status, *ip);
  EXPECT_EQ(status.ip_bytes().size(), 16u + 4u);
  EXPECT_EQ(status.ip_bytes().substr(16), "eth0");
  EXPECT_EQ(GetIP(status).String(), "fe80::1");
}

TEST(SetIPTest, InvalidAddressWritesEmpty) {
  monitor::v2::ServerStatus status;
  // Seeds the field, so that a SetIP which merely left it alone would fail the test.
  status.set_ip_bytes("xxxx");
  SetIP(&status, IPAddress());
  EXPECT_TRUE(status.ip_bytes().empty());
}

TEST(AbsoluteOffsetTest, Cases) {
  using std::chrono::nanoseconds;
  monitor::v2::ServerStatus status;
  EXPECT_EQ(AbsoluteOffset(status), nanoseconds(0)) << "absent offset";

  status.mutable_offset()->set_seconds(-1);
  // Both fields of a protobuf Duration carry the sign, so this is -1.5 s, with a magnitude of
  // 1,500,000,000 ns.
  status.mutable_offset()->set_nanos(-500'000'000);
  EXPECT_EQ(AbsoluteOffset(status), nanoseconds(1'500'000'000));
  EXPECT_EQ(status.offset().seconds(), -1) << "the message is not changed";

  status.mutable_offset()->set_seconds(0);
  status.mutable_offset()->set_nanos(12'000'000);
  EXPECT_EQ(AbsoluteOffset(status), nanoseconds(12'000'000));

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Half the int64 range is about 4.6e18 seconds, far more than int64 nanoseconds can hold, so the
  // result must clamp to the maximum for either sign.
  status.mutable_offset()->set_seconds(std::numeric_limits<int64_t>::min() / 2);
  status.mutable_offset()->set_nanos(0);
  EXPECT_EQ(AbsoluteOffset(status), nanoseconds(kMax)) << "saturates";
  status.mutable_offset()->set_seconds(kMax / 2);
  EXPECT_EQ(AbsoluteOffset(status), nanoseconds(kMax));
}

TEST(DurationTest, RoundTripKeepsSign) {
  for (int64_t n : {int64_t{0}, int64_t{-1'500'000'000}, int64_t{12'500'000}, int64_t{-7}, int64_t{3'000'000'001}}) {
    google::protobuf::Duration d;
    ToProtoDuration(std::chrono::nanoseconds(n), &d);
    // A zero field has no sign and passes. Otherwise both must agree: -1,500,000,000 has to split
    // into -1 and -500,000,000, as -2 and 500,000,000 would give the same total but fail here.
    EXPECT_TRUE(d.seconds() == 0 || d.nanos() == 0 || (d.seconds() < 0) == (d.nanos() < 0)) << n;
    EXPECT_EQ(FromProtoDuration(d).count(), n);
  }
}

TEST(TimestampTest, BeforeEpochHasPositiveNanos) {
  google::protobuf::Timestamp ts;
  // Timestamp nanos count forward from the second, so -1.5 s must round down to -2 s plus
  // 500,000,000 ns; truncation toward zero would leave negative nanos.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500));
  ToProtoTimestamp(t, &ts);
  EXPECT_EQ(ts.seconds(), -2);
  EXPECT_EQ(ts.nanos(), 500'000'000);
  EXPECT_EQ(FromProtoTimestamp(ts), t);
}

}  // namespace
}  // namespace quorvel::messages
