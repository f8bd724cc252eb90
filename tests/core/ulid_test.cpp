/*
 * Checks identifiers made of a millisecond timestamp and a random part, written as 26 characters.
 * Make() builds one from a time, Parse() reads the text back, and both return an error for input
 * that does not fit.
 */
#include "core/ulid.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Ulid, MakeEncodesTimeAndRoundTrips) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  Result<Ulid> a = Ulid::Make(t);
  Result<Ulid> b = Ulid::Make(t);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->TimeMillis(), 1'700'000'000'123u);
  EXPECT_NE(a->String(), b->String());  // random part differs
  std::string text = a->String();
  ASSERT_EQ(text.size(), 26u);
  // The alphabet leaves out I, L, O and U.
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  Result<Ulid> back = Ulid::Parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *a);
}

TEST(Ulid, KnownValue) {
  // Time 0x01563E3AB5D3 with an all-zero random part.
  Ulid::Bytes bytes{0x01, 0x56, 0x3E, 0x3A, 0xB5, 0xD3};
  // The first ten characters hold the 48-bit time and the other sixteen the random part, here
  // zero. Lower-case input gives the same upper-case text.
  EXPECT_EQ(Ulid(bytes).String(), "01ARZ3NDEK0000000000000000");
  EXPECT_EQ(Ulid::Parse("01arz3ndek0000000000000000")->String(), "01ARZ3NDEK0000000000000000");
}

TEST(Ulid, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "ulid: bad data size when unmarshaling"},
      {"01ARZ3NDEK000000000000000", "ulid: bad data size when unmarshaling"},
      {"01ARZ3NDEK00000000000000000", "ulid: bad data size when unmarshaling"},
      {"81ARZ3NDEK0000000000000000", "ulid: overflow when unmarshaling"},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "ulid: overflow when unmarshaling"},
  };
  // 26 characters of 5 bits make 130 bits for a 128-bit value, so the first character can be at
  // most 7. A leading 8 or Z overflows, while the text of 7 followed by Zs below is the largest
  // that fits.
  for (const auto& c : cases) {
    Result<Ulid> r = Ulid::Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_TRUE(Ulid::Parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ").ok());
}

TEST(Ulid, MakeRejectsTimesBeforeTheEpoch) {
  auto before_epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1));
  EXPECT_FALSE(Ulid::Make(before_epoch).ok());
}

}  // namespace
}  // namespace quorvel
