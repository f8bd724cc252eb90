#include "ntp/query.h"

namespace quorvel::ntp {

Result<Response> Query(const std::string&, const QueryOptions&) { return Error::New("ntp query: not implemented"); }

}  // namespace quorvel::ntp
