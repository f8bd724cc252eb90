// Ulid is a 128-bit identifier: 48 bits of Unix milliseconds followed by 80
// random bits, written as 26 characters of Crockford base32 (upper case). The
// monitor API names batches with them and registration names a run with one.
//
// A plain value type; safe to copy and share.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel {

class Ulid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Ulid() = default;
  explicit Ulid(const Bytes& bytes) : bytes_(bytes) {}

  // A new ULID for `time` with random bits from the operating system's
  // cryptographic source. Fails for a time outside the 48-bit millisecond
  // range or when the random source fails.
  static Result<Ulid> Make(std::chrono::system_clock::time_point time);
  // Decodes the 26-character text form. Only the length and the first
  // character's range are checked; other characters are not validated.
  static Result<Ulid> Parse(std::string_view text);

  std::string String() const;
  uint64_t TimeMillis() const;
  std::chrono::system_clock::time_point Time() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Ulid&, const Ulid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quorvel
