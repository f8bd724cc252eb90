/*
 * Copies each received datagram into a protobuf packet and appends it, keeping the order of
 * arrival until Clear().
 */
#include "ntp/capture_buffer.h"

namespace quorvel::ntp {

void CaptureBuffer::ProcessQuery(std::span<const uint8_t>) {}

void CaptureBuffer::ProcessResponse(std::span<const uint8_t> response) {
  monitor::v2::NTPPacket packet;
  packet.set_data(reinterpret_cast<const char*>(response.data()), response.size());
  packets_.push_back(std::move(packet));
}

}  // namespace quorvel::ntp
