/*
 * Checks how an HTTP error response becomes an error with a Connect code and a readable text. The
 * first test runs a table of status, content type and body through DecodeConnectError; the others
 * check that the code can be found through wrapped errors and that code names convert both ways.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/connect.h"

namespace quorvel::api {
namespace {

// One response and the error expected from it. want_text is the whole message: the code name, then
// the detail if there is one.
struct ErrorCase {
  const char* name;
  int status;
  const char* content_type;
  std::string body;
  int want_code;
  const char* want_text;
};

TEST(ConnectErrorTest, DecodesBodiesAndFallsBackToTheHTTPStatus) {
  // A known code name in a JSON body beats the status: 500 with "resource_exhausted" keeps the
  // body's code. With an unknown or non-string code the status decides, but the body's message
  // stays, so 503 with "bogus" gives "unavailable: m". If the body can't be used, the text is
  // built from the status. The nested case is balanced JSON with a valid code, yet its 1000 levels
  // make it count as invalid, so 500 gives "unknown". Status 299 has no reason phrase to add.
  const ErrorCase cases[] = {
      {"json permission denied", 403, "application/json",
       R"({"code":"permission_denied","message":"monitor not active"})", kCodePermissionDenied,
       "permission_denied: monitor not active"},
      {"json unauthenticated", 401, "application/json",
       R"({"code":"unauthenticated","message":"invalid api key"})", kCodeUnauthenticated,
       "unauthenticated: invalid api key"},
      {"json code wins over status", 500, "application/json; charset=utf-8",
       R"({"code":"resource_exhausted","message":"slow down","details":[]})", kCodeResourceExhausted,
       "resource_exhausted: slow down"},
      {"json without message", 400, "application/json", R"({"code":"invalid_argument"})",
       kCodeInvalidArgument, "invalid_argument"},
      {"unknown code name", 503, "application/json", R"({"code":"bogus","message":"m"})",
       kCodeUnavailable, "unavailable: m"},
      {"code not a string", 403, "application/json", R"({"code":7,"message":"m"})",
       kCodePermissionDenied, "permission_denied: m"},
      {"empty body 404", 404, "", "", kCodeUnimplemented, "unimplemented: HTTP status 404 Not Found"},
      {"empty body 405", 405, "", "", kCodeUnknown, "unknown: HTTP status 405 Method Not Allowed"},
      {"empty body 415", 415, "", "", kCodeUnknown, "unknown: HTTP status 415 Unsupported Media Type"},
      {"empty body 400", 400, "", "", kCodeInternal, "internal: HTTP status 400 Bad Request"},
      {"empty body 429", 429, "", "", kCodeUnavailable, "unavailable: HTTP status 429 Too Many Requests"},
      {"html 502", 502, "text/html", "<html>bad gateway</html>", kCodeUnavailable,
       "unavailable: HTTP status 502 Bad Gateway (error body is not JSON)"},
      {"json type, broken json", 500, "application/json", "{\"code\":", kCodeUnknown,
       "unknown: HTTP status 500 Internal Server Error (invalid JSON error body)"},
      {"json array", 401, "application/json", "[1,2]", kCodeUnauthenticated,
       "unauthenticated: HTTP status 401 Unauthorized (invalid JSON error body)"},
      {"non-utf8 json", 403, "application/json", std::string("{\"message\":\"\xff\xfe\"}"),
       kCodePermissionDenied, "permission_denied: HTTP status 403 Forbidden (invalid JSON error body)"},
      {"deeply nested json", 500, "application/json",
       R"({"code":"unavailable","details":)" + std::string(1000, '[') + std::string(1000, ']') + "}", kCodeUnknown,
       "unknown: HTTP status 500 Internal Server Error (invalid JSON error body)"},
      {"odd status", 299, "", "", kCodeUnknown, "unknown: HTTP status 299"},
  };
  for (const auto& c : cases) {
    // Puts the name of the row into failure messages, as the checks below are the same for each
    // row.
    SCOPED_TRACE(c.name);
    Error err = DecodeConnectError(c.status, c.content_type, c.body);
    // Stops the test if no error came back, before its kind, code and message are read.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::kConnect);
    EXPECT_EQ(err.code(), c.want_code);
    EXPECT_EQ(err.message(), c.want_text);
  }
}

// The code must be found below two layers of wrapping. An error that did not come from a Connect
// response gives 0, which is outside the range 1 to 16 used for codes.
TEST(ConnectErrorTest, CodeSurvivesWrapping) {
  Error err = Error::Wrap("getting server list",
                          Error::Wrap("rpc", DecodeConnectError(403, "application/json",
                                                                R"({"code":"permission_denied"})")));
  EXPECT_EQ(ConnectErrorCode(err), kCodePermissionDenied);
  EXPECT_EQ(ConnectErrorCode(Error::New("plain")), 0);
}

// Going from number to name and back must return the same number, which also shows that no two
// codes share a name. The fixed pairs for 7 and 16 catch a table that is consistent but shifted.
TEST(ConnectErrorTest, CodeNamesRoundTrip) {
  for (int code = 1; code <= 16; code++) {
    auto back = ConnectCodeFromName(ConnectCodeName(code));
    ASSERT_TRUE(back.has_value()) << code;
    EXPECT_EQ(*back, code);
  }
  EXPECT_EQ(ConnectCodeName(7), "permission_denied");
  EXPECT_EQ(ConnectCodeName(16), "unauthenticated");
  // Success is not an error code, so "ok" has no number. Names match only in their lower-case
  // underscore form.
  EXPECT_FALSE(ConnectCodeFromName("ok").has_value());
  EXPECT_FALSE(ConnectCodeFromName("PermissionDenied").has_value());
}

}  // namespace
}  // namespace quorvel::api
