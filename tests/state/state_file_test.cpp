/*
 * Pins down the state file's JSON format from both sides. Encoding is compared with exact bytes,
 * because the digest of the monitor data is taken over its compact form and any change in escaping
 * or member order would change it. Decoding merges into a content object the caller already holds:
 * members found replace its values, absent ones leave them, and a failed decode leaves the whole
 * object as it was. The tests need no clock or lock, only the golden file on disk.
 */
#include "state/state_file.h"

#include <gtest/gtest.h>

#include "state_test_support.h"

namespace quorvel::state {
namespace {

// The angle brackets in the name exercise the escaping, and IPv6 is left unset to show how an
// empty protocol encodes.
MonitorData SampleData() {
  MonitorData data;
  data.Name = "mon<1>";
  data.TLSName = "mon1.test.mon.quorvel.example";
  data.IPv4.Status = "active";
  data.IPv4.IP = *IPAddress::Parse("198.51.100.1");
  return data;
}

// The path starts at QUORVEL_SOURCE_DIR, or at the working directory when that is not set, so a
// run without the variable must start in the source root.
std::string Golden() {
  const char* source = std::getenv("QUORVEL_SOURCE_DIR");
  return testing::ReadFile(std::string(source ? source : ".") + "/tests/state/testdata/state.golden.json");
}

TEST(StateFile, EncodingMatchesGoldenFileByteForByte) {
  StateFileContent content;
  content.APIKey = "k&y";
  content.Data = SampleData();
  content.DataSha = "abc";
  const std::string golden = Golden();
  // Stops before the comparison when there is no golden text, so that is not reported as an
  // encoding difference.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(EncodeStateFile(content), golden);
}

TEST(StateFile, DataShaCoversTheCompactEscapedEncoding) {
  const std::string expected_compact =
      R"({"Name":"mon\u003c1\u003e","TLSName":"mon1.test.mon.quorvel.example",)"
      R"("IPv4":{"Status":"active","IP":"198.51.100.1"},"IPv6":{"Status":"","IP":null}})";
  EXPECT_EQ(EncodeMonitorDataCompact(SampleData()), expected_compact);
  EXPECT_EQ(MonitorDataSha(SampleData()), Sha256Hex(expected_compact));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(StateFile, RoundTripKeepsZonesAndPresentInvalidAddresses) {
  StateFileContent content;
  content.APIKey = "key";
  content.Data = SampleData();
  // A link-local address carries a zone, here eth0, which has to survive the trip through text.
  content.Data.IPv6.IP = *IPAddress::Parse("fe80::1%eth0");
  content.Data.IPv6.Status = "testing";
  content.DataSha = MonitorDataSha(content.Data);
  StateFileContent decoded;
  ASSERT_FALSE(DecodeStateFile(EncodeStateFile(content), &decoded));
  EXPECT_EQ(decoded.APIKey, "key");
  EXPECT_EQ(decoded.Data, content.Data);
  EXPECT_EQ(decoded.DataSha, content.DataSha);

  // "" is a present but invalid address; it encodes back to "".
  StateFileContent blank;
  ASSERT_FALSE(DecodeStateFile(R"({"Data":{"IPv4":{"Status":"active","IP":""}}})", &blank));
  // An empty string differs from null: the optional is filled, but with an invalid address. The
  // protocol is then not live although its status is "active".
  ASSERT_TRUE(blank.Data.IPv4.IP.has_value());
  EXPECT_FALSE(blank.Data.IPv4.IP->IsValid());
  EXPECT_FALSE(blank.Data.IPv4.IsLive());
  EXPECT_NE(EncodeStateFile(blank).find(R"("IP": "")"), std::string::npos);
}

TEST(StateFile, MembersMatchInAnyCaseUnknownIgnoredAbsentKept) {
  StateFileContent content;
  content.DataSha = "previous";
  content.Data.Name = "old";
  // Decodes over existing values on purpose: Name and DataSha are not in the document and must
  // come through unchanged.
  ASSERT_FALSE(DecodeStateFile(
      R"({"api":{"apikey":"K"},"extra":[1,2],"DATA":{"tlsname":"t","ipv6":{"ip":"2001:db8::1","STATUS":"active"}}})",
      &content));
  EXPECT_EQ(content.APIKey, "K");
  EXPECT_EQ(content.Data.Name, "old");  // absent: kept
  EXPECT_EQ(content.Data.TLSName, "t");
  EXPECT_TRUE(content.Data.IPv6.IsLive());
  EXPECT_EQ(content.DataSha, "previous");  // a file without DataSha keeps the digest in memory
}

TEST(StateFile, OfTwoCaseVariantMembersTheLaterInTheDocumentWins) {
  // Each pair is tried in both orders: a decoder that visits members sorted
  // by name gets one of the two wrong.
  struct Case {
    const char* bytes;
    const char* key;
    const char* name;
  };
  // In the third case the variants are the enclosing objects, and the later "API" still wins. It
  // has no Data, so the name stays empty.
  for (const Case& c : {
           Case{R"({"API":{"apikey":"first","APIKey":"second"},"Data":{"name":"n1","NAME":"n2"}})", "second", "n2"},
           Case{R"({"API":{"APIKey":"first","apikey":"second"},"Data":{"NAME":"n1","name":"n2"}})", "second", "n2"},
           Case{R"({"api":{"APIKey":"first"},"API":{"APIKey":"second"}})", "second", ""},
       }) {
    StateFileContent content;
    ASSERT_FALSE(DecodeStateFile(c.bytes, &content)) << c.bytes;
    EXPECT_EQ(content.APIKey, c.key) << c.bytes;
    EXPECT_EQ(content.Data.Name, c.name) << c.bytes;
  }
}

TEST(StateFile, BadInputIsAClearErrorAndChangesNothing) {
  const std::string huge_garbage(3 << 20, '{');
  // The 2 MiB key is well formed and comes before the wrong Data, so a decoder that stored values
  // as it went would already have replaced the key when it failed.
  const std::string huge_key = R"({"API":{"APIKey":")" + std::string(2 << 20, 'a') + R"("}, "Data": 7})";
  const struct {
    const char* name;
    std::string bytes;
    // Only a part of the message is matched; for wrong kinds it mostly includes the member's path,
    // such as API.APIKey.
    const char* error_part;
  } cases[] = {
      {"garbage", "\x01\x02 not json", "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"truncated", R"({"API":{"APIKey":"x"},"Data":{"Name":"n)", "invalid JSON"},
      {"two values", R"({} {})", "invalid JSON"},
      {"array at top", R"([1,2])", "expected object, got array"},
      {"number key", R"({"API":{"APIKey":5}})", "API.APIKey: expected string, got number"},
      {"late wrong kind", R"({"API":{"APIKey":"new"},"Data":{"Name":"new","IPv4":"x"}})",
       "Data.IPv4: expected object, got string"},
      {"bad address", R"({"Data":{"IPv4":{"IP":"300.1.1.1"}}})", "Data.IPv4.IP"},
      {"address of wrong kind", R"({"Data":{"IPv6":{"IP":true}}})", "expected string or null, got boolean"},
      {"huge garbage", huge_garbage, "invalid JSON"},
      {"valid but deeply nested", R"({"Data":{"Extra":)" + std::string(40, '[') + std::string(40, ']') + "}}",
       "state file: invalid JSON: nested deeper than 32 levels"},
      {"huge key then wrong kind", huge_key, "Data: expected object, got number"},
  };
  // Each case starts from a freshly filled object, and all three fields must survive the error.
  // "late wrong kind" shows why: its new key and name are read before IPv4 turns out to be a
  // string. The nested case is valid JSON, but its 40 arrays exceed the limit of 32 levels.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFileContent content;
    content.APIKey = "kept";
    content.Data = SampleData();
    content.DataSha = "sha";
    Error err = DecodeStateFile(c.bytes, &content);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    EXPECT_EQ(content.APIKey, "kept");
    EXPECT_EQ(content.Data, SampleData());
    EXPECT_EQ(content.DataSha, "sha");
  }
}

// Null means "no value" only for an address, where it empties the optional. For a string it counts
// as absent, so a null key does not erase the stored one.
TEST(StateFile, NullMembersLeaveStringsAndClearAddresses) {
  StateFileContent content;
  content.APIKey = "kept";
  content.Data = SampleData();
  ASSERT_FALSE(DecodeStateFile(R"({"API":{"APIKey":null},"Data":{"IPv4":{"IP":null}}})", &content));
  EXPECT_EQ(content.APIKey, "kept");
  EXPECT_FALSE(content.Data.IPv4.IP.has_value());
}

TEST(StateFile, InvalidUtf8InKeyIsReplacedNotFatal) {
  StateFileContent content;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  content.APIKey = std::string("a\xff") + "b\u2028";
  const std::string encoded = EncodeStateFile(content);
  // The stray byte becomes U+FFFD, the bytes EF BF BD, while the valid U+2028 is kept but written
  // as an escape.
  EXPECT_NE(encoded.find("a\xEF\xBF\xBD"
                         "b\\u2028"),
            std::string::npos)
      << encoded;
}

}  // namespace
}  // namespace quorvel::state
