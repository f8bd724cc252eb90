// Fetching the monitor configuration from the HTTP API.
#include <openssl/x509.h>

#include "api/interceptors.h"
#include "api/secure_endpoint.h"
#include "common/tracing.h"
#include "state/app_config_impl.h"
#include "state/monitor_status_config.h"

namespace quorvel::state {

// Asks the HTTP API for the monitor configuration and takes the answer into the object. Both
// public entry points end in FetchAPIAppConfig and differ only in whether a certificate is
// requested regardless of the installed one. An issued pair goes to disk first, then the addresses
// are checked, and only then do the certificate and the monitor data change in memory. `mu_` is
// not held across the request or the disk write, and waiters are notified once it is free. Nothing
// here writes state.json, so new monitor data stays in memory until a Save.
Result<bool> appConfig::LoadAPIAppConfig(const Context& ctx) { return FetchAPIAppConfig(ctx, false); }

Result<bool> appConfig::LoadAPIAppConfigWithCertificateRequest(const Context& ctx) {
  return FetchAPIAppConfig(ctx, true);
}

namespace {

void LogConfigChanged(const Context& ctx, const log::Logger& logger, const MonitorData& data) {
  std::vector<log::Attr> attrs = {{"name", data.Name}, {"tls_name", data.TLSName}};
  // A family without an IP adds no attributes, not even its status.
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

}  // namespace

std::string appConfig::ConfigURL(const Context& ctx, const log::Logger& logger, bool request_certificate) const {
  std::string url = EnvAPIHost(env_);
  if (url.empty() || url.back() != '/') url += "/";
  url += "monitor/api/config";
  logger.Debug("loading config from api", {{"configURL", url}});

  bool want_certificate = request_certificate;
  const CertificateValidity validity = CheckCertificateValidity(ctx);
  if (validity.err) {
    // Having no certificate is normal before the first one is issued, and a refused one reports
    // the same error, so neither is worth a warning. The certificate is requested either way.
    if (!validity.err.Is(ErrNoCertificate())) logger.Warn("check certificate validity", {{"err", validity.err}});
    want_certificate = true;
  } else if (!validity.valid) {
    // Logged only when the renewal check is what causes the request; an explicit request would ask
    // anyway.
    if (!request_certificate) logger.Info("certificate expiring, request renewal", {{"nextCheck", validity.next_check}});
    want_certificate = true;
  }
  if (want_certificate) url += "?request_certificate=true";
  return url;
}

Result<MonitorStatusConfig> appConfig::RequestConfig(const Context& ctx, const log::Logger& logger,
                                                     const std::string& url, std::string* trace_id) {
  // The client is made with the object, but a failure to make it surfaces here, on each fetch.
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

  *trace_id = response->headers.Get("Traceid");
  // 401 gets an error of its own so that callers can tell a rejected API key from other failures,
  // which carry only the status code in their text.
  if (response->status == 401) {
    logger.Warn("API authorization failed", {{"trace", *trace_id}});
    return ErrUnauthorized();
  }
  if (response->status < 200 || response->status > 299) {
    return Error::New("unexpected response code: " + std::to_string(response->status) + " (trace " + *trace_id + ")");
  }
  return DecodeMonitorStatusConfig(response->body);
}

Result<std::shared_ptr<const LoadedCertificate>> appConfig::StoreIssuedCertificate(
    const Context& ctx, const log::Logger& logger, const MonitorStatusConfig& config, const std::string& trace_id,
    bool request_certificate) {
  // An answer without a certificate is ordinary: null means nothing to install, not a failure.
  if (config.TLS.Cert.empty()) return std::shared_ptr<const LoadedCertificate>();
  // The pair on disk is what the next start runs with: a pair that does
  // not parse, or whose key does not belong to the certificate, must not
  // replace a working one. The rest of the answer still counts.
  Result<LoadedCertificate> pair = ParseKeyPair(config.TLS.Cert, config.TLS.Key);
  if (!pair.ok()) {
    logger.Error("ignoring invalid certificate in config answer", {{"trace", trace_id}, {"err", pair.error()}});
    return std::shared_ptr<const LoadedCertificate>();
  }
  // Nor may one that no handshake would take any more.
  if (pair->not_after <= clock_->WallNow()) {
    logger.Error("ignoring expired certificate in config answer",
                 {{"trace", trace_id}, {"notAfter", pair->not_after}});
    return std::shared_ptr<const LoadedCertificate>();
  }
  // Unlike an invalid or expired pair, which is skipped, a failed save ends the fetch, so the
  // monitor data of this answer is not applied. SaveCertificates takes `files_mu_`, so `mu_` must
  // not be held yet.
  if (Error err = SaveCertificates(ctx, config.TLS.Cert, config.TLS.Key)) {
    return Error::Wrap("error saving certificates", err);
  }
  {
    // Issued in answer to this fetch: even a certificate refused before is
    // the service's choice to make again, and loads may install it.
    std::unique_lock guard(mu_);
    if (refused_ != nullptr && refused_->tls.leaf != nullptr &&
        X509_cmp(refused_->tls.leaf.get(), pair->tls.leaf.get()) == 0) {
      // Without this, SetCertificate would turn the reissued certificate down with
      // ErrCertificateRefused, here and on later loads.
      refused_.reset();
    }
  }
  // A certificate asked for explicitly is wanted now (the API diagnostics
  // go on to use it), so it is also installed; otherwise it waits for the
  // next load like a renewal does.
  if (!request_certificate) return std::shared_ptr<const LoadedCertificate>();
  return std::make_shared<const LoadedCertificate>(std::move(pair).value());
}

bool appConfig::InstallIssuedCertificate(const Context& ctx, const log::Logger& logger,
                                         std::shared_ptr<const LoadedCertificate> issued) {
  if (issued == nullptr) return false;
  // Read before SetCertificate, after which the answer would be true in any case. A refused
  // certificate counts as missing, so replacing one with a different certificate also returns
  // true.
  const bool had_certificate = HaveCertificate();
  if (Error err = SetCertificate(ctx, std::move(issued))) {
    // Not fatal: the fetch goes on with the monitor data, and the pair is already on disk.
    logger.Warn("installing the issued certificate", {{"err", err}});
    return false;
  }
  return !had_certificate;
}

bool appConfig::ReplaceMonitorData(const MonitorData& data) {
  std::unique_lock guard(mu_);
  // The data is stored even when the digest matches; the digest only decides whether this counts
  // as a change. It is stored beside the data in state.json, so the comparison can also be against
  // a digest loaded from disk.
  state_.Data = data;
  const std::string digest = MonitorDataSha(state_.Data);
  if (digest == state_.DataSha) return false;
  state_.DataSha = digest;
  return true;
}

Result<bool> appConfig::FetchAPIAppConfig(const Context& parent, bool request_certificate) {
  // The steps below get the span's context, so the trace headers RequestConfig injects belong to
  // this span.
  auto [ctx, span] = trace::Start(parent, "LoadAPIAppConfig");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);

  // The request carries the API key.
  if (Error err = api::RequireTLSUnlessLoopback("API_HOST", EnvAPIHost(env_))) return err;
  const std::string url = ConfigURL(ctx, logger, request_certificate);
  std::string trace_id;
  Result<MonitorStatusConfig> config = RequestConfig(ctx, logger, url, &trace_id);
  if (!config.ok()) return config.error();

  Result<std::shared_ptr<const LoadedCertificate>> issued =
      StoreIssuedCertificate(ctx, logger, *config, trace_id, request_certificate);
  if (!issued.ok()) return issued.error();

  // Checked before anything is installed: bad addresses leave the installed certificate and the
  // monitor data as they were, although a valid pair has already been saved.
  Result<ValidatedAddresses> addresses = ValidateMonitorAddresses(*config);
  if (!addresses.ok()) return addresses.error();

  const bool certificate_appeared = InstallIssuedCertificate(ctx, logger, *issued);

  MonitorData data;
  data.Name = config->Name;
  data.TLSName = config->TLSName;
  data.IPv4 = addresses->IPv4;
  data.IPv6 = addresses->IPv6;
  const bool changed = ReplaceMonitorData(data);
  if (changed) LogConfigChanged(ctx, logger, data);
  // A first certificate wakes the waiters even when the monitor data is the same, but the return
  // value speaks of the data alone: changed false with certificate_appeared true notifies and
  // still returns false.
  if (changed || certificate_appeared) NotifyConfigChange();
  return changed;
}

}  // namespace quorvel::state
