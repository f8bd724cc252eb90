// The small parsers behind the registration exchange: media types, the form
// body, the JSON answer, the masking of the API token in logged bodies, the
// remote address of a connection and the registration ID.
#include <gtest/gtest.h>

#include "registration/form.h"
#include "registration/host_port.h"
#include "registration/media_type.h"
#include "registration/registration_id.h"
#include "registration/registration_response.h"

namespace quorvel::registration {
namespace {

struct MediaCase {
  const char* header;
  const char* type;  // nullptr: parsing fails
};

// Parameters are checked before they are dropped from the type: a missing value, an empty name, an
// unclosed quote or a name repeated in another case (a and A) fails the whole header, while a lone
// trailing semicolon is accepted.
TEST(ParseMediaType, StripsParametersLowerCasesAndRejectsMalformedParameters) {
  const MediaCase cases[] = {
      {"application/json", "application/json"},
      {"application/json; charset=utf-8", "application/json"},
      {"APPLICATION/JSON", "application/json"},
      {"Text/Plain;Charset=\"UTF-8\"", "text/plain"},
      {"  text/plain  ", "text/plain"},
      {"text/plain;", "text/plain"},
      {"text/plain; a=\"x;y\"; b=z", "text/plain"},
      {"application/json; charset", nullptr},  // parameter without a value
      {"application/json; =utf-8", nullptr},
      {"application/json; charset=", nullptr},
      {"application/json; a=1; A=2", nullptr},  // repeated name
      {"application/json; a=\"open", nullptr},
      {"", nullptr},
      {"json", nullptr},
      {"application/", nullptr},
      {"application/json extra", nullptr},
  };
  for (const MediaCase& c : cases) {
    Result<MediaType> got = ParseMediaType(c.header);
    if (c.type == nullptr) {
      // The type is read only when parsing succeeded, as a failed result holds no value to print.
      EXPECT_FALSE(got.ok()) << c.header << " parsed as " << (got.ok() ? got->type : "");
    } else {
      ASSERT_TRUE(got.ok()) << c.header << ": " << got.error().message();
      EXPECT_EQ(got->type, c.type) << c.header;
    }
  }
}

// Names are lower-cased, so Charset is found as charset. In the quoted value the backslash escape
// is undone, which leaves utf"8.
TEST(ParseMediaType, KeepsParameterValues) {
  Result<MediaType> got = ParseMediaType("text/plain; Charset=\"utf\\\"8\"; format=flowed");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->params.at("charset"), "utf\"8");
  EXPECT_EQ(got->params.at("format"), "flowed");
}

// A blank becomes + while &, = and / become %XX. Escaping works on UTF-8 bytes: é is C3 A9 and
// gives %C3%A9. A bare & in the host name would start another pair.
TEST(EncodeForm, SortsKeysAndEscapesLikeAQueryString) {
  EXPECT_EQ(EncodeForm({{"hostname", "h"}, {"a", "x"}}), "a=x&hostname=h");
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"hostname", "my host&co=1/é~._-"}}),
            "hostname=my+host%26co%3D1%2F%C3%A9~._-");
}

struct DecodeCase {
  const char* body;
  const char* url;
  const char* status;
  const char* token;
  bool ok;
};

// A null member counts as absent and a bare null as an object without members; the unknown member
// is skipped with its nested value. A wrong type, a cut-off object or text after the closing brace
// fails the whole answer.
TEST(DecodeRegistrationResponse, MatchesMemberNamesWithoutCaseAndChecksTypes) {
  const DecodeCase cases[] = {
      {R"({"URL":"u","Status":"accepted","APIToken":"t"})", "u", "accepted", "t", true},
      {R"({"url":"u","status":"pending","apitoken":"t","other":{"x":[1]}})", "u", "pending", "t", true},
      {R"({"Status":"pending"})", "", "pending", "", true},
      {R"({"Status":null,"URL":"u"})", "u", "", "", true},
      {R"({"status":"a","STATUS":"b"})", "", "b", "", true},  // the later member wins
      {R"(null)", "", "", "", true},
      {R"({"Status":5})", "", "", "", false},
      {R"(["accepted"])", "", "", "", false},
      {R"({"Status":"accepted")", "", "", "", false},
      {R"(<html>)", "", "", "", false},
      {R"({"Status":"x"} trailing)", "", "", "", false},
  };
  // The body is valid JSON with balanced brackets, 40 arrays inside one object, so its 41 levels
  // against a limit of 32 are the only reason to refuse it.
  const std::string deep = R"({"Status":"pending","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  Result<RegistrationResponse> nested = DecodeRegistrationResponse(deep);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(), "invalid registration response: nested deeper than 32 levels");
  for (const DecodeCase& c : cases) {
    Result<RegistrationResponse> got = DecodeRegistrationResponse(c.body);
    ASSERT_EQ(got.ok(), c.ok) << c.body << (got.ok() ? "" : ": " + got.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(got->URL, c.url) << c.body;
    EXPECT_EQ(got->Status, c.status) << c.body;
    EXPECT_EQ(got->APIToken, c.token) << c.body;
  }
}

struct MaskCase {
  const char* body;
  const char* masked;
};

// Bodies that are not valid JSON must be masked too, and the text around the token stays as it
// was, spacing included. The token is also replaced where it appears again, as in the URL row. A
// null token and the word APIToken used as a value are left alone.
TEST(MaskAPIToken, HidesTheTokenWhateverTheMemberNameCaseOrTheBodyShape) {
  const MaskCase cases[] = {
      {R"({"URL":"u","Status":"accepted","APIToken":"s3cr3t-token-value"})",
       R"({"URL":"u","Status":"accepted","APIToken":"***"})"},
      {R"({"apitoken" : "abc", "Status":"accepted"})", R"({"apitoken" : "***", "Status":"accepted"})"},
      {R"({"APITOKEN":"a\"b"})", R"({"APITOKEN":"***"})"},
      {R"({"API\u0054oken":"xyz"})", R"({"API\u0054oken":"***"})"},  // escaped member name
      {R"({"APIToken":"cut-off-tok)", R"({"APIToken":"***)"},        // not valid JSON
      {R"({"APIToken":"long-secret-1","URL":"https://x/long-secret-1"})",
       R"({"APIToken":"***","URL":"https://x/***"})"},
      {R"({"Status":"pending","URL":"u"})", R"({"Status":"pending","URL":"u"})"},
      {R"({"APIToken":null})", R"({"APIToken":null})"},
      {R"({"Status":"APIToken"})", R"({"Status":"APIToken"})"},
      {"plain text", "plain text"},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(MaskAPIToken(c.body), c.masked) << c.body;
}

TEST(ParseAddrPort, ReadsIPv4AndBracketedIPv6AndRejectsTheRest) {
  auto v4 = ParseAddrPort("198.51.100.2:443");
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_TRUE(v4->first.Is4());
  EXPECT_EQ(v4->second, 443);
  auto v6 = ParseAddrPort("[2001:db8:1::2]:8443");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_TRUE(v6->first.Is6());
  EXPECT_EQ(v6->first.String(), "2001:db8:1::2");
  EXPECT_EQ(v6->second, 8443);
  // Without brackets the port of an IPv6 address cannot be told from its last group, host names
  // are not resolved, and the port must be all digits and at most 65535, so 99999 and 4a fail.
  for (const char* bad : {"", "198.51.100.2", "::1:443", "[::1]", "[::1]x:1", "host:443",
                          "198.51.100.2:", "198.51.100.2:99999", "198.51.100.2:4a"}) {
    EXPECT_FALSE(ParseAddrPort(bad).ok()) << bad;
  }
}

// The first ten of the 26 characters encode the time, so two IDs made for the same millisecond
// share them and differ only in the random rest. A time before 1970, here -1 ms, cannot be encoded
// and is an error.
TEST(MakeULID, PutsTheTimeInMillisecondsAndFreshRandomBits) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  Result<Ulid> a = MakeULID(t);
  Result<Ulid> b = MakeULID(t);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->TimeMillis(), 1'700'000'000'123u);
  EXPECT_EQ(a->String().size(), 26u);
  EXPECT_NE(a->String(), b->String());
  EXPECT_EQ(a->String().substr(0, 10), b->String().substr(0, 10));  // the time part
  EXPECT_FALSE(MakeULID(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))).ok());
}

}  // namespace
}  // namespace quorvel::registration
