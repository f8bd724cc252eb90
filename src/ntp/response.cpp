#include "ntp/response.h"

namespace quorvel::ntp {

std::string Response::String() const { return ""; }

}  // namespace quorvel::ntp
