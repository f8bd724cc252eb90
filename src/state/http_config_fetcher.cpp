// The process-wide configuration fetcher: the agent's HTTP client with the
// configuration-fetch settings (system trust store, no client certificate).
#include <algorithm>
#include <cctype>

#include "api/http_client.h"
#include "api/interceptors.h"
#include "state/config_fetcher.h"

namespace quorvel::state {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class HttpConfigFetcher : public ConfigFetcher {
 public:
  explicit HttpConfigFetcher(Result<api::HttpClient> client) : client_(std::move(client)) {}

  Result<HttpResponse> Get(const Context& ctx, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers) override {
    if (!client_.ok()) return client_.error();
    api::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.Set("User-Agent", api::UserAgent());
    for (const auto& [name, value] : headers) request.headers.Set(name, value);
    Result<api::HttpResponse> answer = client_->Do(ctx, request);
    if (!answer.ok()) return answer.error();
    HttpResponse response;
    response.status = answer->status;
    for (const auto& [name, value] : answer->headers.fields()) {
      response.headers.emplace(Lower(name), value);  // the first of repeated fields wins
    }
    response.body = std::move(answer->body);
    return response;
  }

 private:
  Result<api::HttpClient> client_;
};

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::shared_ptr<ConfigFetcher> DefaultConfigFetcher() {
  static std::shared_ptr<ConfigFetcher> fetcher =
      std::make_shared<HttpConfigFetcher>(api::NewHttpClient(api::ConfigFetchSettings()));
  return fetcher;
}

}  // namespace quorvel::state
