// IPAddress is an IP address value: invalid, IPv4, or IPv6 with an optional
// zone. It parses and prints the standard text forms (IPv6 compressed as in
// RFC 5952, IPv4-mapped addresses shown as ::ffff:a.b.c.d) and converts to and
// from the 4- and 16-byte wire forms.
//
// A plain value type; safe to copy and share.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct sockaddr_storage;

namespace quorvel {

class IPAddress {
 public:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };

  IPAddress() = default;  // invalid

  static IPAddress V4(std::array<uint8_t, 4> bytes);
  static IPAddress V6(std::array<uint8_t, 16> bytes, std::string zone = "");
  // 4 bytes give IPv4, 16 bytes IPv6; any other length is invalid.
  static IPAddress FromBytes(std::span<const uint8_t> bytes);
  // Dotted-decimal IPv4 or IPv6 text (with an optional %zone); text with a
  // NUL byte anywhere is refused.
  static Result<IPAddress> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; otherwise unchanged.
  IPAddress Unmap() const;
  // The IPv4 address a packet to this address ends up at: the one inside an
  // IPv4-mapped address or a NAT64 address of the well-known prefix
  // 64:ff9b::/96 (RFC 6052); otherwise unchanged.
  IPAddress EmbeddedIPv4() const;

  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsMulticast() const;    // 224.0.0.0/4, ff00::/8
  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool IsThisNetwork() const;       // 0.0.0.0/8
  bool IsSharedAddress() const;     // 100.64.0.0/10 (carrier-grade NAT)
  bool IsLimitedBroadcast() const;  // 255.255.255.255

  const std::string& zone() const { return zone_; }
  IPAddress WithZone(std::string zone) const;

  // 4 bytes for IPv4, 16 for IPv6, empty for invalid.
  std::string Bytes() const;
  // The 16-byte form (IPv4 as IPv4-mapped).
  std::array<uint8_t, 16> As16() const;
  std::array<uint8_t, 4> As4() const;  // REQUIRES: Is4()

  // Standard text form; "invalid IP" for an invalid address.
  std::string String() const;

  // For sockets: fills `storage` (port in host order) and returns its length.
  unsigned ToSockaddr(uint16_t port, sockaddr_storage* storage) const;
  static std::optional<std::pair<IPAddress, uint16_t>> FromSockaddr(const void* sa, unsigned len);

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
  friend std::strong_ordering operator<=>(const IPAddress&, const IPAddress&) = default;

 private:
  Family family_ = Family::kInvalid;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first four
  std::string zone_;
};

}  // namespace quorvel
