/*
 * Cuts the name to fit a zero-filled buffer whose last byte stays the terminator.
 */
#include "core/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace quorvel {

void SetThreadName(std::string_view name) noexcept {
  char buf[kMaxThreadName + 1] = {};
  name.copy(buf, std::min(name.size(), kMaxThreadName));
  (void)pthread_setname_np(pthread_self(), buf);
}

}  // namespace quorvel
