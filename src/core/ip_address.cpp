/*
 * Parses, classifies, prints and converts IP addresses held as a family tag, sixteen bytes in
 * network order and a zone. Parse() and the byte and socket conversions build their results
 * through V4() and V6(), which keep the unused bytes of an IPv4 value at zero. The range tests go
 * by the stored family, so an IPv4-mapped IPv6 address is not tested against IPv4 ranges until
 * Unmap() or EmbeddedIPv4() has turned it into an IPv4 value.
 */
#include "core/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quorvel {

IPAddress IPAddress::V4(std::array<uint8_t, 4> bytes) {
  IPAddress a;
  a.family_ = Family::kV4;
  // The other twelve bytes stay zero from the default initialiser; the defaulted comparisons cover
  // the whole array, so equal IPv4 addresses need equal tails.
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IPAddress IPAddress::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  IPAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

// The length alone picks the family: sixteen bytes holding an IPv4-mapped address stay IPv6, and
// the zone is empty.
IPAddress IPAddress::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), bytes.data(), 16);
    return V6(b);
  }
  return IPAddress();
}

Result<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton reads up to the first NUL: "192.0.2.1\0evil" would pass as
  // 192.0.2.1. The text goes into the message with its NUL bytes escaped.
  if (text.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : text) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return Error::New("ParseAddr(\"" + shown + "\"): unexpected NUL byte");
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &v4, 4);
      return V4(b);
    }
    return Error::New("ParseAddr(\"" + s + "\"): unable to parse IP");
  }
  std::string zone;
  // inet_pton does not take the zone, so it is cut off first: "fe80::1%eth0" becomes "fe80::1" and
  // "eth0". From here on the messages quote `text`, because `s` has lost its tail.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return Error::New("ParseAddr(\"" + std::string(text) + "\"): zone must be a non-empty string");
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) {
    return Error::New("ParseAddr(\"" + std::string(text) + "\"): unable to parse IP");
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &v6, 16);
  return V6(b, zone);
}

bool IPAddress::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddress IPAddress::Unmap() const {
  if (!Is4In6()) return *this;
  // The IPv4 result carries no zone, even if the mapped address had one.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddress IPAddress::EmbeddedIPv4() const {
  if (Is4In6()) return Unmap();
  // Twelve bytes are the 96 bits of the prefix, which leaves the last four for the IPv4 address:
  // 64:ff9b::c000:201 gives 192.0.2.1.
  static constexpr std::array<uint8_t, 12> kNat64Prefix{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (Is6() && std::equal(kNat64Prefix.begin(), kNat64Prefix.end(), bytes_.begin())) {
    return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
  }
  return *this;
}

bool IPAddress::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

bool IPAddress::IsPrivate() const {
  if (Is4()) {
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0
    // is 16, while 32 & 0xf0 is 32.
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  // Ignoring the lowest bit accepts both 0xfc and 0xfd as the first byte.
  if (Is6()) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddress::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

bool IPAddress::IsUnspecified() const {
  // An invalid address also has all-zero bytes, so without this check it would pass as "::".
  if (!IsValid()) return false;
  size_t n = Is4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // Ten bits are compared, eight here and two in the second byte, so the range runs from fe80 to
  // febf.
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddress::IsThisNetwork() const { return Is4() && bytes_[0] == 0; }

// The upper two bits of the second byte must be 01, which covers 100.64 to 100.127.
bool IPAddress::IsSharedAddress() const { return Is4() && bytes_[0] == 100 && (bytes_[1] & 0xc0) == 64; }

bool IPAddress::IsLimitedBroadcast() const {
  return Is4() && bytes_[0] == 255 && bytes_[1] == 255 && bytes_[2] == 255 && bytes_[3] == 255;
}

IPAddress IPAddress::WithZone(std::string zone) const {
  IPAddress a = *this;
  // Only IPv6 takes a zone; other addresses come back unchanged. An empty zone removes the current
  // one.
  if (a.Is6()) a.zone_ = std::move(zone);
  return a;
}

std::string IPAddress::Bytes() const {
  if (Is4()) return std::string(reinterpret_cast<const char*>(bytes_.data()), 4);
  if (Is6()) return std::string(reinterpret_cast<const char*>(bytes_.data()), 16);
  return std::string();
}

std::array<uint8_t, 16> IPAddress::As16() const {
  // An invalid address takes this path too and yields sixteen zero bytes, the same as "::".
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(b.data() + 12, bytes_.data(), 4);
  return b;
}

std::array<uint8_t, 4> IPAddress::As4() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

std::string IPAddress::String() const {
  if (Is4()) {
    return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." +
           std::to_string(bytes_[2]) + "." + std::to_string(bytes_[3]);
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6()) {
    // Unmap() drops the zone, so it is added back from this object.
    return "::ffff:" + Unmap().String() + (zone_.empty() ? "" : "%" + zone_);
  }
  uint16_t words[8];
  // Joins byte pairs with the high byte first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  // The longest run of two or more zero words is compressed (the first one on
  // a tie).
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs. A lone zero word is not
    // compressed and prints as "0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Together with the loop's own increment this lands on the first word after the run. For
      // 2001:db8::1 the run starts at 2 with length 5, so i becomes 6 and then 7. With no run,
      // best_start is -1 and never matches.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    uint16_t w = words[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (w >> shift) & 0xf;
      // Leading zeros are skipped, so 0x0db8 prints "db8"; the last digit is always written, so a
      // zero word still prints "0".
      if (d != 0 || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

unsigned IPAddress::ToSockaddr(uint16_t port, sockaddr_storage* storage) const {
  // Clears the fields not set below, such as the IPv6 flow info and, without a zone, the scope id.
  std::memset(storage, 0, sizeof(*storage));
  if (Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // The address bytes are already in network order and are copied as they are; only the port is
    // converted.
    std::memcpy(&sin->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, bytes_.data(), 16);
    if (!zone_.empty()) sin6->sin6_scope_id = if_nametoindex(zone_.c_str());
    return sizeof(sockaddr_in6);
  }
  // An invalid address gives length 0 and leaves the storage zeroed.
  return 0;
}

std::optional<std::pair<IPAddress, uint16_t>> IPAddress::FromSockaddr(const void* sa, unsigned len) {
  const auto* generic = static_cast<const sockaddr*>(sa);
  // The family is read before `len` is looked at, so `sa` must point to at least a readable family
  // field. A length too short for its family gives nullopt.
  if (generic->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* sin = static_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return std::make_pair(V4(b), ntohs(sin->sin_port));
  }
  if (generic->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    // The scope id is not read, so the returned address has an empty zone.
    return std::make_pair(V6(b), ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

}  // namespace quorvel
