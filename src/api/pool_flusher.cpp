#include "api/pool_flusher.h"

namespace quorvel::api {

PoolFlusherTransport::PoolFlusherTransport(std::shared_ptr<HttpTransport> wrapped)
    : PoolFlusherTransport(std::move(wrapped), log::Setup()) {}

PoolFlusherTransport::PoolFlusherTransport(std::shared_ptr<HttpTransport> wrapped,
                                           const log::Logger& logger)
    : wrapped_(std::move(wrapped)), logger_(logger.WithGroup("pool-flusher")) {}

std::shared_ptr<PoolFlusherTransport> NewPoolFlusherTransport(std::shared_ptr<HttpTransport> wrapped) {
  return std::make_shared<PoolFlusherTransport>(std::move(wrapped));
}

bool shouldFlushConnections(const Result<HttpResponse>& result) {
  if (!result.ok()) return isTLSError(result.error()) || isConnectionError(result.error());
  switch (result->status) {
    case 401: case 403: case 495: case 496: case 497: return true;
    default: return false;
  }
}

Result<HttpResponse> PoolFlusherTransport::RoundTrip(const Context& ctx, const HttpRequest& request) {
  Result<HttpResponse> result = wrapped_->RoundTrip(ctx, request);
  if (!shouldFlushConnections(result)) return result;

  logger_.InfoContext(ctx, "detected certificate/connection error, flushing connection pool",
                      {{"url", request.url},
                       {"error", result.error()},
                       {"status", result.ok() ? result->status : 0}});
  wrapped_->CloseIdleConnections();
  if (result.ok()) return result;

  // The one resend of a request in the agent (the transport never resends
  // by itself), so it is logged where an operator sees it.
  logger_.InfoContext(ctx, "retrying request after pool flush", {{"url", request.url}});
  // The request record holds the whole body, so the retry sends all of it.
  return wrapped_->RoundTrip(ctx, request);
}

void PoolFlusherTransport::CloseIdleConnections() { wrapped_->CloseIdleConnections(); }

}  // namespace quorvel::api
