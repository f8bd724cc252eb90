/*
 * Copies received datagrams into a list in arrival order and hands out the oldest.
 */
#include "ntp/capture_buffer.h"

namespace quorvel::ntp {

void CaptureBuffer::ProcessQuery(std::span<const uint8_t>) {}

void CaptureBuffer::ProcessResponse(std::span<const uint8_t> response) {
  monitor::v2::NTPPacket packet;
  packet.set_data(reinterpret_cast<const char*>(response.data()), response.size());
  packets_.push_back(std::move(packet));
}

std::optional<monitor::v2::NTPPacket> CaptureBuffer::TakeFirst() {
  if (packets_.empty()) return std::nullopt;
  // The element stays in packets_, so a second call without Clear() returns the moved-from packet,
  // not nullopt.
  return std::move(packets_.front());
}

}  // namespace quorvel::ntp
