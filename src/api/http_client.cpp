// The HttpClient handle over its transport, and the client on the libcurl
// transport.

#include "api/http_client.h"

namespace quorvel::api {

Result<HttpClient> NewHttpClient(HttpClientSettings settings) {
  Result<std::shared_ptr<HttpTransport>> t = NewCurlTransport(std::move(settings));
  if (!t.ok()) return t.error();
  return HttpClient(std::move(t).value());
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  if (!transport_) return Error::New("http client without transport");
  return transport_->RoundTrip(ctx, request);
}

void HttpClient::CloseIdleConnections() const {
  if (transport_) transport_->CloseIdleConnections();
}

}  // namespace quorvel::api
