// The JSON nesting bound: brackets counted outside string literals only.
#include "core/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"42", true},
      {R"({"a":[1,{"b":{}}]})", true},
      {Nested(kMaxJsonDepth), true},
      {Nested(kMaxJsonDepth + 1), false},
      {"{\"a\":" + Nested(kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":" + Nested(kMaxJsonDepth) + "}", false},
      // Brackets inside literals, escaped quotes and backslashes do not count.
      {"[\"" + std::string(100, '[') + "\"]", true},
      {R"(["\"[[[[", "\\"])" + Nested(kMaxJsonDepth - 1), true},
      {R"(["\\"])" + Nested(kMaxJsonDepth + 1), false},
      // Depth comes back down: many shallow siblings are fine.
      {"[" + std::string(1000, ' ') + Nested(10) + "," + Nested(10) + "]", true},
      // Stray closers do not buy depth for later openers.
      {std::string(50, ']') + Nested(kMaxJsonDepth + 1), false},
      // What follows the first value counts too.
      {"{}" + Nested(kMaxJsonDepth + 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckJsonNesting(c.text).ok(), c.ok) << c.text.substr(0, 80);
  }
  EXPECT_EQ(CheckJsonNesting(Nested(3), 2).message(), "nested deeper than 2 levels");
}

}  // namespace
}  // namespace quorvel
