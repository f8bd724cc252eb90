// MakeULID names one registration run: a ULID whose time part is `time` in
// Unix milliseconds and whose random part comes from the operating system's
// cryptographic source. Its text goes out in the Registration-ID header of
// every request of the run.
//
// Safe from any thread.
#pragma once

#include <chrono>

#include "core/error.h"
#include "core/ulid.h"

namespace quorvel::registration {

// Fails when the random source fails or `time` is outside the ULID range
// (before 1970 or after the year 10889).
Result<Ulid> MakeULID(std::chrono::system_clock::time_point time);

}  // namespace quorvel::registration
