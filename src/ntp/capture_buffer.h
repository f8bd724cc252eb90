// CaptureBuffer is the packet hook pair a check gives the NTP client: it sees
// every outgoing request and keeps every received datagram, so the check can
// tell when more than one answer arrived for a query and keep the raw bytes of
// the answer it used.
//
// One buffer belongs to one CheckHost call; the client calls the hooks on the
// caller's thread, so it has no lock and must not be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "monitor/v2/monitor_manager.pb.h"

namespace quorvel::ntp {

class CaptureBuffer {
 public:
  // Called with each outgoing request; changes nothing.
  void ProcessQuery(std::span<const uint8_t> request);
  // Called with every datagram read from the server's socket, after its
  // header was decoded and before the client checks it: keeps a packet whose
  // Data is exactly those bytes.
  void ProcessResponse(std::span<const uint8_t> response);

  const std::vector<monitor::v2::NTPPacket>& ResponsePackets() const { return packets_; }
  // Moves the first kept packet out (nullopt if none), leaving an empty
  // one in its place; Clear() usually follows.
  std::optional<monitor::v2::NTPPacket> TakeFirst();
  void Clear() { packets_.clear(); }

 private:
  std::vector<monitor::v2::NTPPacket> packets_;
};

}  // namespace quorvel::ntp
