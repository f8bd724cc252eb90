// registrationState is one run of the registration exchange with the
// service's HTTP API: the prepared request, which IP protocols still need a
// request, the address the last request went to, the registration URL and
// whether it has been shown. registrationStep sends one request and acts on
// the answer; the setup command repeats it until it reports done.
//
// The protocol bookkeeping only moves forward: a protocol is struck off once
// a response below 500 arrived over it. While one is left, the next request
// is forced onto it (with the idle connections closed, so a new connection
// is dialed); afterwards the dialer chooses freely.
//
// Owned by SetupCommand::Run for the length of one run; used from one thread.
// The connection hook that writes serverIP runs inside cl.Do on the calling
// thread, so no lock is needed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "api/http_types.h"
#include "api/ip_version.h"
#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "registration/setup_inputs.h"

namespace quorvel::registration {

// A plain-text answer of the service as it is printed: control characters
// other than line ends and tabs become "?".
std::string PrintableText(std::string_view text);

// Pause after a server error (status 500 or more) before the same request
// is sent again.
inline constexpr std::chrono::seconds kServerErrorRetry{10};
// Poll interval once the registration URL has been shown to the user.
inline constexpr std::chrono::seconds kPollAfterURL{5};
// Pause between steps before that: the requests over each protocol follow
// each other quickly.
inline constexpr std::chrono::milliseconds kPollBeforeURL{200};

struct StepResult {
  bool done = false;
  Error err;
};

// Which protocol the next request must use.
api::IPVersion ChooseIPVersion(bool tryIPv4, bool tryIPv6, bool wantIPv4, bool wantIPv6);

struct registrationState {
  api::HttpClient cl;
  // Method, URL and the fixed headers; the body is rebuilt at every step.
  api::HttpRequest req;
  // Remote address of the connection the most recent request used; invalid
  // until a connection has been reported.
  IPAddress serverIP;
  const SetupInputs* cli = nullptr;
  std::string hostname;
  std::string account;
  bool tryIPv4 = false;
  bool tryIPv6 = false;
  bool wantIPv4 = false;
  bool wantIPv6 = false;
  std::string registrationURL;
  bool urlPrinted = false;

  Clock* clock = nullptr;                              // REQUIRES: not null
  std::function<void(std::string_view)> write_stdout;  // REQUIRES: set

  // Sends one registration request with `ctx` and handles its answer.
  // REQUIRES: ctx carries the connection hook that updates serverIP (see
  // SetupCommand::Run), or serverIP is kept current some other way.
  StepResult registrationStep(const Context& ctx);

  // The steps of registrationStep.
  // The prepared request with this step's form as its body.
  api::HttpRequest NextRequest() const;
  // Strikes off the protocol of serverIP after an answer below 500.
  void StrikeOffProtocolUsed();
  // Acts on an application/json answer: remembers the URL, prints it once
  // every protocol has been tried, stores the key of an accepted
  // registration, or pauses before the next poll.
  StepResult HandleJSONAnswer(const Context& ctx, const log::Logger& logger, const std::string& body);
  void PrintURLOnce();
  StepResult StoreAPIKey(const Context& ctx, const log::Logger& logger, const std::string& token) const;
};

}  // namespace quorvel::registration
