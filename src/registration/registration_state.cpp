/*
 * Sends one registration request per step and turns the answer into a StepResult. The try flags
 * choose the IP version, the answer strikes off the protocol it came over, and then the content
 * type and the status decide whether to stop, print something or wait for another step. The flags,
 * the URL and urlPrinted carry over between steps. serverIP has to be current when cl.Do returns,
 * because the flags are cleared from it.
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
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f ? '?' : ch;
  }
  return out;
}
namespace {

Error Aborted() { return Error::New("setup aborted"); }

}  // namespace

// While both try flags are set either protocol will do, since the answer strikes one off and the
// next call forces the other. With both wanted and IPv4 answered, the try flags are false and true
// and give IPVersion6; once both are false the result is IPVersionAny. A run that wanted a single
// protocol stays on it to the end.
api::IPVersion ChooseIPVersion(bool tryIPv4, bool tryIPv6, bool wantIPv4, bool wantIPv6) {
  if (tryIPv4 && tryIPv6) return api::IPVersionAny;
  if (tryIPv4) return api::IPVersion4;
  if (tryIPv6) return api::IPVersion6;
  if (wantIPv4 && !wantIPv6) return api::IPVersion4;
  if (wantIPv6 && !wantIPv4) return api::IPVersion6;
  return api::IPVersionAny;
}

StepResult registrationState::registrationStep(const Context& parent) {
  Context ctx = api::WithIPVersion(parent, ChooseIPVersion(tryIPv4, tryIPv6, wantIPv4, wantIPv6));
  log::Logger logger = log::FromContext(ctx);

  Form form;
  if (!hostname.empty()) form["hostname"] = hostname;
  if (!account.empty()) form["a"] = account;
  // The step fills in a copy, so req stays a clean template and no body or content type leaks from
  // one step into the next.
  api::HttpRequest request = req;
  request.body.clear();
  request.headers.Del("Content-Type");
  if (!form.empty()) {
    request.body = EncodeForm(form);
    request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }

  logger.DebugContext(ctx, "registration request",
                      {{"server_ip", serverIP},
                       {"tryIPv4", tryIPv4},
                       {"tryIPv6", tryIPv6},
                       {"hostname", hostname},
                       {"url", request.url}});

  Result<api::HttpResponse> sent = cl.Do(ctx, request);
  // done is false here although the run is over: the caller must look at err first.
  if (!sent.ok()) return {false, sent.error()};
  const api::HttpResponse& resp = *sent;

  std::string traceID = resp.headers.Get("TraceID");
  logger = logger.With({{"trace_id", traceID}});
  // Only the masked text is ever logged: an accepted answer carries the
  // monitor's API key.
  std::string loggedBody = MaskAPIToken(resp.body);
  logger.DebugContext(ctx, "registration response",
                      {{"server_ip", serverIP},
                       {"serverTraceID", traceID},
                       {"status_code", resp.status},
                       {"body", loggedBody}});

  // This must come before the flags are cleared: a server error doesn't count as an answer over
  // the protocol, so the retry still has to cover it.
  if (resp.status >= 500) {
    logger.ErrorContext(ctx, "server error", {{"status_code", resp.status}, {"body", loggedBody}});
    if (clock->Sleep(ctx, kServerErrorRetry)) return {true, Aborted()};
    return {false, Error()};
  }

  if (serverIP.Is4()) tryIPv4 = false;
  if (serverIP.Is6()) tryIPv6 = false;
  // A kept-alive connection could otherwise carry the next request over the protocol just struck
  // off, and the remaining flag would stay set.
  if (tryIPv4 || tryIPv6) cl.CloseIdleConnections();

  std::string contentType = resp.headers.Get("Content-Type");
  std::string mediaType;
  Result<MediaType> parsed = ParseMediaType(contentType);
  if (parsed.ok()) {
    mediaType = parsed->type;
  } else {
    logger.WarnContext(ctx, "could not parse content type",
                       {{"content_type", contentType}, {"err", parsed.error()}});
    // The raw text takes the place of the type. A value such as "application/json; charset" fails
    // to parse, matches neither type below and ends the run with an error.
    mediaType = contentType;
  }

  // A plain-text answer is a message for the user, so it is printed and ends the run without an
  // error.
  if (mediaType == "text/plain") {
    logger.DebugContext(ctx, "unexpected response", {{"body", loggedBody}});
    write_stdout(PrintableText(resp.body) + "\n");
    return {true, Error()};
  }
  if (mediaType != "application/json") {
    logger.ErrorContext(ctx, "unexpected content type",
                        {{"content_type", contentType}, {"media_type", mediaType}});
    return {true, Error::New("unexpected content type: " + contentType)};
  }

  Result<RegistrationResponse> decoded = DecodeRegistrationResponse(resp.body);
  if (!decoded.ok()) return {true, decoded.error()};
  const RegistrationResponse& answer = *decoded;

  // An answer without a URL keeps the one from an earlier step, which may still be waiting to be
  // printed.
  if (!answer.URL.empty()) {
    registrationURL = answer.URL;
    logger.DebugContext(ctx, "received registration URL", {{"url", registrationURL}});
  }
  logger.DebugContext(ctx, "status", {{"status", answer.Status}});

  // The URL is held back until no protocol is left to try, so the user isn't sent to it while a
  // request is still due. urlPrinted stops later polls from printing it again.
  if (!registrationURL.empty() && !tryIPv4 && !tryIPv6 && !urlPrinted) {
    write_stdout("\nPlease visit the following URL to complete the monitor registration:\n\n\t" +
                 registrationURL + "\n\n");
    urlPrinted = true;
  }

  if (answer.Status == "accepted") {
    logger.InfoContext(ctx, "monitor registration was accepted");
    if (answer.APIToken.empty()) {
      logger.ErrorContext(ctx, "no API token provided");
      return {true, Error()};
    }
    // The key is stored before success is logged, so a failed store ends the run with an error and
    // no start instructions.
    if (Error err = cli->Config->SetAPIKey(answer.APIToken)) {
      return {true, Error::Wrap("could not store API key", err)};
    }
    std::string command = "  quorvel-agent monitor -e " + depenv::String(cli->DeployEnv);
    if (!cli->StateDir.empty()) command += " --state-dir '" + cli->StateDir + "'";
    logger.InfoContext(ctx, "API key stored successfully");
    logger.InfoContext(ctx,
                       "Setup complete. The monitor must be activated by an administrator before it can start.");
    logger.InfoContext(ctx, "Once activated, start monitoring with:");
    logger.InfoContext(ctx, command);
    logger.InfoContext(ctx, "See documentation for systemd service setup and other deployment options.");
    return {true, Error()};
  }
  if (answer.Status == "completed") {
    logger.InfoContext(ctx, "registration was marked as completed");
    return {true, Error()};
  }

  // Any other status, an empty one included, means wait and ask again. urlPrinted may have been
  // set in this same step, so the first wait after showing the URL is already 5 seconds, not 200
  // milliseconds.
  Clock::Duration pause = urlPrinted ? Clock::Duration(kPollAfterURL) : Clock::Duration(kPollBeforeURL);
  if (clock->Sleep(ctx, pause)) return {true, Aborted()};
  return {false, Error()};
}

}  // namespace quorvel::registration
