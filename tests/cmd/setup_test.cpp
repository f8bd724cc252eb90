// The setup command and its registration steps against a scripted HTTP
// transport: protocol bookkeeping, the URL block, the waits, the content
// types, the answers and what reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/logger.h"
#include "core/ulid.h"
#include "registration/registration_state.h"
#include "cmd/setup_command.h"
#include "support/capture_handler.h"
#include "support/fake_app_config.h"
#include "support/instant_clock.h"
#include "support/scripted_transport.h"

namespace quorvel::registration {
namespace {

using namespace std::chrono_literals;
using testing::CaptureHandler;
using testing::FakeAppConfig;
using testing::InstantClock;
using testing::Json;
using testing::Over;
using testing::ScriptedAnswer;
using testing::ScriptedTransport;

// Scripted answers hand out this address, and kBlock repeats it literally, so the two have to
// change together.
constexpr char kURL[] = "https://manage.test.quorvel.example/monitors/register/01ABC";
constexpr char kBlock[] =
    "\nPlease visit the following URL to complete the monitor registration:\n\n\t"
    "https://manage.test.quorvel.example/monitors/register/01ABC\n\n";
// The key that Accepted() carries unless a test names another. It has to stay distinctive, because
// one test searches the whole log output for it and expects no match.
constexpr char kToken[] = "tok-5f2b9c7e1d3a4b6c8e0f";

// Returns the bare body text, so callers wrap it in Json() or edit it first. The token is pasted
// in without escaping and so must not contain a quote or a backslash.
std::string Accepted(const std::string& token = kToken) {
  return R"({"URL":")" + std::string(kURL) + R"(","Status":"accepted","APIToken":")" + token + R"("})";
}

// An empty `url` still sends the URL field, with an empty value; the command then has nothing to
// show and goes on polling. The answer names no remote address unless Over() adds one.
ScriptedAnswer Pending(const std::string& url = "") { return Json(R"({"URL":")" + url + R"(","Status":"pending"})"); }

// `a` with another Content-Type; "" sends none.
ScriptedAnswer Typed(ScriptedAnswer a, const std::string& content_type) {
  // Deleting first is what leaves an answer without any Content-Type when `content_type` is empty.
  a.headers.Del("Content-Type");
  if (!content_type.empty()) a.headers.Set("Content-Type", content_type);
  return a;
}

// The registration service's transport: answers "completed" once the script
// is used up.
std::shared_ptr<ScriptedTransport> NewTransport() { return ScriptedTransport::Answering(Json(R"({"Status":"completed"})")); }

// Runs the real command in process, with its clock, stdout, hostname and HTTP client taken from
// the fields below. A test sets the fields, scripts the answers and then calls Run(). Tests that
// loop over cases reuse one fixture, so they have to replace or clear whatever they count, such as
// `transport`, `logs` or `out`.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host reaches the command through the process environment, so TearDown has to remove it
    // or it would leak into later tests of the same binary. The last argument overwrites a value
    // that is already set.
    setenv("API_HOST", "https://api.test.quorvel.example:8443", 1);
    in.Config = config;
    in.DeployEnv = depenv::DeploymentEnvironment::kTest;
    in.StateDir = "/var/lib/quorvel-agent";
    in.Hostname = "mon-host";
  }
  void TearDown() override { unsetenv("API_HOST"); }

  // The callbacks capture `this` and read the fields when they are called, so a transport or
  // hostname replaced between runs takes effect. The fixture has to outlive the command built from
  // this.
  SetupEnvironment Environment() {
    SetupEnvironment env;
    env.clock = &clock;
    env.write_stdout = [this](std::string_view s) { out += s; };
    env.system_hostname = [this] { return system_hostname; };
    env.make_client = [this]() -> Result<api::HttpClient> { return api::HttpClient(transport); };
    return env;
  }
  // Builds a new command for each call; only the fixture's own state, such as the stored key,
  // carries over. An Error is true on failure, so ASSERT_FALSE(Run()) means that the command
  // succeeded.
  Error Run(const Context& ctx = Context::Background()) {
    return SetupCommand(Environment()).Run(log::NewContext(ctx, log::Logger(logs)), in);
  }
  // Throws if fewer than i + 1 requests were sent, so check the request count first.
  api::HttpRequest Sent(size_t i) { return transport->Sent().at(i).request; }

  std::shared_ptr<ScriptedTransport> transport = NewTransport();
  std::shared_ptr<FakeAppConfig> config = std::make_shared<FakeAppConfig>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  // Lists the requested waits in `sleeps`, which lets the tests compare exact durations.
  InstantClock clock;
  std::string out;
  // A Result, so that a test can also make the hostname lookup fail.
  Result<std::string> system_hostname = std::string("sys-host");
  // Both protocols are wanted by default; the tests of the two-protocol sequence rely on that, and
  // the others switch one off.
  SetupInputs in;
};

// The first answer comes from an IPv6 address, which leaves only IPv4 to try, so request 2 is
// forced to IPv4. With both tried, request 3 is free to use either again.
TEST_F(SetupTest, BothProtocolsForceTheSecondRequestOntoTheOtherOneAndShowTheURLAfterBoth) {
  transport->Script({Over(Pending(kURL), "[2001:db8:1::2]:8443"),  // dialer picked IPv6
                       Over(Pending(), "198.51.100.2:8443"), Json(Accepted())});
  std::vector<std::string> out_at_sleep;
  // Copies the output at the start of each wait, which shows between which requests the URL was
  // printed and not merely that it was.
  clock.on_sleep = [&](size_t) { out_at_sleep.push_back(out); };

  ASSERT_FALSE(Run());

  ASSERT_EQ(transport->RequestCount(), 3u);
  EXPECT_EQ(transport->Sent()[0].ip_version, api::IPVersionAny);
  EXPECT_EQ(transport->Sent()[1].ip_version, api::IPVersion4);
  // A kept-alive IPv6 connection could otherwise be reused and IPv4 would not really be tried.
  EXPECT_TRUE(transport->Sent()[1].idle_closed_before);
  EXPECT_EQ(transport->Sent()[2].ip_version, api::IPVersionAny);
  EXPECT_FALSE(transport->Sent()[2].idle_closed_before);
  // Nothing shown while IPv4 was untried, though the first answer had the URL.
  ASSERT_EQ(out_at_sleep.size(), 2u);
  EXPECT_EQ(out_at_sleep[0], "");
  EXPECT_EQ(out_at_sleep[1], kBlock);
  EXPECT_EQ(out, kBlock);
  // The wait is 200 ms while a protocol is still untried and 5 s once the URL is on screen and
  // someone has to act on it.
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{200ms, 5s}));
  EXPECT_EQ(config->stored, std::vector<std::string>{kToken});
}

// The mirror image of the test above: an IPv4 answer leaves IPv6 to be forced. The URL from the
// first answer is kept, since the second one brings none.
TEST_F(SetupTest, FirstAnswerOverIPv4ForcesIPv6Next) {
  transport->Script({Over(Pending(kURL), "198.51.100.2:443"), Over(Pending(), "[2001:db8:1::2]:443"),
                       Json(R"({"Status":"completed"})")});
  ASSERT_FALSE(Run());
  ASSERT_EQ(transport->RequestCount(), 3u);
  EXPECT_EQ(transport->Sent()[1].ip_version, api::IPVersion6);
  // Only the switch to the forced protocol closes idle connections; the unforced third request
  // does not.
  EXPECT_EQ(transport->Flushes(), 1);
  EXPECT_EQ(out, kBlock);
}

// The first two flags are the protocols not yet tried, the last two those wanted. Exactly one left
// to try forces that one; otherwise the wanted ones decide. With nothing left to try, wanting both
// gives Any and wanting only IPv4 gives IPv4. Neither wanted is not in the table, because the
// command then sends no request.
TEST(ChooseIPVersion, FollowsTheProtocolsStillToTryThenTheWantedOnes) {
  struct Case {
    bool try4, try6, want4, want6;
    api::IPVersion want;
  };
  const Case cases[] = {
      {true, true, true, true, api::IPVersionAny},  {true, false, true, true, api::IPVersion4},
      {false, true, true, true, api::IPVersion6},   {false, false, true, true, api::IPVersionAny},
      {false, false, true, false, api::IPVersion4}, {false, false, false, true, api::IPVersion6},
      {true, false, true, false, api::IPVersion4},  {false, true, false, true, api::IPVersion6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseIPVersion(c.try4, c.try6, c.want4, c.want6), c.want)
        << c.try4 << c.try6 << c.want4 << c.want6;
  }
}

// With a single protocol there is no second one to wait for, so the URL appears after the first
// answer and the 5 s wait follows at once. The answers carry no remote address, which shows that
// none is needed here.
TEST_F(SetupTest, OneProtocolWantedShowsTheURLAfterTheFirstAnswer) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4 only" : "IPv6 only");
    transport = NewTransport();
    clock.sleeps.clear();
    out.clear();
    in.IPv4 = v4;
    in.IPv6 = !v4;
    transport->Script({Pending(kURL), Json(Accepted())});
    ASSERT_FALSE(Run());
    ASSERT_EQ(transport->RequestCount(), 2u);
    api::IPVersion want = v4 ? api::IPVersion4 : api::IPVersion6;
    EXPECT_EQ(transport->Sent()[0].ip_version, want);
    EXPECT_EQ(transport->Sent()[1].ip_version, want);
    // Every request is bound to the same protocol, so there is no switch that would call for
    // closing idle connections.
    EXPECT_EQ(transport->Flushes(), 0);
    EXPECT_EQ(out, kBlock);
    EXPECT_EQ(clock.sleeps, std::vector<Clock::Duration>{5s});
  }
}

// Having nothing to register is reported in the log and is not an error.
TEST_F(SetupTest, BothProtocolsDisabledSendsNothing) {
  in.IPv4 = in.IPv6 = false;
  ASSERT_FALSE(Run());
  EXPECT_TRUE((transport->RequestCount() == 0u));
  EXPECT_EQ(logs->With("registration for both IP versions disabled").size(), 1u);
}

// The 5 s wait depends on a URL having been shown; without one the short interval stays. Five
// requests give four waits, since the completed answer ends the run without another.
TEST_F(SetupTest, AServiceThatNeverSendsAURLIsPolledEvery200Milliseconds) {
  transport->Script({Pending(), Pending(), Pending(), Pending(), Json(R"({"Status":"completed"})")});
  ASSERT_FALSE(Run());
  EXPECT_EQ(transport->RequestCount(), 5u);
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{200ms, 200ms, 200ms, 200ms}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(logs->With("registration was marked as completed").size(), 1u);
}

// A 5xx answer does not count as having tried its protocol: two failures from [::1] leave requests
// 2 and 3 at Any. Only the third answer, a 200 from the same address, marks IPv6 as tried and
// forces request 4 to IPv4.
TEST_F(SetupTest, ServerErrorsWaitTenSecondsAndRepeatWithTheSameIPVersion) {
  transport->Script({Over(Typed(Json("oops", 503), "text/plain"), "[::1]:443"), Over(Json("{}", 500), "[::1]:443"),
                       Over(Pending(kURL), "[::1]:443"), Over(Pending(), "127.0.0.1:443"),
                       Json(R"({"Status":"completed"})")});
  ASSERT_FALSE(Run());
  ASSERT_EQ(transport->RequestCount(), 5u);
  EXPECT_EQ(transport->Sent()[1].ip_version, api::IPVersionAny);
  EXPECT_EQ(transport->Sent()[2].ip_version, api::IPVersionAny);
  EXPECT_FALSE(transport->Sent()[1].idle_closed_before);
  EXPECT_EQ(transport->Sent()[3].ip_version, api::IPVersion4);
  // One 10 s wait for each failure, then 200 ms because IPv4 is still untried although the URL is
  // known, then 5 s after the fourth answer has completed the pair.
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{10s, 10s, 200ms, 5s}));
  auto errors = logs->With("server error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Get("status_code"), "503");
  EXPECT_EQ(errors[0].Get("body"), "oops");
  EXPECT_EQ(out, kBlock);  // the 503 text was not shown as a message
}

// The hostname option wins over the system's name, which is used only when the option is empty. If
// neither gives a name, the field is dropped and the registration goes on; a failed lookup is
// logged and is not fatal.
TEST_F(SetupTest, TheFormCarriesHostnameAndAccountSortedAndIsLeftOutWhenEmpty) {
  struct Case {
    std::string option_hostname, account;
    Result<std::string> system;
    std::string body;
    const char* hostname_log;
  };
  // Form encoding turns the blank in "sys host" into a plus sign, and account ("a") sorts before
  // hostname. With no field left, both the body and its Content-Type are absent.
  const std::vector<Case> cases = {
      {"h", "x", std::string("sys"), "a=x&hostname=h", "using hostname for registration"},
      {"", "", std::string("sys host"), "hostname=sys+host", "using hostname for registration"},
      {"", "acct 1", std::string(""), "a=acct+1", "registering without hostname"},
      {"", "", Error::New("no name"), "", "registering without hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    transport = NewTransport();
    logs = std::make_shared<CaptureHandler>();
    in.Hostname = c.option_hostname;
    in.Account = c.account;
    system_hostname = c.system;
    // Two pending answers and the transport's fallback make three requests, enough to compare the
    // body across repeats.
    transport->Script({Pending(), Pending()});
    ASSERT_FALSE(Run());
    ASSERT_EQ(transport->RequestCount(), 3u);
    for (const auto& sent : transport->Sent()) {  // rebuilt identically at every step
      EXPECT_EQ(sent.request.body, c.body);
      EXPECT_EQ(sent.request.headers.Has("Content-Type"), !c.body.empty());
      if (!c.body.empty()) {
        EXPECT_EQ(sent.request.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
      }
    }
    EXPECT_EQ(logs->With(c.hostname_log).size(), 1u);
    EXPECT_EQ(logs->With("could not get system hostname").size(), c.system.ok() ? 0u : 1u);
  }
}

// The ID is made once per run and repeated on every request, so the service can tie the polls
// together. The key is the one found at the start.
TEST_F(SetupTest, EveryRequestCarriesTheFixedHeadersAndTheKeyStoredAtTheStart) {
  for (const std::string key : {"", "stored-key-1"}) {
    SCOPED_TRACE("key " + key);
    transport = NewTransport();
    // Also undoes the previous pass, which ended by storing "new-key".
    config->key = key;
    transport->Script({Pending(kURL), Pending(), Json(Accepted("new-key"))});
    transport->SetFallback(Json(R"({"Status":"completed"})"));
    ASSERT_FALSE(Run());
    ASSERT_EQ(transport->RequestCount(), 3u);
    std::string id = Sent(0).headers.Get("Registration-ID");
    ASSERT_EQ(id.size(), 26u);
    Result<Ulid> parsed = Ulid::Parse(id);
    ASSERT_TRUE(parsed.ok());
    // A ULID holds its time in whole milliseconds, so the clock's wall time is cut to the same
    // precision before comparing.
    EXPECT_EQ(parsed->Time(), std::chrono::time_point_cast<std::chrono::milliseconds>(clock.wall));
    for (const auto& sent : transport->Sent()) {
      EXPECT_EQ(sent.request.method, "POST");
      EXPECT_EQ(sent.request.url, "https://api.test.quorvel.example:8443/monitor/api/registration");
      EXPECT_EQ(sent.request.headers.Get("Registration-ID"), id);
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the value has this prefix. The version after the slash is left open.
      EXPECT_EQ(sent.request.headers.Get("User-Agent").rfind("quorvel-agent/", 0), 0u);
      EXPECT_EQ(sent.request.headers.Get("Accept"), "application/json, text/plain");
      // Without a stored key the header is left out altogether rather than sent with an empty
      // token.
      EXPECT_EQ(sent.request.headers.Has("Authorization"), !key.empty());
      if (!key.empty()) {
        EXPECT_EQ(sent.request.headers.Get("Authorization"), "Bearer " + key);
      }
    }
  }
}

// A text/plain answer is a message for the user: it is printed with a newline and ends the command
// without error, even with status 403. Any other type except JSON is an error that quotes the
// header as received.
TEST_F(SetupTest, ContentTypesAreComparedWithoutParametersAndCase) {
  struct Case {
    int status;
    std::string content_type, body;
    // Only the start of the message, since the error for broken JSON goes on after the colon.
    std::string err;  // "" for success
    std::string out;
    // Set when the header itself cannot be parsed, as with a parameter that has no value or an
    // empty header. text/html parses well and is merely unexpected, so it gives the error without
    // the warning.
    bool parse_warning;
  };
  const std::vector<Case> cases = {
      {200, "text/plain; charset=utf-8", "Monitor limit reached", "", "Monitor limit reached\n", false},
      {403, "TEXT/PLAIN", "forbidden", "", "forbidden\n", false},
      // Terminal escape sequences from the network are not passed through.
      {200, "text/plain", "line 1\n\x1b]0;owned\x07" "caf\xc3\xa9\tok", "", "line 1\n?]0;owned?caf\xc3\xa9\tok\n", false},
      {200, "application/json; charset=utf-8", R"({"Status":"completed"})", "", "", false},
      {200, "Application/JSON", R"({"Status":"completed"})", "", "", false},
      {200, "application/json; charset", R"({"Status":"completed"})",
       "unexpected content type: application/json; charset", "", true},
      {200, "", R"({"Status":"completed"})", "unexpected content type: ", "", true},
      {200, "text/html", "<p>", "unexpected content type: text/html", "", false},
      {200, "application/json", "<p>", "invalid registration response:", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    transport = NewTransport();
    logs = std::make_shared<CaptureHandler>();
    out.clear();
    in.IPv6 = false;
    // The pending answer would be used if the command polled again, so a count of one shows that
    // the first answer ended the run.
    transport->Script({Typed(Json(c.body, c.status), c.content_type), Pending()});
    Error err = Run();
    EXPECT_EQ(transport->RequestCount(), 1u);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(logs->With("could not parse content type").size(), c.parse_warning ? 1u : 0u);
  }
}

// A status in other capitals counts as not finished: the command polls again, and the token that
// came with "Accepted" is not stored.
TEST_F(SetupTest, StatusValuesAreComparedExactly) {
  // Accepted() returns the same text both times, so the offset found in one copy fits the other; 8
  // is the length of "accepted".
  transport->Script({Json(Accepted().replace(Accepted().find("accepted"), 8, "Accepted")),
                       Json(R"({"Status":"Completed"})"), Json(R"({"Status":"completed"})")});
  in.IPv6 = false;
  ASSERT_FALSE(Run());
  EXPECT_EQ(transport->RequestCount(), 3u);
  EXPECT_TRUE(config->stored.empty());
}

// The missing token shows up only as an error record in the log; the command itself still
// succeeds.
TEST_F(SetupTest, AcceptedWithoutTokenSucceedsAndStoresNothing) {
  transport->Script({Json(R"({"Status":"accepted","APIToken":""})")});
  in.IPv4 = false;
  ASSERT_FALSE(Run());
  EXPECT_TRUE(config->stored.empty());
  auto rec = logs->With("no API token provided");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, log::Level::kError);
}

// The hint depends on the state directory: the packaged one names the systemd unit, another one is
// passed on in single quotes, and an empty one leaves the option out.
TEST_F(SetupTest, AcceptedStoresTheKeyAndPrintsTheClosingHint) {
  struct Case {
    std::string dir;
    std::string command;
  };
  const Case cases[] = {
      // The packaged service's directory: the service is what starts next.
      {"/var/lib/quorvel-agent", "  systemctl enable --now quorvel-agent"},
      {"/srv/quorvel", "  quorvel-agent monitor -e test --state-dir '/srv/quorvel'"},
      {"", "  quorvel-agent monitor -e test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string& command = c.command;
    logs = std::make_shared<CaptureHandler>();
    in.StateDir = c.dir;
    in.IPv6 = false;
    transport->Script({Json(Accepted())});
    ASSERT_FALSE(Run());
    std::vector<std::string> messages = logs->Messages();
    auto first = std::find(messages.begin(), messages.end(), "monitor registration was accepted");
    ASSERT_NE(first, messages.end());
    // Everything from the acceptance to the end is compared, so an extra or reordered record also
    // fails the test.
    std::vector<std::string> tail(first, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "monitor registration was accepted",
                        "API key stored successfully",
                        "Setup complete. The monitor must be activated by an administrator before it can start.",
                        "Once activated, start monitoring with:",
                        command,
                        "See documentation for systemd service setup and other deployment options.",
                    }));
  }
  EXPECT_EQ(config->key, kToken);
}

// The message gains a prefix, but the cause stays reachable through Is().
TEST_F(SetupTest, AFailedStoreFailsTheCommand) {
  config->set_error = Error::New("disk full");
  transport->Script({Json(Accepted())});
  in.IPv6 = false;
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not store API key: disk full");
  EXPECT_TRUE(err.Is(config->set_error));
}

// Uses the process logger at debug level, where the response bodies are most likely to be written,
// and covers accepted, failing and wrongly typed answers.
TEST_F(SetupTest, TheTokenNeverReachesTheLog) {
  quorvel::testing::ProcessLogCapture capture;
  // The level is shared by the whole process. It is put back before the first assertion, because a
  // failing ASSERT returns at once and would leave debug logging on for later tests.
  log::Level before = log::CurrentLevel();
  log::SetLevel(log::Level::kDebug);
  // The process logger (logfmt on stderr), as the binary uses it.
  ScriptedAnswer traced = Over(Json(Accepted()), "[::1]:443");
  traced.headers.Add("TraceID", "trace-1");
  transport->Script({traced,
                       Over(Json(R"({"url":"u","status":"accepted","apitoken":"other-token-77"})"),
                            "127.0.0.1:443")});
  Error err = SetupCommand(Environment()).Run(Context::Background(), in);
  // Once more with a wrong Content-Type and a 5xx, whose bodies are logged too.
  transport->Script({Over(Json(R"({"APIToken":"tok-in-5xx-body"})", 502), "[::1]:443")});
  // The 502 is followed by a repeat, which gets this answer; its type ends the run, so err2 has to
  // be set.
  transport->Push(Typed(Json(R"({"APIToken":"tok-in-html-body"})"), "text/html"));
  Error err2 = SetupCommand(Environment()).Run(Context::Background(), in);
  log::SetLevel(before);
  const std::string sink = capture.All();

  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(err2);
  // These matches prove that the records were captured at all; on an empty capture the search for
  // the tokens below would pass without testing anything.
  EXPECT_NE(sink.find("registration response"), std::string::npos) << sink;
  EXPECT_NE(sink.find("trace_id=trace-1"), std::string::npos) << sink;
  EXPECT_NE(sink.find("serverTraceID=trace-1"), std::string::npos) << sink;
  EXPECT_NE(sink.find("env=test"), std::string::npos) << sink;
  for (const char* secret : {kToken, "other-token-77", "tok-in-5xx-body", "tok-in-html-body"})
    EXPECT_EQ(sink.find(secret), std::string::npos) << secret << " in\n" << sink;
}

// The request record is written before the request goes out, so it can only name the address of an
// earlier answer. The response record has the new one, without its port, and repeats the TraceID
// header under two names.
TEST_F(SetupTest, TheResponseRecordNamesTheConnectionAndTheTrace) {
  in.IPv6 = false;
  ScriptedAnswer a = Over(Json(R"({"Status":"completed"})"), "198.51.100.2:8443");
  a.headers.Add("TraceID", "abc123");
  transport->Script({a});
  ASSERT_FALSE(Run());
  auto request = logs->With("registration request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].Get("server_ip"), "invalid IP");  // no connection yet
  EXPECT_EQ(request[0].Get("tryIPv4"), "true");
  EXPECT_EQ(request[0].Get("tryIPv6"), "false");
  EXPECT_EQ(request[0].Get("hostname"), "mon-host");
  EXPECT_EQ(request[0].Get("env"), "test");
  auto response = logs->With("registration response");
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].Get("server_ip"), "198.51.100.2");
  EXPECT_EQ(response[0].Get("trace_id"), "abc123");
  EXPECT_EQ(response[0].Get("serverTraceID"), "abc123");
  EXPECT_EQ(response[0].Get("status_code"), "200");
}

// Request 4 is unforced because the third answer finally came over IPv4; the transport's fallback
// then completes the run.
TEST_F(SetupTest, AnUnparsableRemoteAddressKeepsThePreviousOne) {
  transport->Script({Over(Pending(), "[2001:db8::2]:443"), Over(Pending(), "not-an-address"),
                       Over(Pending(kURL), "198.51.100.2:443")});
  ASSERT_FALSE(Run());
  ASSERT_EQ(transport->RequestCount(), 4u);
  // The second answer counts for IPv6 again, so IPv4 is still forced.
  EXPECT_EQ(transport->Sent()[1].ip_version, api::IPVersion4);
  EXPECT_EQ(transport->Sent()[2].ip_version, api::IPVersion4);
  EXPECT_EQ(transport->Sent()[3].ip_version, api::IPVersionAny);
  auto warn = logs->With("could not parse remote address");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("addr"), "not-an-address");
  // Index 2 is the third request, logged after the bad address had been seen, and it still names
  // the first answer's address.
  EXPECT_EQ(logs->With("registration request")[2].Get("server_ip"), "2001:db8::2");
}

// Covers both places where the command waits. A cancelled wait has to end the run before another
// request goes out.
TEST_F(SetupTest, CancellingWhileWaitingAbortsTheSetup) {
  for (bool server_error : {false, true}) {
    SCOPED_TRACE(server_error ? "waiting after a 5xx" : "polling");
    transport = NewTransport();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The callback stays in the clock after this pass, so it holds its own copy of the cancel
    // function.
    clock.on_sleep = [cancel = cancel](size_t) { cancel(); };
    transport->Script({server_error ? Json("", 503) : Pending(kURL)});
    Error err = Run(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "setup aborted");
    EXPECT_EQ(transport->RequestCount(), 1u);
  }
}

// Unlike a 5xx answer, a failure to get any answer is not retried, and the error is returned
// without wrapping.
TEST_F(SetupTest, ATransportErrorEndsTheCommandUnchanged) {
  ScriptedAnswer a;
  a.error = Error::New("Post \"https://api.test.quorvel.example:8443/monitor/api/registration\": refused");
  transport->Script({a});
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.SameAs(a.error));
  EXPECT_TRUE(clock.sleeps.empty());
}

// Replaces the host set in SetUp; TearDown removes this one as well.
TEST_F(SetupTest, AMalformedAPIHostFailsBeforeAnyRequest) {
  setenv("API_HOST", "api.test.quorvel.example:8443 with blanks", 1);
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("parse \"", 0), 0u) << err.message();
  EXPECT_TRUE((transport->RequestCount() == 0u));
}

// Calls the check on its own, without a registration. With a key but no certificate it tries to
// fetch the configuration, and a failure there does not stop the address report. Only a rejected
// key ends the check early: that case has both addresses set and reports neither.
TEST_F(SetupTest, CheckCurrentConfigReportsKeyCertificateAndAddresses) {
  struct Case {
    const char* name;
    bool have_certificate;
    // An empty Error means that the fetch succeeds.
    Error load_error;
    bool v4_set, v6_set;
    std::vector<std::string> report;
  };
  // Wrapped, so the check has to look through the chain and cannot simply compare the outermost
  // error.
  const Error wrapped_unauthorized = Error::Wrap("loading", state::ErrUnauthorized());
  const std::vector<Case> cases = {
      {"certificate present", true, Error(), true, false,
       {"API key already set", "IPv4 address already set", "IPv6 address not set"}},
      {"fetch works", false, Error(), false, true,
       {"API key already set", "API key exists but no certificates, attempting to load config",
        "IPv4 address not set", "IPv6 address already set"}},
      {"fetch fails", false, Error::New("timeout"), false, false,
       {"API key already set", "API key exists but no certificates, attempting to load config",
        "Could not load config", "IPv4 address not set", "IPv6 address not set"}},
      {"key rejected", false, wrapped_unauthorized, true, true,
       {"API key already set", "API key exists but no certificates, attempting to load config",
        "API key is invalid or unauthorized, continuing with setup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs = std::make_shared<CaptureHandler>();
    config->key = "stored";
    config->have_certificate = c.have_certificate;
    config->load_error = c.load_error;
    config->certificate_requests = 0;
    config->SetProtocols(c.v4_set ? state::IPConfig{"active", *IPAddress::Parse("198.51.100.1")} : state::IPConfig{},
                         c.v6_set ? state::IPConfig{"active", *IPAddress::Parse("2001:db8:1::1")} : state::IPConfig{});
    SetupCommand(Environment()).checkCurrentConfig(log::NewContext(Context::Background(), log::Logger(logs)), in);
    EXPECT_EQ(logs->Messages(), c.report);
    // A certificate that is already there makes the fetch unnecessary, so none may be counted.
    EXPECT_EQ(config->certificate_requests, c.have_certificate ? 0 : 1);
    if (!c.have_certificate) {
      // The fetch runs before the registration, so it needs a time limit to keep an unresponsive
      // service from holding up the setup.
      EXPECT_TRUE(config->load_had_deadline);
    }
    if (c.v4_set && c.report.size() > 3) {
      EXPECT_EQ(logs->With("IPv4 address already set").at(0).Get("addr"), "198.51.100.1");
    }
  }
}

// A rejected key is neither dropped nor blanked: it is still sent as the bearer token, and the
// accepted answer then replaces it.
TEST_F(SetupTest, AStoredKeyThatIsRejectedIsStillSentAndTheRegistrationRuns) {
  config->key = "rejected-key";
  config->load_error = state::ErrUnauthorized();
  transport->Script({Pending(kURL), Pending(), Json(Accepted())});
  ASSERT_FALSE(Run());
  EXPECT_EQ(logs->With("API key is invalid or unauthorized, continuing with setup").size(), 1u);
  EXPECT_EQ(Sent(0).headers.Get("Authorization"), "Bearer rejected-key");
  EXPECT_EQ(config->key, kToken);
}

}  // namespace
}  // namespace quorvel::registration
