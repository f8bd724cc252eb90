// PoolFlusherTransport decorates an HTTP transport so that a request that
// fails in a way pointing at stale TLS state or a dead connection empties the
// idle pool: TLS and connection errors flush and are retried once (with the
// complete request again), and the statuses 401, 403, 495, 496 and 497 flush
// without a retry, so the next request opens a fresh TLS connection and
// presents a renewed client certificate. The retry is the only resend of a
// request in the agent (the transport never resends by itself); it is
// logged at info level.
//
// Safe for concurrent use when the wrapped transport is; it holds no state of
// its own besides its logger.
#pragma once

#include <memory>

#include "api/http_types.h"
#include "api/transport_error.h"
#include "common/logger.h"

namespace quorvel::api {

class PoolFlusherTransport final : public HttpTransport {
 public:
  explicit PoolFlusherTransport(std::shared_ptr<HttpTransport> wrapped);
  // With an explicit logger (tests); the group "pool-flusher" is added.
  PoolFlusherTransport(std::shared_ptr<HttpTransport> wrapped, const log::Logger& logger);

  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& request) override;
  void CloseIdleConnections() override;

  const std::shared_ptr<HttpTransport>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<HttpTransport> wrapped_;
  log::Logger logger_;
};

std::shared_ptr<PoolFlusherTransport> NewPoolFlusherTransport(std::shared_ptr<HttpTransport> wrapped);

// The flush decision, exposed for tests: an error that isTLSError or
// isConnectionError (api/transport_error.h) recognises, or one of the
// statuses above.
bool shouldFlushConnections(const Result<HttpResponse>& result);

}  // namespace quorvel::api
