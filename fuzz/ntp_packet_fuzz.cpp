// libFuzzer target for the NTP response parser: any datagram a server (or
// anyone else) can send must decode to a value or an error, never crash,
// overflow or hang. Besides the raw bytes the input supplies our own send
// and receive times, so the era arithmetic is exercised with hostile
// timestamps around arbitrary local clocks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "ntp/packet.h"

namespace {

using quorvel::ntp::TimePoint;

int64_t Take64(const uint8_t*& data, size_t& size) {
  uint64_t v = 0;
  const size_t n = size < 8 ? size : 8;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Our clock anywhere in the time type's range (1677 to 2262), and the
  // answer's arrival up to ~4.3 s later.
  constexpr int64_t kLatestSend = std::numeric_limits<int64_t>::max() - (int64_t{1} << 32);
  const int64_t t1_ns = std::min(Take64(data, size), kLatestSend);
  const int64_t t4_ns = t1_ns + static_cast<int64_t>(static_cast<uint32_t>(Take64(data, size)));
  const TimePoint t1{std::chrono::nanoseconds(t1_ns)};
  const TimePoint t4{std::chrono::nanoseconds(t4_ns)};

  const std::span<const uint8_t> datagram(data, size);
  quorvel::Result<quorvel::ntp::Header> header = quorvel::ntp::DecodeHeader(datagram);
  if (!header.ok()) return 0;
  quorvel::Result<quorvel::ntp::Response> response = quorvel::ntp::ParseResponse(*header, t1, t4);
  if (response.ok()) {
    // The derived figures must keep their invariants for any input.
    if (response->RTT < std::chrono::nanoseconds(0)) __builtin_trap();
    if (response->MinError < std::chrono::nanoseconds(0)) __builtin_trap();
    if (response->TransmitTime < response->ReceiveTime) __builtin_trap();
    if (!response->KissCode.empty() && response->Stratum != 0) __builtin_trap();
    // Zero stamps measure nothing, and every stamp lies in the era nearest
    // our clock, so the offset is less than 2^32 s whatever the clock.
    if (header->receive_time == 0 || header->transmit_time == 0) __builtin_trap();
    if (std::chrono::abs(response->ClockOffset) > std::chrono::seconds(int64_t{1} << 32)) __builtin_trap();
  }
  // Whatever the answer, re-encoding the decoded header gives its bytes back.
  const auto again = quorvel::ntp::EncodeHeader(*header);
  if (std::memcmp(again.data(), datagram.data(), again.size()) != 0) __builtin_trap();
  return 0;
}
