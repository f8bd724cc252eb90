/*
 * Hands the given time to Ulid::Make and returns its result unchanged.
 */
#include "registration/registration_id.h"

namespace quorvel::registration {

Result<Ulid> MakeULID(std::chrono::system_clock::time_point time) { return Ulid::Make(time); }

}  // namespace quorvel::registration
