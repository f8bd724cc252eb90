// Reversed address forms, the ASN text rule, and real TXT/PTR lookups against
// the test network's DNS responder (inside a mount namespace whose
// resolv.conf names only that responder).
#include "netpath/netinfo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "netpath/resolver_namespace.h"
#include "netpath/traceroute_line.h"
#include "support/testnet.h"

namespace quorvel::netpath {
namespace {

namespace tn = ::quorvel::testing;

// IPv4 octets come out in reverse order, and an IPv4-mapped IPv6 address takes the IPv4 form.
// Other IPv6 addresses are expanded to 32 hex digits, lowest first: the last group of
// 2001:DB8:3::200 is 0200, so the result starts with 0.0.2.0. Upper-case digits come out in lower
// case.
TEST(ReversedAddressTest, Forms) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"192.0.2.1", "1.2.0.192"},
      {"198.51.100.200", "200.100.51.198"},
      {"::ffff:192.0.2.1", "1.2.0.192"},
      {"2001:db8::1",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2"},
      {"2001:DB8:3::200",
       "0.0.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.3.0.0.0.8.b.d.0.1.0.0.2"},
  };
  for (const auto& c : cases) {
    auto got = ReversedAddress(c.address);
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.address;
  }
  // Each of these must give the same message, including an address with text after it and the star
  // that traceroute prints for a lost probe.
  for (const char* bad : {"", "not-an-ip", "192.0.2", "192.0.2.1; rm -rf /", "*"}) {
    auto got = ReversedAddress(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "could not parse IP");
  }
}

TEST(ReversedAddressTest, QueryNameIsReversedFormUnderTheZone) {
  EXPECT_EQ(*AsnQueryName("192.0.2.1", "asn.quorvel.example"), "1.2.0.192.asn.quorvel.example");
  auto v6 = AsnQueryName("2001:db8::1", "asn.quorvel.example");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->starts_with("1.0.0.0."));
  EXPECT_TRUE(v6->ends_with("8.b.d.0.1.0.0.2.asn.quorvel.example"));
}

// Everything before the first blank must be a decimal number that fits 32 bits. Without a blank
// the whole text counts, so 4294967295 passes while 4294967296, one more than the maximum, fails.
// A leading blank leaves nothing to parse, which is why " 64500" is an error and not 64500.
TEST(ParseAsnTextTest, NumberBeforeTheFirstBlank) {
  EXPECT_EQ(*ParseAsnText("64500 | 198.51.100.0/24 | ZZ | test | 2020-01-01"), 64500u);
  EXPECT_EQ(*ParseAsnText("123 "), 123u);
  EXPECT_EQ(*ParseAsnText("4294967295"), 4294967295u);
  for (const char* bad : {"not-a-number | 198.51.100.251/32", "", " 64500", "-1 | x", "4294967296 | x",
                          "12ab | x"}) {
    EXPECT_FALSE(ParseAsnText(bad).ok()) << bad;
  }
}

// The context is cancelled before the first call, so neither lookup has to wait for a resolver.
// The error must still match ErrCanceled, which lets callers tell a cancellation from a failed
// lookup.
TEST(DnsLookupTest, CancelledContextEndsALookupAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  DnsNameLookup lookup;
  auto asn = lookup.GetASN(ctx, "198.51.100.65");
  ASSERT_FALSE(asn.ok());
  EXPECT_TRUE(asn.error().Is(ErrCanceled())) << asn.error().message();
  auto names = lookup.GetNames(ctx, "198.51.100.65");
  ASSERT_FALSE(names.ok());
  EXPECT_TRUE(names.error().Is(ErrCanceled()));
}

// The exact message shows that the failure comes from address parsing; a failed query would carry
// lookup text instead.
TEST(DnsLookupTest, NonAddressFailsBeforeAnyQuery) {
  DnsNameLookup lookup;
  EXPECT_EQ(lookup.GetASN(Context::Background(), "").error().message(), "could not parse IP");
  EXPECT_EQ(lookup.GetNames(Context::Background(), "r1").error().message(), "could not parse IP");
}

TEST(DnsLookupTest, AsNumbersFromTheTestZone) {
  QUORVEL_WITH_TEST_RESOLVER();
  DnsNameLookup lookup(DnsSettings{.asn_zone = tn::kAsnZone});
  struct Case {
    const char* address;
    uint32_t want;
  };
  // The IPv4 and IPv6 addresses of one hop expect the same AS number, so both reversed forms must
  // lead to matching records.
  const Case cases[] = {
      {tn::kTraceHop1V4, tn::kAsnHop1},   {tn::kTraceHop2V4, tn::kAsnHop2},
      {tn::kTraceTargetV4, tn::kAsnDefault}, {tn::kTraceHop1V6, tn::kAsnHop1},
      {tn::kTraceHop2V6, tn::kAsnHop2},   {tn::kTraceTargetV6, tn::kAsnDefault},
      {tn::kChronyInPrefixV4, tn::kAsnChronyPrefix},
      {tn::kAsnNoRecordV4, 0},  // NOERROR without TXT: unknown, not a failure
  };
  for (const auto& c : cases) {
    auto got = lookup.GetASN(Context::Background(), c.address);
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.address;
  }
}

// Each address is tried twice: directly, to see the error, and through UpdateASN, which must
// report the failure and leave the field at 0. A missing TXT record also gives 0, but there GetASN
// succeeds.
TEST(DnsLookupTest, LookupFailuresLeaveTheAsNumberUnset) {
  QUORVEL_WITH_TEST_RESOLVER();
  DnsNameLookup lookup(DnsSettings{.asn_zone = tn::kAsnZone});
  struct Case {
    const char* address;
    const char* error_prefix;
  };
  // Only the start of the message is compared, since the resolver's own wording follows the query
  // name. In the last case a record was found but its text is no number, so the parse error
  // appears without the lookup prefix.
  const Case cases[] = {
      {"192.0.2.1", "could not lookup asn: lookup 1.2.0.192.asn.quorvel.example: "},  // NXDOMAIN
      {tn::kAsnServfailV4, "could not lookup asn: lookup 253.100.51.198.asn.quorvel.example: "},
      {tn::kAsnNotANumberV4, "parsing \"not-a-number\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = lookup.GetASN(Context::Background(), c.address);
    ASSERT_FALSE(got.ok()) << c.address;
    EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();

    TraceRouteLine line;
    line.IP = c.address;
    EXPECT_TRUE(line.UpdateASN(Context::Background(), lookup));
    EXPECT_EQ(line.ASN, 0u) << c.address;
  }
}

TEST(DnsLookupTest, HostNamesFromPtrWithoutTrailingDot) {
  QUORVEL_WITH_TEST_RESOLVER();
  DnsNameLookup lookup;
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {tn::kTraceHop1V4, tn::kTraceHop1Name},   {tn::kTraceHop2V6, tn::kTraceHop2Name},
      {tn::kTraceTargetV4, tn::kTraceTargetName}, {tn::kTraceTargetV6, tn::kTraceTargetName},
  };
  for (const auto& c : cases) {
    auto got = lookup.GetNames(Context::Background(), c.address);
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().message();
    // Comparing with a one-element list also rejects a second name, not just a name that kept its
    // final dot.
    EXPECT_EQ(*got, std::vector<std::string>{c.want}) << c.address;
  }
  // No PTR record: a failure, and UpdateName leaves the name empty.
  TraceRouteLine line;
  line.IP = tn::kAsnServfailV4;
  EXPECT_TRUE(line.UpdateName(Context::Background(), lookup));
  EXPECT_EQ(line.Name, "");
}

}  // namespace
}  // namespace quorvel::netpath
