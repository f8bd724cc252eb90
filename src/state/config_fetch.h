// The monitor configuration fetch: the endpoint on the API base, whether to
// ask for a certificate, and the GET with the API key and its answer.
// Stateless functions over an HTTP client; the state object stores what
// they return.
//
// Safe from any thread (HttpClient::Do is).
#pragma once

#include <string>

#include "api/http_client.h"
#include "common/logger.h"
#include "core/context.h"
#include "core/error.h"
#include "state/certificate_validity.h"
#include "state/monitor_status_config.h"
#include "state/state_file.h"

namespace quorvel::state {

// The configuration endpoint of `api_host` ("<api_host>/monitor/api/config",
// one slash between).
std::string ConfigEndpoint(const std::string& api_host);

// Whether the fetch asks for a certificate: when `requested`, when there is
// none (`validity.err`) and when it is due for renewal.
bool WantCertificate(const log::Logger& logger, bool requested, const CertificateValidity& validity);

// The decoded answer and its Traceid header.
struct ConfigAnswer {
  MonitorStatusConfig config;
  std::string trace_id;
};

// GET `url` through `client` with `api_key` as bearer token and the trace
// headers of `ctx`. A 401 answer is ErrUnauthorized, any other status
// outside 2xx an error naming it and the trace.
Result<ConfigAnswer> RequestConfig(const Context& ctx, const log::Logger& logger, const api::HttpClient& client,
                                   const std::string& url, const std::string& api_key);

// Logs "config changed" with the monitor data.
void LogConfigChanged(const Context& ctx, const log::Logger& logger, const MonitorData& data);

}  // namespace quorvel::state
