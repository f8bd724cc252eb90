/*
 * Creates ULIDs, converts them to and from text, and reads their time back. Make stores the
 * milliseconds in bytes 0 to 5, high byte first, and random data in bytes 6 to 15, so later times
 * give larger bytes. Parse and String move the same bits in opposite directions, five per
 * character.
 */
#include "core/ulid.h"

#include <sys/random.h>

#include <cerrno>

#include "core/system_error.h"

namespace quorvel {

namespace {
// The position of a character is its value: 'A' is 10 and 'Z' is 31, because I, L, O and U are
// left out.
constexpr char kEncoding[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr uint64_t kMaxTime = (uint64_t{1} << 48) - 1;

// Decoding table: the value of each base32 character (either case), 0xFF for
// characters outside the alphabet.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (uint8_t i = 0; i < 32; ++i) {
    char c = kEncoding[i];
    table[static_cast<uint8_t>(c)] = i;
    if (c >= 'A' && c <= 'Z') table[static_cast<uint8_t>(c - 'A' + 'a')] = i;
  }
  return table;
}
constexpr auto kDecode = MakeDecodeTable();
}  // namespace

Result<Ulid> Ulid::Make(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  if (ms < 0 || static_cast<uint64_t>(ms) > kMaxTime) {
    return Error::New("ulid: timestamp outside the ULID range");
  }
  Bytes b{};
  uint64_t t = static_cast<uint64_t>(ms);
  // The shift runs from 40 bits down to 0, so 0x0123456789AB is stored as 01 23 45 67 89 AB.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(t >> (8 * (5 - i)));
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // after the bytes it already has.
  while (got < 10) {
    ssize_t n = getrandom(b.data() + 6 + got, 10 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("ulid: random source", errno);
    }
    got += static_cast<size_t>(n);
  }
  return Ulid(b);
}

Result<Ulid> Ulid::Parse(std::string_view text) {
  if (text.size() != 26) return Error::New("ulid: bad data size when unmarshaling");
  uint8_t v[26];
  for (size_t i = 0; i < 26; ++i) v[i] = kDecode[static_cast<uint8_t>(text[i])];
  // The first character carries only 3 bits of the 128.
  if (v[0] > 7) return Error::New("ulid: overflow when unmarshaling");
  Bytes b{};
  b[0] = static_cast<uint8_t>((v[0] << 5) | v[1]);
  // Character 2 gives the high five bits and character 3 the low three: v[2] = 1 and v[3] = 31
  // give 8 | 7 = 15. The two bits shifted out here become the top of b[2].
  b[1] = static_cast<uint8_t>((v[2] << 3) | (v[3] >> 2));
  b[2] = static_cast<uint8_t>((v[3] << 6) | (v[4] << 1) | (v[5] >> 4));
  b[3] = static_cast<uint8_t>((v[5] << 4) | (v[6] >> 1));
  b[4] = static_cast<uint8_t>((v[6] << 7) | (v[7] << 2) | (v[8] >> 3));
  b[5] = static_cast<uint8_t>((v[8] << 5) | v[9]);
  // The random part starts on a character boundary, so the shifts used from b[1] on repeat here
  // and again at b[11]: eight characters fill five bytes.
  b[6] = static_cast<uint8_t>((v[10] << 3) | (v[11] >> 2));
  b[7] = static_cast<uint8_t>((v[11] << 6) | (v[12] << 1) | (v[13] >> 4));
  b[8] = static_cast<uint8_t>((v[13] << 4) | (v[14] >> 1));
  b[9] = static_cast<uint8_t>((v[14] << 7) | (v[15] << 2) | (v[16] >> 3));
  b[10] = static_cast<uint8_t>((v[16] << 5) | v[17]);
  b[11] = static_cast<uint8_t>((v[18] << 3) | (v[19] >> 2));
  b[12] = static_cast<uint8_t>((v[19] << 6) | (v[20] << 1) | (v[21] >> 4));
  b[13] = static_cast<uint8_t>((v[21] << 4) | (v[22] >> 1));
  b[14] = static_cast<uint8_t>((v[22] << 7) | (v[23] << 2) | (v[24] >> 3));
  b[15] = static_cast<uint8_t>((v[24] << 5) | v[25]);
  return Ulid(b);
}

std::string Ulid::String() const {
  const Bytes& b = bytes_;
  std::string s(26, '0');
  s[0] = kEncoding[(b[0] & 224) >> 5];
  s[1] = kEncoding[b[0] & 31];
  s[2] = kEncoding[(b[1] & 248) >> 3];
  // Undoes the split made in Parse: b[1] = 15 and b[2] = 192 give (7 << 2) | 3 = 31.
  s[3] = kEncoding[((b[1] & 7) << 2) | ((b[2] & 192) >> 6)];
  s[4] = kEncoding[(b[2] & 62) >> 1];
  s[5] = kEncoding[((b[2] & 1) << 4) | ((b[3] & 240) >> 4)];
  s[6] = kEncoding[((b[3] & 15) << 1) | ((b[4] & 128) >> 7)];
  s[7] = kEncoding[(b[4] & 124) >> 2];
  s[8] = kEncoding[((b[4] & 3) << 3) | ((b[5] & 224) >> 5)];
  s[9] = kEncoding[b[5] & 31];
  s[10] = kEncoding[(b[6] & 248) >> 3];
  s[11] = kEncoding[((b[6] & 7) << 2) | ((b[7] & 192) >> 6)];
  s[12] = kEncoding[(b[7] & 62) >> 1];
  s[13] = kEncoding[((b[7] & 1) << 4) | ((b[8] & 240) >> 4)];
  s[14] = kEncoding[((b[8] & 15) << 1) | ((b[9] & 128) >> 7)];
  s[15] = kEncoding[(b[9] & 124) >> 2];
  s[16] = kEncoding[((b[9] & 3) << 3) | ((b[10] & 224) >> 5)];
  s[17] = kEncoding[b[10] & 31];
  s[18] = kEncoding[(b[11] & 248) >> 3];
  s[19] = kEncoding[((b[11] & 7) << 2) | ((b[12] & 192) >> 6)];
  s[20] = kEncoding[(b[12] & 62) >> 1];
  s[21] = kEncoding[((b[12] & 1) << 4) | ((b[13] & 240) >> 4)];
  s[22] = kEncoding[((b[13] & 15) << 1) | ((b[14] & 128) >> 7)];
  s[23] = kEncoding[(b[14] & 124) >> 2];
  s[24] = kEncoding[((b[14] & 3) << 3) | ((b[15] & 224) >> 5)];
  s[25] = kEncoding[b[15] & 31];
  return s;
}

uint64_t Ulid::TimeMillis() const {
  uint64_t t = 0;
  // Shifts the six time bytes back together, undoing the loop in Make.
  for (int i = 0; i < 6; ++i) t = (t << 8) | bytes_[i];
  return t;
}

std::chrono::system_clock::time_point Ulid::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(TimeMillis()));
}

}  // namespace quorvel
