/*
 * Builds one exporter's settings in layers: defaults, then values from the given OtelEnv, then the
 * endpoint options, which change a finished config in place. The protocol must be known first,
 * since it decides the default port and whether an endpoint may lack a scheme. Unreadable files
 * and bad URLs fail the whole build, while a malformed time-out or header entry is passed over.
 */
#include "telemetry/otlp_config.h"
#include "telemetry/text.h"

#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace quorvel::telemetry {

namespace {

std::string SignalName(Signal s) { return s == Signal::kTraces ? "TRACES" : "LOGS"; }
std::string SignalPath(Signal s) { return s == Signal::kTraces ? "/v1/traces" : "/v1/logs"; }

// The signal's variable, else the general one.
std::string SignalEnv(const OtelEnv& env, Signal s, const std::string& suffix) {
  // An empty signal variable counts as unset: for traces and "TIMEOUT",
  // OTEL_EXPORTER_OTLP_TRACES_TIMEOUT is tried first, then OTEL_EXPORTER_OTLP_TIMEOUT.
  std::string v = env.Get("OTEL_EXPORTER_OTLP_" + SignalName(s) + "_" + suffix);
  return v.empty() ? env.Get("OTEL_EXPORTER_OTLP_" + suffix) : v;
}

struct ParsedURL {
  std::string scheme, host, path;
};

Result<ParsedURL> ParseURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return Error::New("invalid URL " + url + ": missing scheme");
  ParsedURL u;
  u.scheme = url.substr(0, sep);
  if (u.scheme != "http" && u.scheme != "https") return Error::New("invalid URL " + url + ": unsupported scheme");
  std::string rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  u.host = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (u.host.empty()) return Error::New("invalid URL " + url + ": missing host");
  return u;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": cannot read file");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands out the certificate it was built with at each request, so a file replaced on disk has no
// effect until a new provider is made.
class StaticCertificate : public api::AuthProvider {
 public:
  explicit StaticCertificate(api::TlsCertificate cert) : cert_(std::move(cert)) {}
  std::string GetAPIKey() const override { return ""; }
  Result<api::TlsCertificate> GetCertificate() const override { return cert_; }
  Result<api::TlsCertificate> GetClientCertificate() const override { return cert_; }

 private:
  api::TlsCertificate cert_;
};

}  // namespace

std::string OtlpClientConfig::URL() const {
  std::string base = std::string(endpoint.secure ? "https://" : "http://") + endpoint.host;
  // gRPC has a fixed path per signal and ignores endpoint.path, so a path given in an endpoint
  // variable changes nothing here.
  if (protocol == OtlpProtocol::kGrpc) {
    return base + (signal == Signal::kTraces ? "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
                                             : "/opentelemetry.proto.collector.logs.v1.LogsService/Export");
  }
  return base + endpoint.path;
}

Result<OtlpProtocol> ProtocolFromEnvironment(const OtelEnv& env, Signal signal) {
  std::string p = SignalEnv(env, signal, "PROTOCOL");
  if (p.empty() || p == "http/protobuf" || p == "http/json") return OtlpProtocol::kHttpProtobuf;
  if (p == "grpc") return OtlpProtocol::kGrpc;
  return Error::New(kInvalidProtocolText);
}

// Splits at commas and at the first '=' before decoding, so an encoded comma stays inside its
// value: "a=b%2Cc,d=e" sets a to "b,c" and d to "e". Members without '=' or with an empty name are
// skipped.
api::HttpHeaders ParseHeaders(std::string_view text) {
  api::HttpHeaders out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view member = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() : comma + 1;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimBlanks(PercentDecodeLenient(member.substr(0, eq))));
    std::string value(TrimBlanks(PercentDecodeLenient(member.substr(eq + 1))));
    if (!key.empty()) out.Set(key, value);
  }
  return out;
}

Result<std::shared_ptr<api::AuthProvider>> FileCertificateProvider(const std::string& cert_path,
                                                                   const std::string& key_path) {
  auto cert_pem = ReadFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.error();
  api::TlsCertificate cert;
  // BIO_new_mem_buf reads the string's own memory without copying it, so cert_pem has to stay
  // alive and unchanged while cbio is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())),
                                                 BIO_free);
  X509* leaf = cbio ? PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!leaf) return Error::New("failed to parse client certificate " + cert_path);
  cert.leaf.reset(leaf, X509_free);
  // The BIO remembers its position, so this goes on after the leaf and adds further certificates
  // in file order until a read returns null. The client's own certificate must therefore come
  // first in the file.
  while (X509* extra = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)) {
    cert.chain.emplace_back(extra, X509_free);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())),
                                                 BIO_free);
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return Error::New("failed to parse client key " + key_path);
  cert.key.reset(key, EVP_PKEY_free);
  return std::shared_ptr<api::AuthProvider>(std::make_shared<StaticCertificate>(std::move(cert)));
}

Result<OtlpClientConfig> ConfigFromEnvironment(const OtelEnv& env, Signal signal, OtlpProtocol protocol) {
  OtlpClientConfig c;
  c.signal = signal;
  c.protocol = protocol;
  const bool grpc = protocol == OtlpProtocol::kGrpc;

  std::string insecure = SignalEnv(env, signal, "INSECURE");
  // This decides only for the default host or a gRPC endpoint without a scheme; the scheme of an
  // endpoint URL overrides it below.
  c.endpoint.secure = !(insecure == "true" || insecure == "TRUE" || insecure == "True");
  c.endpoint.host = grpc ? "localhost:4317" : "localhost:4318";
  c.endpoint.path = SignalPath(signal);

  std::string own = env.Get("OTEL_EXPORTER_OTLP_" + SignalName(signal) + "_ENDPOINT");
  std::string general = env.Get("OTEL_EXPORTER_OTLP_ENDPOINT");
  const std::string& chosen = own.empty() ? general : own;
  if (!chosen.empty()) {
    // Only gRPC accepts a bare "host:port"; for HTTP the same text goes to ParseURL and fails for
    // its missing scheme.
    if (grpc && chosen.find("://") == std::string::npos) {
      c.endpoint.host = chosen;
    } else {
      auto u = ParseURL(chosen);
      if (!u.ok()) return u.error();
      c.endpoint.secure = u->scheme == "https";
      c.endpoint.host = u->host;
      if (own.empty()) {
        std::string base = u->path;
        while (!base.empty() && base.back() == '/') base.pop_back();
        c.endpoint.path = base + SignalPath(signal);
      } else {
        c.endpoint.path = u->path.empty() ? "/" : u->path;
      }
    }
  }

  c.headers = ParseHeaders(SignalEnv(env, signal, "HEADERS"));

  if (std::string t = SignalEnv(env, signal, "TIMEOUT"); !t.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(t.c_str(), &end, 10);
    // The whole text must be a positive number: "2500" gives 2.5 seconds, while "10s", "0" and
    // "-1" leave the default in place.
    if (end && *end == '\0' && ms > 0) c.timeout = std::chrono::milliseconds(ms);
  }
  c.gzip = SignalEnv(env, signal, "COMPRESSION") == "gzip";

  if (std::string ca = SignalEnv(env, signal, "CERTIFICATE"); !ca.empty()) {
    // A named CA file that cannot be read or parsed is an error, because going on without it would
    // leave roots unset and select the system's store.
    auto pem = ReadFile(ca);
    if (!pem.ok()) return pem.error();
    auto pool = api::CertPool::FromPEM(*pem);
    if (!pool.ok()) return Error::Wrap("OTEL_EXPORTER_OTLP_CERTIFICATE", pool.error());
    c.roots = std::move(pool).value();
  }
  std::string cert = SignalEnv(env, signal, "CLIENT_CERTIFICATE");
  std::string key = SignalEnv(env, signal, "CLIENT_KEY");
  // The two files work only as a pair; with just one named, client_certificate stays null and no
  // error is returned.
  if (!cert.empty() && !key.empty()) {
    auto provider = FileCertificateProvider(cert, key);
    if (!provider.ok()) return provider.error();
    c.client_certificate = std::move(provider).value();
  }
  return c;
}

void ApplyEndpointOption(OtlpClientConfig* config, const std::string& endpoint) {
  config->endpoint.host = endpoint;
}

Error ApplyEndpointURLOption(OtlpClientConfig* config, const std::string& url) {
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  config->endpoint.secure = u->scheme == "https";
  config->endpoint.host = u->host;
  config->endpoint.path = u->path.empty() ? "/" : u->path;
  return Error();
}

}  // namespace quorvel::telemetry
