// The NTP packet codec: the 48-byte header of RFC 5905, the conversion of its
// 64-bit timestamps and 16.16 short values, the client request, and the
// checks and arithmetic that turn an answer into a Response.
//
// Timestamps carry seconds modulo 2^32 (one era is 136 years; era 1 begins
// on 2036-02-07). They are placed in the era that puts them within 68 years
// of a pivot, our own clock reading, so the codec keeps working across the
// boundary as long as the two clocks are less than 68 years apart.
//
// Pure functions of their arguments; safe from any thread. Every field of a
// datagram is treated as hostile: nothing here trusts a length or a value.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "ntp/response.h"

namespace quorvel::ntp {

inline constexpr size_t kHeaderSize = 48;
inline constexpr uint8_t kModeClient = 3;
inline constexpr uint8_t kModeServer = 4;
// Seconds from the NTP prime epoch (1900-01-01) to the Unix epoch.
inline constexpr int64_t kNtpToUnixSeconds = 2208988800;

struct Header {
  uint8_t leap = 0;
  uint8_t version = 0;
  uint8_t mode = 0;
  uint8_t stratum = 0;
  int8_t poll = 0;
  int8_t precision = 0;
  uint32_t root_delay = 0;       // 16.16 seconds
  uint32_t root_dispersion = 0;  // 16.16 seconds
  uint32_t reference_id = 0;
  uint64_t reference_time = 0;
  uint64_t origin_time = 0;
  uint64_t receive_time = 0;
  uint64_t transmit_time = 0;
};

// A client-mode request whose transmit field is `transmit` (all else zero).
std::array<uint8_t, kHeaderSize> EncodeRequest(int version, uint64_t transmit);
// Any header, for tests and fuzzing.
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& header);
// Fails only when `data` is shorter than a header; longer datagrams
// (extension fields, MACs) decode their first 48 bytes.
Result<Header> DecodeHeader(std::span<const uint8_t> data);

// The point in time that `timestamp` denotes in the era nearest `pivot`,
// zero included (so two results for one pivot differ by less than 2^32 s).
TimePoint NtpToTime(uint64_t timestamp, TimePoint pivot);
// The 64-bit timestamp of `t` (era number dropped); rounds to the nearest
// fraction step.
uint64_t TimeToNtp(TimePoint t);
// 16.16 fixed-point seconds.
std::chrono::nanoseconds ShortToDuration(uint32_t value);
// 2^exponent seconds, saturating at the limits of the nanosecond count.
std::chrono::nanoseconds Log2ToDuration(int8_t exponent);

// The kiss code of a stratum 0 answer: the reference ID as text when all
// four bytes are printable ASCII; empty for other strata or other bytes.
std::string KissCode(uint8_t stratum, uint32_t reference_id);

// Checks an answer whose origin matched our request and computes the
// response record; `t1` is our send time and `t4` our receive time.
// Errors: "invalid mode in response", "invalid transmit time in response",
// "invalid receive time in response", "server clock ticked backwards".
// A zero reference time (not synchronised) gives ReferenceTime = TimePoint{}.
Result<Response> ParseResponse(const Header& header, TimePoint t1, TimePoint t4);

}  // namespace quorvel::ntp
