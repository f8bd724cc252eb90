/*
 * Checks an IP address value: reading it from text, printing its canonical form, sorting it into
 * special ranges, and turning it into raw bytes and back. An IPv4 address written inside an IPv6
 * one stays IPv6 through parsing, printing and the range checks. Code that cares about the inner
 * address has to extract it first and ask about the range afterwards, or a private or link-local
 * address would go unnoticed.
 */
#include "core/ip_address.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(IPAddress, ParseAndFormatRoundTrip) {
  // Output is lower-case with one run of zero groups shortened. In 2001:db8:0:0:1:0:0:1 both runs
  // are two groups long and the first becomes "::"; in 2001:db8:0:1:1:1:1:1 the lone zero group
  // stays written out.
  struct Case {
    std::string in, out;
    bool v4;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", true},
      {"2001:db8::1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
      {"2001:DB8::A", "2001:db8::a", false},
  };
  for (const auto& c : cases) {
    Result<IPAddress> a = IPAddress::Parse(c.in);
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->Is4(), c.v4) << c.in;
  }
}

TEST(IPAddress, ParseRejects) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "::g", "fe80::1%", "hello"}) {
    EXPECT_FALSE(IPAddress::Parse(bad).ok()) << bad;
  }
}

TEST(IPAddress, TextWithANulByteIsRefusedWherever) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length. As plain C strings these would end at the NUL, and the
  // first would parse as a valid 192.0.2.1.
  for (std::string_view bad : {"192.0.2.1\0evil"sv, "192.0.2.1\0"sv, "\0"sv, "2001:db8::1\0"sv, "fe80::1%eth0\0x"sv}) {
    Result<IPAddress> r = IPAddress::Parse(bad);
    ASSERT_FALSE(r.ok()) << r->String();
    EXPECT_NE(r.error().message().find("unexpected NUL byte"), std::string::npos);
    EXPECT_EQ(r.error().message().find('\0'), std::string::npos) << "the message carries the NUL itself";
  }
  EXPECT_EQ(IPAddress::Parse("192.0.2.1\0evil"sv).error().message(), "ParseAddr(\"192.0.2.1\\x00evil\"): unexpected NUL byte");
}

TEST(IPAddress, Predicates) {
  // Dereferences without checking, so the text must parse: reading a failed result ends the whole
  // test process.
  auto p = [](const char* s) { return *IPAddress::Parse(s); };
  EXPECT_TRUE(p("127.0.0.1").IsLoopback());
  EXPECT_TRUE(p("127.255.0.1").IsLoopback());
  EXPECT_TRUE(p("::1").IsLoopback());
  EXPECT_FALSE(p("::2").IsLoopback());
  for (const char* s : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "fd00::1", "fc00::"}) {
    EXPECT_TRUE(p(s).IsPrivate()) << s;
  }
  for (const char* s : {"172.32.0.1", "172.15.0.1", "198.51.100.1", "2001:db8::1", "fe00::1"}) {
    EXPECT_FALSE(p(s).IsPrivate()) << s;
  }
  EXPECT_TRUE(p("224.0.0.1").IsMulticast());
  EXPECT_TRUE(p("239.1.1.1").IsMulticast());
  EXPECT_TRUE(p("ff02::1").IsMulticast());
  EXPECT_FALSE(p("240.0.0.1").IsMulticast());
  IPAddress mapped = p("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(mapped.IsPrivate());  // callers unmap first
  EXPECT_TRUE(mapped.Unmap().IsPrivate());
  EXPECT_EQ(mapped.Unmap().String(), "10.0.0.1");
}

TEST(IPAddress, SpecialRangesAndEmbeddedIPv4) {
  auto p = [](const char* s) { return *IPAddress::Parse(s); };
  struct Case {
    const char* ip;
    bool link_local, this_network, shared, broadcast;
  } cases[] = {
      {"169.254.0.0", true, false, false, false}, {"169.254.255.255", true, false, false, false}, {"fe80::1", true, false, false, false}, {"febf:ffff::1", true, false, false, false}, {"0.0.0.1", false, true, false, false}, {"0.255.0.0", false, true, false, false}, {"100.64.0.0", false, false, true, false}, {"100.127.255.255", false, false, true, false}, {"255.255.255.255", false, false, false, true}, {"169.253.0.1", false, false, false, false}, {"fec0::1", false, false, false, false}, {"1.0.0.0", false, false, false, false}, {"100.63.255.255", false, false, false, false}, {"100.128.0.0", false, false, false, false}, {"255.255.255.254", false, false, false, false}, {"::ffff:169.254.0.1", false, false, false, false},  // callers look inside first
  };
  for (const Case& c : cases) {
    IPAddress a = p(c.ip);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(a.IsThisNetwork(), c.this_network) << c.ip;
    EXPECT_EQ(a.IsSharedAddress(), c.shared) << c.ip;
    EXPECT_EQ(a.IsLimitedBroadcast(), c.broadcast) << c.ip;
  }
  EXPECT_EQ(p("::ffff:169.254.0.1").EmbeddedIPv4().String(), "169.254.0.1");
  // The last 32 bits carry the IPv4 address: a00:1 is the bytes 0a 00 00 01, or 10.0.0.1. An
  // address with nothing embedded comes back unchanged.
  EXPECT_EQ(p("64:ff9b::10.0.0.1").EmbeddedIPv4().String(), "10.0.0.1");
  EXPECT_EQ(p("64:ff9b::198.51.100.7").EmbeddedIPv4().String(), "198.51.100.7");
  EXPECT_EQ(p("64:ff9b:1::a00:1").EmbeddedIPv4().String(), "64:ff9b:1::a00:1");  // not the well-known /96
  EXPECT_EQ(p("2001:db8::a00:1").EmbeddedIPv4().String(), "2001:db8::a00:1");
  EXPECT_EQ(p("198.51.100.7").EmbeddedIPv4().String(), "198.51.100.7");
}

TEST(IPAddress, BinaryForms) {
  IPAddress v4 = *IPAddress::Parse("198.51.100.7");
  EXPECT_EQ(v4.Bytes(), std::string("\xc6\x33\x64\x07", 4));
  // The 16-byte form of an IPv4 address is the mapped one, and reading it back does not unmap it.
  EXPECT_EQ(IPAddress::FromBytes(v4.As16()).String(), "::ffff:198.51.100.7");
  IPAddress v6 = *IPAddress::Parse("2001:db8::1");
  std::string b = v6.Bytes();
  ASSERT_EQ(b.size(), 16u);
  std::vector<uint8_t> raw(b.begin(), b.end());
  EXPECT_EQ(IPAddress::FromBytes(raw), v6);
  // FromBytes returns a plain address with no error to inspect, so a wrong length shows only
  // through IsValid().
  EXPECT_FALSE(IPAddress::FromBytes(std::vector<uint8_t>(5)).IsValid());
  EXPECT_FALSE(IPAddress().IsValid());
  EXPECT_EQ(IPAddress().String(), "invalid IP");
}

}  // namespace
}  // namespace quorvel
