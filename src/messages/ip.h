// Address and offset operations on the monitor API messages (monitor.v2).
//
// Address fields ("..._ip_bytes") carry the raw address in network byte
// order: 4 bytes for IPv4, 16 for IPv6. Reading never fails: any byte string
// yields an address (empty reads as "::"), so a malformed field from the
// service shows up as an odd address, not as a crash or an error path.
//
// Plain functions of the messages; they keep no state and are safe from any
// thread as long as the message itself is not written concurrently.
#pragma once

#include <chrono>
#include <string_view>

#include "core/ip_address.h"
#include "monitor/v2/monitor_manager.pb.h"

namespace quorvel::messages {

// 4 bytes give that IPv4 address. Any other length gives an IPv6 address
// built from the first min(length, 16) bytes, zero padded at the end; so the
// empty string is "::" and an IPv4-mapped address stays IPv6.
IPAddress bytesToIP(std::string_view bytes);

// The monitor's own address; "::" for an absent (null) message or empty field.
IPAddress GetIP(const monitor::v2::GetConfigResponse* config);
IPAddress GetIP(const monitor::v2::GetConfigResponse& config);
// The local address behind NAT; "::" when absent or empty.
IPAddress GetNatIP(const monitor::v2::GetConfigResponse* config);
IPAddress GetNatIP(const monitor::v2::GetConfigResponse& config);

// The address of the server to check.
IPAddress IP(const monitor::v2::Server& server);

// The address of the checked server.
IPAddress GetIP(const monitor::v2::ServerStatus& status);
// Writes `ip` into ip_bytes: 4 bytes for IPv4, 16 for IPv6 followed by the
// zone name when there is one, empty for an invalid (unset) address.
void SetIP(monitor::v2::ServerStatus* status, const IPAddress& ip);

// |offset| as a signed nanosecond count; an absent offset is zero and values
// beyond the 64-bit range saturate.
std::chrono::nanoseconds AbsoluteOffset(const monitor::v2::ServerStatus& status);

// Conversions between the well-known Duration type and nanoseconds: whole
// seconds plus the remainder with the same sign; reading saturates.
std::chrono::nanoseconds FromProtoDuration(const google::protobuf::Duration& d);
void ToProtoDuration(std::chrono::nanoseconds d, google::protobuf::Duration* out);
void ToProtoTimestamp(std::chrono::system_clock::time_point t, google::protobuf::Timestamp* out);
std::chrono::system_clock::time_point FromProtoTimestamp(const google::protobuf::Timestamp& t);

}  // namespace quorvel::messages
