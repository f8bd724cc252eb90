#include "api/ip_version.h"

namespace quorvel::api {
namespace {
// Private to this file so nothing else can store or read the value except
// through the two functions below.
const ContextKey<IPVersion> ipVersionContextKey{"ip-version"};
}  // namespace

IPVersion GetIPVersionFromContext(const Context& ctx) {
  const IPVersion* v = ctx.Value(ipVersionContextKey);
  return v ? *v : IPVersion::kAny;
}

Context WithIPVersion(const Context& ctx, IPVersion version) {
  return WithValue(ctx, ipVersionContextKey, version);
}

}  // namespace quorvel::api
