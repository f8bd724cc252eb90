// Response is the NTP client's record of one answered query: the server's
// header fields decoded, and what the client derived from its four timestamps
// (clock offset, round-trip time, minimum error, root distance). It is what a
// check hands back to its callers and what an on-demand check reports.
//
// Timestamps (RFC 5905): T1 = origin, our send time; T2 = receive, the
// server's arrival time; T3 = transmit, the server's send time; T4 =
// destination, our arrival time. T1 and T4 come from the kernel where it
// offers them (see query.h).
//
// A plain value; safe to copy and share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::ntp {

using TimePoint = std::chrono::system_clock::time_point;

struct Response {
  // The server's transmit timestamp (T3).
  TimePoint Time{};
  // ((T2 - T1) + (T3 - T4)) / 2: how far the server's clock is ahead of ours.
  std::chrono::nanoseconds ClockOffset{0};
  // (T4 - T1) - (T3 - T2); zero when that comes out negative (the server's
  // processing time exceeding our round trip means one of the clocks lied).
  std::chrono::nanoseconds RTT{0};
  // 2^precision seconds of the server's clock.
  std::chrono::nanoseconds Precision{0};
  uint8_t Version = 0;
  uint8_t Stratum = 0;
  // The reference ID as a big-endian unsigned number.
  uint32_t ReferenceID = 0;
  // TimePoint{} when the server sent zero (it is not synchronised).
  TimePoint ReferenceTime{};
  std::chrono::nanoseconds RootDelay{0};
  std::chrono::nanoseconds RootDispersion{0};
  // (RTT + RootDelay) / 2 + RootDispersion: the bound on our error relative
  // to the root of the server's synchronisation tree, from this one sample.
  std::chrono::nanoseconds RootDistance{0};
  uint8_t Leap = 0;
  // max(T1 - T2, T3 - T4), each counted only when not negative: by how much
  // the timestamps prove the clocks disagree whatever the path asymmetry.
  std::chrono::nanoseconds MinError{0};
  // For stratum 0 only, the reference ID as text when all four bytes are
  // printable ASCII (32..126); empty otherwise.
  std::string KissCode;
  // 2^poll seconds, as the server sent it.
  std::chrono::nanoseconds Poll{0};

  // The four timestamps the figures above come from, for diagnostics.
  TimePoint OriginTime{};       // T1, our send time
  TimePoint ReceiveTime{};      // T2, the server's
  TimePoint TransmitTime{};     // T3, the server's (same as Time)
  TimePoint DestinationTime{};  // T4, our arrival time
  // True when T1 / T4 are the kernel's software timestamps, false when they
  // were taken in user space around the send and receive calls.
  bool KernelTxTimestamp = false;
  bool KernelRxTimestamp = false;

  // One-line text form for log lines: `Time=... ClockOffset=... ...`.
  std::string String() const;
};

}  // namespace quorvel::ntp
