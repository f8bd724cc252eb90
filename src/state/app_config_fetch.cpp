// Fetching the monitor configuration from the HTTP API.
#include "api/interceptors.h"
#include "common/tracing.h"
#include "state/app_config_impl.h"
#include "state/monitor_status_config.h"

namespace quorvel::state {

Result<bool> appConfig::LoadAPIAppConfig(const Context& ctx) { return FetchAPIAppConfig(ctx, false); }

Result<bool> appConfig::LoadAPIAppConfigWithCertificateRequest(const Context& ctx) {
  return FetchAPIAppConfig(ctx, true);
}

Result<bool> appConfig::FetchAPIAppConfig(const Context& parent, bool request_certificate) {
  auto [ctx, span] = trace::Start(parent, "LoadAPIAppConfig");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);

  std::string url = EnvAPIHost(env_);
  if (url.empty() || url.back() != '/') url += "/";
  url += "monitor/api/config";
  logger.Debug("loading config from api", {{"configURL", url}});

  bool want_certificate = request_certificate;
  const CertificateValidity validity = CheckCertificateValidity(ctx);
  if (validity.err) {
    if (!validity.err.Is(ErrNoCertificate())) logger.Warn("check certificate validity", {{"err", validity.err}});
    want_certificate = true;
  } else if (!validity.valid) {
    if (!request_certificate) logger.Info("certificate expiring, request renewal", {{"nextCheck", validity.next_check}});
    want_certificate = true;
  }
  if (want_certificate) url += "?request_certificate=true";

  if (!config_client_.ok()) return config_client_.error();
  api::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Set("User-Agent", api::UserAgent());
  request.headers.Set("Authorization", "Bearer " + APIKey());
  std::map<std::string, std::string> trace_headers;
  trace::InjectHeaders(ctx, &trace_headers);
  for (const auto& [name, value] : trace_headers) request.headers.Set(name, value);

  Result<api::HttpResponse> response = config_client_->Do(ctx, request);
  if (!response.ok()) return response.error();

  const std::string trace_id = response->headers.Get("Traceid");
  if (response->status == 401) {
    logger.Warn("API authorization failed", {{"trace", trace_id}});
    return ErrUnauthorized();
  }
  if (response->status < 200 || response->status > 299) {
    return Error::New("unexpected response code: " + std::to_string(response->status) + " (trace " + trace_id + ")");
  }

  Result<MonitorStatusConfig> config = DecodeMonitorStatusConfig(response->body);
  if (!config.ok()) return config.error();

  // A certificate asked for explicitly is wanted now (the API diagnostics
  // go on to use it), so it is also installed; otherwise it waits for the
  // next load like a renewal does.
  std::shared_ptr<const LoadedCertificate> issued;
  if (!config->TLS.Cert.empty()) {
    // The pair on disk is what the next start runs with: a pair that does
    // not parse, or whose key does not belong to the certificate, must not
    // replace a working one. The rest of the answer still counts.
    Result<LoadedCertificate> pair = ParseKeyPair(config->TLS.Cert, config->TLS.Key);
    if (!pair.ok()) {
      logger.Error("ignoring invalid certificate in config answer", {{"trace", trace_id}, {"err", pair.error()}});
    } else if (Error err = SaveCertificates(ctx, config->TLS.Cert, config->TLS.Key)) {
      return Error::Wrap("error saving certificates", err);
    } else if (request_certificate) {
      issued = std::make_shared<const LoadedCertificate>(std::move(pair).value());
    }
  }

  Result<ValidatedAddresses> addresses = ValidateMonitorAddresses(*config);
  if (!addresses.ok()) return addresses.error();

  bool certificate_appeared = false;
  if (issued != nullptr) {
    const bool had_certificate = HaveCertificate();
    if (Error err = SetCertificate(ctx, issued)) {
      logger.Warn("installing the issued certificate", {{"err", err}});
    } else {
      certificate_appeared = !had_certificate;
    }
  }

  MonitorData data;
  data.Name = config->Name;
  data.TLSName = config->TLSName;
  data.IPv4 = addresses->IPv4;
  data.IPv6 = addresses->IPv6;
  bool changed = false;
  {
    std::unique_lock guard(mu_);
    state_.Data = data;
    const std::string digest = MonitorDataSha(state_.Data);
    if (digest != state_.DataSha) {
      state_.DataSha = digest;
      changed = true;
    }
  }

  if (changed) {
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
  if (changed || certificate_appeared) NotifyConfigChange();
  return changed;
}

}  // namespace quorvel::state
