/*
 * Translates between the wire forms in monitor messages and the program's address and time types.
 * The address getters all pass through bytesToIP. AbsoluteOffset builds on FromProtoDuration,
 * which clamps to the 64-bit range where plain arithmetic would overflow.
 */
#include "messages/ip.h"

#include <array>
#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvel::messages {

IPAddress bytesToIP(std::string_view bytes) {
  if (bytes.size() == 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), bytes.data(), 4);
    return IPAddress::V4(b);
  }
  // The array starts zeroed, so short input is padded: bytes 1, 2, 3 give "102:300::". Input past
  // 16 bytes is cut.
  std::array<uint8_t, 16> b{};
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), std::min<size_t>(bytes.size(), b.size()));
  return IPAddress::V6(b);
}

IPAddress GetIP(const monitor::v2::GetConfigResponse* config) {
  return bytesToIP(config != nullptr ? std::string_view(config->ip_bytes()) : std::string_view());
}
IPAddress GetIP(const monitor::v2::GetConfigResponse& config) { return GetIP(&config); }

IPAddress GetNatIP(const monitor::v2::GetConfigResponse* config) {
  return bytesToIP(config != nullptr ? std::string_view(config->ip_nat_bytes()) : std::string_view());
}
IPAddress GetNatIP(const monitor::v2::GetConfigResponse& config) { return GetNatIP(&config); }

IPAddress IP(const monitor::v2::Server& server) { return bytesToIP(server.ip_bytes()); }

IPAddress GetIP(const monitor::v2::ServerStatus& status) { return bytesToIP(status.ip_bytes()); }

void SetIP(monitor::v2::ServerStatus* status, const IPAddress& ip) {
  // Every IPAddress value has a binary form, so unlike a fallible encoder
  // there is no case here in which ip_bytes must keep its old value.
  std::string bytes = ip.Bytes();
  // The zone makes the field longer than 16 bytes; bytesToIP reads only the first 16, so the zone
  // does not survive a round trip through GetIP.
  if (ip.Is6()) bytes += ip.zone();
  status->set_ip_bytes(std::move(bytes));
}

std::chrono::nanoseconds FromProtoDuration(const google::protobuf::Duration& d) {
  using Limits = std::numeric_limits<int64_t>;
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t seconds = d.seconds();
  const int64_t nanos = d.nanos();
  // The limit is 9223372036 seconds in either direction; clamping beyond it first keeps the
  // multiplication below from overflowing.
  if (seconds > Limits::max() / kNanosPerSecond) return std::chrono::nanoseconds(Limits::max());
  if (seconds < Limits::min() / kNanosPerSecond) return std::chrono::nanoseconds(Limits::min());
  const int64_t whole = seconds * kNanosPerSecond;
  // The sum can still overflow at the edge: with 9223372036 seconds, at most 854775807 nanoseconds
  // fit. The test subtracts from the limit so that it cannot overflow itself.
  if (nanos > 0 && whole > Limits::max() - nanos) return std::chrono::nanoseconds(Limits::max());
  if (nanos < 0 && whole < Limits::min() - nanos) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(whole + nanos);
}

void ToProtoDuration(std::chrono::nanoseconds d, google::protobuf::Duration* out) {
  const int64_t n = d.count();
  out->set_seconds(n / 1'000'000'000);
  // Division truncates toward zero, so -1.5 s becomes -1 second and -500000000 nanoseconds.
  out->set_nanos(static_cast<int32_t>(n % 1'000'000'000));  // same sign as seconds
}

void ToProtoTimestamp(std::chrono::system_clock::time_point t, google::protobuf::Timestamp* out) {
  const int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = n / 1'000'000'000;
  int64_t nanos = n % 1'000'000'000;
  // Borrow one second for times before the epoch: -0.5 s first splits into 0 and -500000000, then
  // becomes -1 second and 500000000 nanoseconds.
  if (nanos < 0) {  // Timestamp nanos are never negative
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(nanos));
}

std::chrono::system_clock::time_point FromProtoTimestamp(const google::protobuf::Timestamp& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

std::chrono::nanoseconds AbsoluteOffset(const monitor::v2::ServerStatus& status) {
  if (!status.has_offset()) return std::chrono::nanoseconds(0);
  const std::chrono::nanoseconds d = FromProtoDuration(status.offset());
  // The minimum has no positive counterpart in 64 bits, so negating it would overflow; the maximum
  // stands in.
  if (d.count() == std::numeric_limits<int64_t>::min()) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  }
  return d.count() < 0 ? -d : d;
}

}  // namespace quorvel::messages
