#include "telemetry/ids.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvel::telemetry {

namespace {

// Every span needs 8 or 24 random bytes; one RAND_bytes call per span cost
// more than the rest of starting it. Each thread therefore draws
// kPoolBytes at a time and hands them out in order, each byte once.
constexpr size_t kPoolBytes = 4096;

// Bumped in the child after fork(): a child must never hand out the bytes
// its parent's copy of the pool will also hand out.
std::atomic<uint64_t> fork_generation{0};

void OnForkChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Pool {
  uint8_t bytes[kPoolBytes];
  size_t used = kPoolBytes;  // bytes already handed out (or never filled)
  uint64_t generation = 0;

  ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Allocated on a thread's first ID, so threads that never start a span pay
// nothing.
thread_local std::unique_ptr<Pool> pool;

Pool& ThreadPool() {
  if (!pool) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      if (pthread_atfork(nullptr, nullptr, OnForkChild) != 0) std::abort();
    });
    pool = std::make_unique<Pool>();
  }
  return *pool;
}

// Copies the next n pool bytes to out, refilling the pool when it runs low.
void Draw(uint8_t* out, size_t n) {
  Pool& p = ThreadPool();
  uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (p.generation != gen) {
    p.used = kPoolBytes;
    p.generation = gen;
  }
  if (kPoolBytes - p.used < n) {
    // A CSPRNG that cannot deliver is a broken process, not a value to work
    // around with a weaker source.
    if (RAND_bytes(p.bytes, static_cast<int>(kPoolBytes)) != 1) std::abort();
    p.used = 0;
  }
  std::memcpy(out, p.bytes + p.used, n);
  // What was handed out does not stay behind in the pool.
  OPENSSL_cleanse(p.bytes + p.used, n);
  p.used += n;
}

template <size_t N>
std::array<uint8_t, N> RandomNonZero() {
  static_assert(N <= kPoolBytes);
  std::array<uint8_t, N> id{};
  for (int attempt = 0; attempt < 8; ++attempt) {
    Draw(id.data(), N);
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
