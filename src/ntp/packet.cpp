#include "ntp/packet.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quorvel::ntp {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t Get64(const uint8_t* p) { return (uint64_t{Get32(p)} << 32) | Get32(p + 4); }

// Floor division, so times before 1970 land in the right second.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t SinceUnixEpoch(TimePoint t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(ns)));
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = static_cast<uint8_t>(((h.leap & 3) << 6) | ((h.version & 7) << 3) | (h.mode & 7));
  out[1] = h.stratum;
  out[2] = static_cast<uint8_t>(h.poll);
  out[3] = static_cast<uint8_t>(h.precision);
  Put32(&out[4], h.root_delay);
  Put32(&out[8], h.root_dispersion);
  Put32(&out[12], h.reference_id);
  Put64(&out[16], h.reference_time);
  Put64(&out[24], h.origin_time);
  Put64(&out[32], h.receive_time);
  Put64(&out[40], h.transmit_time);
  return out;
}

std::array<uint8_t, kHeaderSize> EncodeRequest(int version, uint64_t transmit) {
  Header h;
  h.version = static_cast<uint8_t>(version);
  h.mode = kModeClient;
  h.transmit_time = transmit;
  return EncodeHeader(h);
}

Result<Header> DecodeHeader(std::span<const uint8_t> data) {
  if (data.size() < kHeaderSize) {
    return Error::New("invalid response: " + std::to_string(data.size()) + " bytes, shorter than an NTP header");
  }
  const uint8_t* p = data.data();
  Header h;
  h.leap = p[0] >> 6;
  h.version = (p[0] >> 3) & 7;
  h.mode = p[0] & 7;
  h.stratum = p[1];
  h.poll = static_cast<int8_t>(p[2]);
  h.precision = static_cast<int8_t>(p[3]);
  h.root_delay = Get32(p + 4);
  h.root_dispersion = Get32(p + 8);
  h.reference_id = Get32(p + 12);
  h.reference_time = Get64(p + 16);
  h.origin_time = Get64(p + 24);
  h.receive_time = Get64(p + 32);
  h.transmit_time = Get64(p + 40);
  return h;
}

TimePoint NtpToTime(uint64_t timestamp, TimePoint pivot) {
  const uint32_t seconds = static_cast<uint32_t>(timestamp >> 32);
  const uint32_t fraction = static_cast<uint32_t>(timestamp);
  // fraction * 10^9 / 2^32, rounded to the nearest nanosecond.
  const int64_t fraction_ns = static_cast<int64_t>((uint64_t{fraction} * kNanosPerSecond + (uint64_t{1} << 31)) >> 32);
  // The pivot's second in NTP time without era wrapping; the timestamp's
  // second is the one within +-2^31 s of it that matches modulo 2^32. Zero
  // gets no exception: a stamp 1900 would sit up to 292 years from the
  // pivot, and differences of such stamps overflow 64-bit nanoseconds.
  const int64_t pivot_ntp = FloorDiv(SinceUnixEpoch(pivot), kNanosPerSecond) + kNtpToUnixSeconds;
  const int32_t delta = static_cast<int32_t>(seconds - static_cast<uint32_t>(pivot_ntp));
  const int64_t ntp_seconds = pivot_ntp + delta;
  // Only a pivot within 68 years of the end of the time type's range (2262)
  // can leave it; clamp rather than overflow.
  const __int128 unix_ns = static_cast<__int128>(ntp_seconds - kNtpToUnixSeconds) * kNanosPerSecond + fraction_ns;
  if (unix_ns > std::numeric_limits<int64_t>::max()) return FromUnixNanos(std::numeric_limits<int64_t>::max());
  if (unix_ns < std::numeric_limits<int64_t>::min()) return FromUnixNanos(std::numeric_limits<int64_t>::min());
  return FromUnixNanos(static_cast<int64_t>(unix_ns));
}

uint64_t TimeToNtp(TimePoint t) {
  const int64_t ns = SinceUnixEpoch(t);
  int64_t seconds = FloorDiv(ns, kNanosPerSecond);
  const uint64_t remainder = static_cast<uint64_t>(ns - seconds * kNanosPerSecond);
  uint64_t fraction = ((remainder << 32) + kNanosPerSecond / 2) / kNanosPerSecond;
  if (fraction > 0xffffffffu) {  // rounded up into the next second
    fraction = 0;
    ++seconds;
  }
  const uint32_t ntp_seconds = static_cast<uint32_t>(seconds + kNtpToUnixSeconds);
  return (uint64_t{ntp_seconds} << 32) | fraction;
}

std::chrono::nanoseconds ShortToDuration(uint32_t value) {
  // At most 65536 s, so the product fits in 64 bits.
  return nanoseconds(static_cast<int64_t>((uint64_t{value} * kNanosPerSecond) >> 16));
}

std::chrono::nanoseconds Log2ToDuration(int8_t exponent) {
  if (exponent >= 0) {
    // 10^9 * 2^33 still fits in int64; larger exponents saturate.
    if (exponent > 33) return nanoseconds::max();
    return nanoseconds(kNanosPerSecond << exponent);
  }
  if (exponent < -30) return nanoseconds(0);  // below half a nanosecond
  const int shift = -exponent;
  return nanoseconds((kNanosPerSecond + (int64_t{1} << (shift - 1))) >> shift);
}

std::string KissCode(uint8_t stratum, uint32_t reference_id) {
  if (stratum != 0) return "";
  std::string code;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(reference_id >> shift);
    if (c < 32 || c > 126) return "";
    code.push_back(static_cast<char>(c));
  }
  return code;
}

Result<Response> ParseResponse(const Header& h, TimePoint t1, TimePoint t4) {
  if (h.mode != kModeServer) return Error::New("invalid mode in response");
  if (h.transmit_time == 0) return Error::New("invalid transmit time in response");
  // Zero is the "not known" value: such an answer measured nothing.
  if (h.receive_time == 0) return Error::New("invalid receive time in response");

  Response r;
  r.OriginTime = t1;
  r.DestinationTime = t4;
  r.ReceiveTime = NtpToTime(h.receive_time, t1);
  r.TransmitTime = NtpToTime(h.transmit_time, t1);
  if (r.TransmitTime < r.ReceiveTime) return Error::New("server clock ticked backwards");

  // T2 and T3 lie within 2^31 s of t1 (the era choice) and t4 is our own
  // arrival time, so every difference spans at most 2^32 s plus our round
  // trip and the sums below stay far inside 64-bit nanoseconds.
  const nanoseconds t1_ns(SinceUnixEpoch(t1));
  const nanoseconds t2_ns(SinceUnixEpoch(r.ReceiveTime));
  const nanoseconds t3_ns(SinceUnixEpoch(r.TransmitTime));
  const nanoseconds t4_ns(SinceUnixEpoch(t4));

  r.Time = r.TransmitTime;
  r.ClockOffset = ((t2_ns - t1_ns) + (t3_ns - t4_ns)) / 2;
  r.RTT = (t4_ns - t1_ns) - (t3_ns - t2_ns);
  if (r.RTT < nanoseconds(0)) r.RTT = nanoseconds(0);
  r.Precision = Log2ToDuration(h.precision);
  r.Version = h.version;
  r.Stratum = h.stratum;
  r.ReferenceID = h.reference_id;
  // An unsynchronised server sends a zero reference time; it stays the
  // time type's zero rather than a date in the era nearest our clock.
  r.ReferenceTime = h.reference_time == 0 ? TimePoint{} : NtpToTime(h.reference_time, t1);
  r.RootDelay = ShortToDuration(h.root_delay);
  r.RootDispersion = ShortToDuration(h.root_dispersion);
  r.RootDistance = (r.RTT + r.RootDelay) / 2 + r.RootDispersion;
  r.Leap = h.leap;
  const nanoseconds before = t1_ns - t2_ns;  // server received before we sent
  const nanoseconds after = t3_ns - t4_ns;   // server sent after we received
  r.MinError = std::max({before, after, nanoseconds(0)});
  r.KissCode = KissCode(h.stratum, h.reference_id);
  r.Poll = Log2ToDuration(h.poll);
  return r;
}

}  // namespace quorvel::ntp
