// Trace and span identifiers from OpenSSL's CSPRNG (RAND_bytes), never all
// zero. Each thread draws the random bytes in bulk into its own pool and hands
// every byte out once (a forked child starts a fresh pool). Safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::telemetry {

std::array<uint8_t, 16> NewTraceId();
std::array<uint8_t, 8> NewSpanId();

}  // namespace quorvel::telemetry
