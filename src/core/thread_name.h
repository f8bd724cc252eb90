// SetThreadName names the calling thread for top, ps, perf and gdb
// (/proc/self/task/TID/comm). The kernel keeps at most 15 bytes: longer names
// are cut there. Best effort: a failure leaves the old name.
//
// Call it first thing in the body of a long-lived thread; it only touches
// the calling thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

inline constexpr std::size_t kMaxThreadName = 15;

void SetThreadName(std::string_view name) noexcept;

}  // namespace quorvel
