/*
 * Builds one registration request and drives it to its end. Run fills the environment's gaps,
 * reports on an existing setup when a key is stored, then settles the registration ID, hostname
 * and client before composing the POST. These go into a local registrationState, whose
 * registrationStep is called until it reports an error or completion. A connection hook writes the
 * peer address of the connection in use into the same state, so steps and hook share that one
 * object.
 */
#include "cmd/setup_command.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include <curl/curl.h>

#include "api/client.h"
#include "common/depenv.h"
#include "common/logger.h"
#include "common/tracing.h"
#include "common/version.h"
#include "core/system_error.h"
#include "registration/host_port.h"
#include "registration/registration_id.h"
#include "registration/registration_state.h"

namespace quorvel::registration {
namespace {

// Flushes on each call because stdout to a pipe or file is block-buffered, which would hold the
// text back while the command is still running.
void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> SystemHostname() {
  // The zeroed buffer is one byte longer than the size passed on, so the last byte stays zero and
  // the string constructor finds a terminator whatever gethostname wrote.
  char name[HOST_NAME_MAX + 1] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return SystemError("hostname", errno);
  return std::string(name);
}

// A URL the HTTP layer cannot send to (no scheme, a malformed API_HOST)
// fails here, before anything is sent.
Error CheckURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return Error::New("parse \"" + url + "\": out of memory");
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  // The handle can go before rc is looked at: rc is a plain code and curl_url_strerror returns a
  // static text.
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) return Error::New("parse \"" + url + "\": " + curl_url_strerror(rc));
  return Error();
}

}  // namespace

// Works on a copy, so the command's own environment stays as given and a caller may replace just
// one dependency, such as the clock, and get the real ones for the rest.
SetupEnvironment SetupEnvironment::WithDefaults() const {
  SetupEnvironment env = *this;
  if (env.clock == nullptr) env.clock = &RealClock();
  if (!env.write_stdout) env.write_stdout = WriteStdout;
  if (!env.system_hostname) env.system_hostname = SystemHostname;
  if (!env.make_client) env.make_client = api::CreateIPVersionAwareClient;
  return env;
}

Error SetupCommand::Run(const Context& root_ctx, const SetupInputs& in) const {
  if (in.Config == nullptr) return Error::New("setup: no application state");
  SetupEnvironment env = environment_.WithDefaults();

  // The logger travels inside the context, which is how checkCurrentConfig, reading it with
  // FromContext, logs with the same "env" attribute.
  log::Logger logger = log::FromContext(root_ctx).With({{"env", depenv::String(in.DeployEnv)}});
  auto [ctx, span] = trace::Start(log::NewContext(root_ctx, logger), "monitor.setup");
  trace::SpanEnder end_span(span);

  // The key as it was when the command started decides the Authorization
  // header for the whole run.
  std::string stored_key = in.Config->APIKey();
  if (!stored_key.empty()) checkCurrentConfig(ctx, in);

  // Tested after the report on the stored configuration, so that report appears even with both
  // protocols off. This counts as success and nothing is sent.
  if (!in.IPv4 && !in.IPv6) {
    logger.InfoContext(ctx, "registration for both IP versions disabled");
    return Error();
  }

  Result<Ulid> id = MakeULID(env.clock->WallNow());
  if (!id.ok()) return Error::Wrap("could not make registration ID", id.error());
  logger.DebugContext(ctx, "registration ID", {{"id", *id}});

  // A hostname from the inputs wins over the system's. Failing to find one is a warning and not an
  // error, since the registration can go ahead without it.
  std::string hostname = in.Hostname;
  if (hostname.empty()) {
    Result<std::string> system = env.system_hostname();
    if (system.ok()) {
      hostname = *system;
    } else {
      logger.WarnContext(ctx, "could not get system hostname", {{"err", system.error()}});
    }
  }
  if (!hostname.empty()) {
    logger.InfoContext(ctx, "using hostname for registration", {{"hostname", hostname}});
  } else {
    logger.InfoContext(ctx, "registering without hostname");
  }

  Result<api::HttpClient> client = env.make_client();
  if (!client.ok()) return client.error();

  api::HttpRequest req;
  req.method = "POST";
  req.url = depenv::APIHost(in.Config->Env()) + "/monitor/api/registration";
  if (Error err = CheckURL(req.url)) return err;
  req.headers.Set("User-Agent", "quorvel-agent/" + version::Version());
  req.headers.Set("Registration-ID", id->String());
  req.headers.Set("Accept", "application/json, text/plain");
  if (!stored_key.empty()) req.headers.Set("Authorization", "Bearer " + stored_key);

  // Holds plain pointers to the inputs and the clock and is itself referred to by the connection
  // hook, so it has to outlive the loop below. From here on `client` and `req` are moved from.
  registrationState state;
  state.cl = std::move(client).value();
  state.req = std::move(req);
  state.cli = &in;
  state.hostname = hostname;
  state.account = in.Account;
  state.tryIPv4 = state.wantIPv4 = in.IPv4;
  state.tryIPv6 = state.wantIPv6 = in.IPv6;
  state.clock = env.clock;
  state.write_stdout = env.write_stdout;

  // An init-capture: C++20 lets a lambda capture a structured binding by
  // name, but clang 14 (the fuzz builds) does not implement that yet.
  Context step_ctx = api::WithConnectionHook(ctx, [&state, logger, hook_ctx = ctx](const api::ConnectionInfo& info) {
    // An address that does not parse leaves serverIP at its previous value; the request itself
    // goes on.
    Result<std::pair<IPAddress, uint16_t>> remote = ParseAddrPort(info.remote_addr);
    if (!remote.ok()) {
      logger.WarnContext(hook_ctx, "could not parse remote address",
                         {{"addr", info.remote_addr}, {"err", remote.error()}});
      return;
    }
    state.serverIP = remote->first;
  });

  // The loop has no delay of its own, so waiting between requests is up to registrationStep. The
  // error is tested first and wins over `done`; a step with neither leads to another one.
  while (true) {
    StepResult step = state.registrationStep(step_ctx);
    if (step.err) return step.err;
    if (step.done) return Error();
  }
}

void SetupCommand::checkCurrentConfig(const Context& parent, const SetupInputs& in) const {
  // Run's completed environment is not passed in, so the clock default is applied again here.
  Clock& clock = environment_.clock ? *environment_.clock : RealClock();
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5), clock);
  // Releases the timeout context on both the early return and the normal end. The limit applies to
  // this check alone: Run goes on with its own context.
  struct CancelOnReturn {
    CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } release{cancel};
  log::Logger logger = log::FromContext(ctx);
  logger.InfoContext(ctx, "API key already set");

  if (!in.Config->HaveCertificate()) {
    logger.InfoContext(ctx, "API key exists but no certificates, attempting to load config");
    Result<bool> loaded = in.Config->LoadAPIAppConfigWithCertificateRequest(ctx);
    if (!loaded.ok()) {
      // A rejected key ends the report before the addresses. After other errors the report goes on
      // with whatever the configuration already holds.
      if (loaded.error().Is(state::ErrUnauthorized())) {
        logger.WarnContext(ctx, "API key is invalid or unauthorized, continuing with setup",
                           {{"err", loaded.error()}});
        return;
      }
      logger.DebugContext(ctx, "Could not load config", {{"err", loaded.error()}});
    }
  }

  state::IPConfig v4 = in.Config->IPv4();
  // Two tests because the address may be unset, or set but not valid; both are reported as not
  // set.
  if (v4.IP && v4.IP->IsValid()) {
    logger.InfoContext(ctx, "IPv4 address already set", {{"addr", v4.IP->String()}});
  } else {
    logger.InfoContext(ctx, "IPv4 address not set");
  }
  state::IPConfig v6 = in.Config->IPv6();
  if (v6.IP && v6.IP->IsValid()) {
    logger.InfoContext(ctx, "IPv6 address already set", {{"addr", v6.IP->String()}});
  } else {
    logger.InfoContext(ctx, "IPv6 address not set");
  }
}

}  // namespace quorvel::registration
