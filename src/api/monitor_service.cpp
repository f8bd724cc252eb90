/*
 * Implements the monitor service's three calls on one ConnectClient per procedure, each built with
 * its full URL, its procedure path and the shared options. A call passes from the interface method
 * through the Call template to CallUnary, which fills a Response or yields an error. The factory
 * normalizes the base URL before the clients are built, since they join it to the paths unchanged.
 */
#include "api/monitor_service.h"

namespace quorvel::api {
namespace {

// Resp appears only in the return type, so callers must name it; Req is deduced from the request.
template <typename Resp, typename Req>
Result<Response<Resp>> Call(const ConnectClient& client, const Context& ctx, const Request<Req>& req) {
  Response<Resp> resp;
  // A set Error converts to true. The partly filled resp is then dropped, so headers or trailers
  // received with a failed call do not reach the caller through it.
  if (Error err = client.CallUnary(ctx, req.msg, &resp.msg, req.header, &resp.header, &resp.trailer)) {
    return err;
  }
  return resp;
}

class ConnectMonitorServiceClient final : public MonitorServiceClient {
 public:
  ConnectMonitorServiceClient(const HttpClient& http, const std::string& base, const ClientOptions& options)
      : get_config_(http, base + std::string(kGetConfigProcedure), std::string(kGetConfigProcedure), options),
        get_servers_(http, base + std::string(kGetServersProcedure), std::string(kGetServersProcedure), options),
        submit_results_(http, base + std::string(kSubmitResultsProcedure),
                        std::string(kSubmitResultsProcedure), options) {}

  Result<Response<monitor::v2::GetConfigResponse>> GetConfig(
      const Context& ctx, const Request<monitor::v2::GetConfigRequest>& req) const override {
    return Call<monitor::v2::GetConfigResponse>(get_config_, ctx, req);
  }
  Result<Response<monitor::v2::GetServersResponse>> GetServers(
      const Context& ctx, const Request<monitor::v2::GetServersRequest>& req) const override {
    return Call<monitor::v2::GetServersResponse>(get_servers_, ctx, req);
  }
  Result<Response<monitor::v2::SubmitResultsResponse>> SubmitResults(
      const Context& ctx, const Request<monitor::v2::SubmitResultsRequest>& req) const override {
    return Call<monitor::v2::SubmitResultsResponse>(submit_results_, ctx, req);
  }

 private:
  // Each ConnectClient keeps a pointer to itself in its chain, so they are
  // built in place and never moved.
  const ConnectClient get_config_;
  const ConnectClient get_servers_;
  const ConnectClient submit_results_;
};

}  // namespace

std::shared_ptr<MonitorServiceClient> NewMonitorServiceClient(HttpClient http, std::string base_url,
                                                              const ClientOptions& options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // The procedure paths begin with "/", so a base ending in "/v1//" has become "/v1" here and
  // joins with a single slash. make_shared builds the object in its final place, which the
  // clients' pointers to themselves rely on.
  return std::make_shared<ConnectMonitorServiceClient>(http, base_url, options);
}

}  // namespace quorvel::api
