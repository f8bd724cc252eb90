#include "telemetry/ids.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::telemetry {

namespace {

template <size_t N>
std::array<uint8_t, N> RandomNonZero() {
  std::array<uint8_t, N> id{};
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A CSPRNG that cannot deliver is a broken process, not a value to work
    // around with a weaker source.
    if (RAND_bytes(id.data(), static_cast<int>(N)) != 1) std::abort();
    for (uint8_t b : id) {
      if (b != 0) return id;
    }
  }
  std::abort();
}

}  // namespace

std::array<uint8_t, 16> NewTraceId() { return RandomNonZero<16>(); }
std::array<uint8_t, 8> NewSpanId() { return RandomNonZero<8>(); }

}  // namespace quorvel::telemetry
