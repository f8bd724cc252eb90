// The monitor configuration fetch over the HTTP API.
#include "state/config_fetch.h"

#include <map>
#include <vector>

#include "api/interceptors.h"
#include "common/tracing.h"
#include "state/state_errors.h"

namespace quorvel::state {

std::string ConfigEndpoint(const std::string& api_host) {
  std::string url = api_host;
  if (url.empty() || url.back() != '/') url += "/";
  url += "monitor/api/config";
  return url;
}

bool WantCertificate(const log::Logger& logger, bool requested, const CertificateValidity& validity) {
  if (validity.err) {
    if (!validity.err.Is(ErrNoCertificate())) logger.Warn("check certificate validity", {{"err", validity.err}});
    return true;
  }
  if (!validity.valid) {
    if (!requested) logger.Info("certificate expiring, request renewal", {{"nextCheck", validity.next_check}});
    return true;
  }
  return requested;
}

Result<ConfigAnswer> RequestConfig(const Context& ctx, const log::Logger& logger, const api::HttpClient& client,
                                   const std::string& url, const std::string& api_key) {
  api::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Set("User-Agent", api::UserAgent());
  request.headers.Set("Authorization", "Bearer " + api_key);
  std::map<std::string, std::string> trace_headers;
  trace::InjectHeaders(ctx, &trace_headers);
  for (const auto& [name, value] : trace_headers) request.headers.Set(name, value);

  Result<api::HttpResponse> response = client.Do(ctx, request);
  if (!response.ok()) return response.error();

  ConfigAnswer answer;
  answer.trace_id = response->headers.Get("Traceid");
  if (response->status == 401) {
    logger.Warn("API authorization failed", {{"trace", answer.trace_id}});
    return ErrUnauthorized();
  }
  if (response->status < 200 || response->status > 299) {
    return Error::New("unexpected response code: " + std::to_string(response->status) + " (trace " +
                      answer.trace_id + ")");
  }
  Result<MonitorStatusConfig> config = DecodeMonitorStatusConfig(response->body);
  if (!config.ok()) return config.error();
  answer.config = std::move(config).value();
  return answer;
}

void LogConfigChanged(const Context& ctx, const log::Logger& logger, const MonitorData& data) {
  std::vector<log::Attr> attrs = {{"name", data.Name}, {"tls_name", data.TLSName}};
  if (data.IPv4.IP) {
    attrs.emplace_back("ipv4.ip", data.IPv4.IP->String());
    attrs.emplace_back("ipv4.status", data.IPv4.Status);
  }
  if (data.IPv6.IP) {
    attrs.emplace_back("ipv6.ip", data.IPv6.IP->String());
    attrs.emplace_back("ipv6.status", data.IPv6.Status);
  }
  logger.Log(ctx, log::Level::kInfo, "config changed", std::move(attrs));
}

}  // namespace quorvel::state
