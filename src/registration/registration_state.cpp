/*
 * Carries a monitor registration forward one exchange at a time. registrationStep picks the IP
 * version, sends the form and sorts the answer by status and media type; JSON goes on to
 * HandleJSONAnswer, and an accepted key to StoreAPIKey. The first member of a StepResult is true
 * when the run is over, the second holds the error, if one is reported. tryIPv4 and tryIPv6 are
 * the state shared between steps: they mark protocols still to be used, and so decide the next
 * connection and when the URL is shown.
 */
#include "registration/registration_state.h"

#include "common/depenv.h"
#include "common/logger.h"
#include "registration/form.h"
#include "registration/media_type.h"
#include "registration/registration_response.h"

namespace quorvel::registration {

// Escape sequences from the network could rewrite the operator's terminal;
// UTF-8 text is kept as it is.
std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // ESC, for example, turns "\x1b[31m" into "?[31m". The comparison needs the unsigned value:
    // where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters.
    out += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f ? '?' : ch;
  }
  return out;
}

// Protocols still to be tried come first, and the wanted ones matter only once none is left. With
// both wanted and both to try, the first request may use either; after an answer over IPv4 the
// next is held to IPv6, and after that either will do again.
api::IPVersion ChooseIPVersion(bool tryIPv4, bool tryIPv6, bool wantIPv4, bool wantIPv6) {
  if (tryIPv4 && tryIPv6) return api::IPVersionAny;
  if (tryIPv4) return api::IPVersion4;
  if (tryIPv6) return api::IPVersion6;
  if (wantIPv4 && !wantIPv6) return api::IPVersion4;
  if (wantIPv6 && !wantIPv4) return api::IPVersion6;
  return api::IPVersionAny;
}

namespace {

Error Aborted() { return Error::New("setup aborted"); }

// The media type of the answer's Content-Type; an unparsable field is logged
// and compared as it stands.
std::string ResponseMediaType(const Context& ctx, const log::Logger& logger, const std::string& content_type) {
  Result<MediaType> parsed = ParseMediaType(content_type);
  if (parsed.ok()) return parsed->type;
  logger.WarnContext(ctx, "could not parse content type", {{"content_type", content_type}, {"err", parsed.error()}});
  return content_type;
}

}  // namespace

api::HttpRequest registrationState::NextRequest() const {
  Form form;
  if (!hostname.empty()) form["hostname"] = hostname;
  if (!account.empty()) form["a"] = account;
  // Works on a copy, so the template request stays unchanged for later steps. Body and
  // Content-Type are rebuilt from the current fields, and without fields the request carries
  // neither.
  api::HttpRequest request = req;
  request.body.clear();
  request.headers.Del("Content-Type");
  if (!form.empty()) {
    request.body = EncodeForm(form);
    request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  return request;
}

// Relies on serverIP being the address that gave the latest answer. A flag is only ever cleared
// here, so a protocol once struck off is not tried again.
void registrationState::StrikeOffProtocolUsed() {
  if (serverIP.Is4()) tryIPv4 = false;
  if (serverIP.Is6()) tryIPv6 = false;
  // A protocol still to be tried needs a new connection: a pooled one would
  // carry the next request over the protocol just used.
  if (tryIPv4 || tryIPv6) cl.CloseIdleConnections();
}

void registrationState::PrintURLOnce() {
  // Waits until no protocol is left to try, so the operator is not sent to the page while a
  // request over the other protocol is still due. The URL may come from an earlier answer, since
  // registrationURL outlives the step.
  if (registrationURL.empty() || tryIPv4 || tryIPv6 || urlPrinted) return;
  write_stdout("\nPlease visit the following URL to complete the monitor registration:\n\n\t" + registrationURL +
               "\n\n");
  urlPrinted = true;
}

StepResult registrationState::StoreAPIKey(const Context& ctx, const log::Logger& logger,
                                          const std::string& token) const {
  if (token.empty()) {
    logger.ErrorContext(ctx, "no API token provided");
    return {true, Error()};
  }
  // Storing comes before any success message: when it fails, the run ends with the error and no
  // start instructions are given.
  if (Error err = cli->Config->SetAPIKey(token)) return {true, Error::Wrap("could not store API key", err)};
  // The package's service runs on its own state directory: starting it is
  // the next step there, not a monitor run by hand (as root, that would
  // leave files the service cannot read).
  std::string command;
  if (cli->StateDir == kServiceStateDir) {
    command = "  systemctl enable --now quorvel-agent";
  } else {
    command = "  quorvel-agent monitor -e " + depenv::String(cli->DeployEnv);
    if (!cli->StateDir.empty()) command += " --state-dir '" + cli->StateDir + "'";
  }
  logger.InfoContext(ctx, "API key stored successfully");
  logger.InfoContext(ctx, "Setup complete. The monitor must be activated by an administrator before it can start.");
  logger.InfoContext(ctx, "Once activated, start monitoring with:");
  logger.InfoContext(ctx, command);
  logger.InfoContext(ctx, "See documentation for systemd service setup and other deployment options.");
  return {true, Error()};
}

StepResult registrationState::HandleJSONAnswer(const Context& ctx, const log::Logger& logger,
                                               const std::string& body) {
  Result<RegistrationResponse> decoded = DecodeRegistrationResponse(body);
  if (!decoded.ok()) return {true, decoded.error()};
  const RegistrationResponse& answer = *decoded;

  // An answer without a URL leaves the one from an earlier step in place.
  if (!answer.URL.empty()) {
    registrationURL = answer.URL;
    logger.DebugContext(ctx, "received registration URL", {{"url", registrationURL}});
  }
  logger.DebugContext(ctx, "status", {{"status", answer.Status}});
  // Has to run before the pause is chosen below, because the pause depends on urlPrinted, and
  // before the status checks, so that a final answer can still show the URL.
  PrintURLOnce();

  // The status is compared exactly, letter case included. Any text other than the two handled
  // here, an empty one too, counts as pending and leads to another poll.
  if (answer.Status == "accepted") {
    logger.InfoContext(ctx, "monitor registration was accepted");
    return StoreAPIKey(ctx, logger, answer.APIToken);
  }
  if (answer.Status == "completed") {
    logger.InfoContext(ctx, "registration was marked as completed");
    return {true, Error()};
  }

  // Still pending: poll again.
  Clock::Duration pause = urlPrinted ? Clock::Duration(kPollAfterURL) : Clock::Duration(kPollBeforeURL);
  // A sleep that fails ends the run as aborted rather than polling again.
  if (clock->Sleep(ctx, pause)) return {true, Aborted()};
  return {false, Error()};
}

StepResult registrationState::registrationStep(const Context& parent) {
  // The version travels inside the context and is chosen anew at each step, since the previous
  // answer may have struck off a protocol.
  Context ctx = api::WithIPVersion(parent, ChooseIPVersion(tryIPv4, tryIPv6, wantIPv4, wantIPv6));
  log::Logger logger = log::FromContext(ctx);

  const api::HttpRequest request = NextRequest();
  logger.DebugContext(ctx, "registration request",
                      {{"server_ip", serverIP},
                       {"tryIPv4", tryIPv4},
                       {"tryIPv6", tryIPv6},
                       {"hostname", hostname},
                       {"url", request.url}});

  Result<api::HttpResponse> sent = cl.Do(ctx, request);
  // A failed exchange is not final: the caller gets the error and may step again. There is no
  // pause here, unlike after a server error, and the protocol flags stay as they were.
  if (!sent.ok()) return {false, sent.error()};
  const api::HttpResponse& response = *sent;

  const std::string trace_id = response.headers.Get("TraceID");
  logger = logger.With({{"trace_id", trace_id}});
  // Only the masked text is ever logged: an accepted answer carries the
  // monitor's API key.
  const std::string logged_body = MaskAPIToken(response.body);
  logger.DebugContext(ctx, "registration response",
                      {{"server_ip", serverIP},
                       {"serverTraceID", trace_id},
                       {"status_code", response.status},
                       {"body", logged_body}});

  // Server errors are logged and waited out here, so the caller sees a plain "not finished"
  // without an error.
  if (response.status >= 500) {
    logger.ErrorContext(ctx, "server error", {{"status_code", response.status}, {"body", logged_body}});
    if (clock->Sleep(ctx, kServerErrorRetry)) return {true, Aborted()};
    return {false, Error()};
  }
  // Reached only for a status below 500. Moved above that check, it would strike off a protocol
  // whose request the server had failed to handle.
  StrikeOffProtocolUsed();

  const std::string content_type = response.headers.Get("Content-Type");
  const std::string media_type = ResponseMediaType(ctx, logger, content_type);
  // The parsed type is lower-cased and free of parameters, so "Text/Plain; charset=utf-8" matches
  // too. The operator sees the body with control characters replaced, and the run ends without an
  // error.
  if (media_type == "text/plain") {
    logger.DebugContext(ctx, "unexpected response", {{"body", logged_body}});
    write_stdout(PrintableText(response.body) + "\n");
    return {true, Error()};
  }
  if (media_type != "application/json") {
    logger.ErrorContext(ctx, "unexpected content type", {{"content_type", content_type}, {"media_type", media_type}});
    return {true, Error::New("unexpected content type: " + content_type)};
  }
  return HandleJSONAnswer(ctx, logger, response.body);
}

}  // namespace quorvel::registration
