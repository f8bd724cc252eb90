// MonitorServiceClient is the agent's client of monitor.v2.MonitorService:
// the three unary calls over the Connect protocol (connect.h). Callers hold
// the interface; NewMonitorServiceClient builds the Connect implementation.
//
// Implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/connect.h"
#include "api/http_client.h"
#include "monitor/v2/monitor_manager.pb.h"

namespace quorvel::api {

inline constexpr std::string_view kMonitorServiceName = "monitor.v2.MonitorService";
inline constexpr std::string_view kGetConfigProcedure = "/monitor.v2.MonitorService/GetConfig";
inline constexpr std::string_view kGetServersProcedure = "/monitor.v2.MonitorService/GetServers";
inline constexpr std::string_view kSubmitResultsProcedure = "/monitor.v2.MonitorService/SubmitResults";

// A request message with the request headers of the call.
template <typename T>
struct Request {
  T msg;
  HttpHeaders header;

  Request() = default;
  explicit Request(T m) : msg(std::move(m)) {}
};

// A response message with the response headers and trailers.
template <typename T>
struct Response {
  T msg;
  HttpHeaders header;
  HttpHeaders trailer;
};

class MonitorServiceClient {
 public:
  virtual ~MonitorServiceClient() = default;
  virtual Result<Response<monitor::v2::GetConfigResponse>> GetConfig(
      const Context& ctx, const Request<monitor::v2::GetConfigRequest>& req) const = 0;
  virtual Result<Response<monitor::v2::GetServersResponse>> GetServers(
      const Context& ctx, const Request<monitor::v2::GetServersRequest>& req) const = 0;
  virtual Result<Response<monitor::v2::SubmitResultsResponse>> SubmitResults(
      const Context& ctx, const Request<monitor::v2::SubmitResultsRequest>& req) const = 0;
};

// Every trailing "/" of `base_url` is removed; each method posts to the base
// URL followed by its procedure path. `options` apply to all three methods.
std::shared_ptr<MonitorServiceClient> NewMonitorServiceClient(HttpClient http, std::string base_url,
                                                              const ClientOptions& options = {});

}  // namespace quorvel::api
