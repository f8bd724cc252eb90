// CheckRun on its own, fed scripted query outcomes: refusals, the stratum
// and kiss rules, the best-sample choice, the statuses it fills, its span
// and its log lines. The engine that drives it in production has its own
// tests (engine_test.cpp).
#include "ntp/check_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "common/logger.h"
#include "messages/ip.h"
#include "ntp/capture_buffer.h"
#include "ntp/query_socket.h"
#include "support/capture_handler.h"
#include "support/instant_clock.h"

namespace quorvel::ntp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// Takes value() from the parse result without looking at ok(), so it is for literals known to
// parse. The unset address has to be made with IPAddress() instead.
IPAddress Addr(const char* text) { return IPAddress::Parse(text).value(); }

// Stratum is cast to uint8_t, so 255, the highest the stratum table uses, is also the highest that
// survives. Leap is cleared here; a test that wants another value sets it on the returned object.
Response Answer(int stratum, milliseconds rtt, milliseconds offset = milliseconds(1), uint32_t refid = 0xc6336402,
                std::string kiss = "") {
  Response r;
  r.Stratum = static_cast<uint8_t>(stratum);
  r.RTT = rtt;
  r.ClockOffset = offset;
  r.ReferenceID = refid;
  r.KissCode = std::move(kiss);
  r.Leap = 0;
  return r;
}

// The outer text carries both endpoints, but the tests expect the run to report plain "network:
// i/o timeout", so this error also shows that the addresses stay out of the result.
Error Timeout() { return Error::Network("read udp 198.51.100.1:4000->198.51.100.28:123", Error::New("i/o timeout")); }

using QueryFunc = std::function<Result<Response>(const std::string& address, const QueryOptions& options)>;

// Plays back one outcome per query and records what was asked.
struct ScriptedQuery {
  // Taken from the front, one per query. What a run leaves over is served to the next run of the
  // same test, so scripts and sample counts have to agree.
  std::deque<Result<Response>> outcomes;
  // Not cleared between runs, so within a test its size counts the queries of all runs so far and
  // back() is the latest one.
  std::vector<std::string> addresses;
  std::vector<QueryOptions> options;
  int extra_packets_on_next = 0;  // datagrams the next query "receives" before its answer

  // The returned function holds a pointer to this object, which therefore has to outlive it and
  // stay in place.
  QueryFunc Func() {
    return [this](const std::string& address, const QueryOptions& opts) -> Result<Response> {
      addresses.push_back(address);
      options.push_back(opts);
      // The address and options are recorded before this check, so a query beyond the script still
      // shows up in the counts as well as failing.
      if (outcomes.empty()) return Error::New("unexpected query");
      // Moved out first, because pop_front() destroys the element that front() refers to.
      Result<Response> out = std::move(outcomes.front());
      outcomes.pop_front();
      // The second byte is the number of the query, from 1, so packets of different queries
      // differ; the bytes after it are zero.
      const uint8_t bytes[48] = {0x24, static_cast<uint8_t>(addresses.size())};
      // Counts the member itself down to 0, so the extra packets belong to one query and the
      // following ones get none.
      for (; extra_packets_on_next > 0; --extra_packets_on_next) opts.hooks->ProcessResponse(bytes);
      // A successful outcome comes with its own packet and a failed one does not. A failed query
      // with one extra packet has thus delivered exactly one, a successful query with one extra
      // two.
      if (out.ok()) opts.hooks->ProcessResponse(bytes);
      return out;
    };
  }
};

// Drives a run as the engine does, with `query` for the queries; the
// context's end fails the samples still to come.
CheckResult Drive(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                  std::vector<trace::Attribute> attrs, Clock& clock, const QueryFunc& query) {
  // A new set of step reports for each call, so the log-once rule does not reach from one Drive
  // call to the next. Declared before the run, which is handed it, so that it is destroyed after
  // it.
  ClockStepReports step_reports;
  CheckRun run(ctx, ip, cfg, std::move(attrs), clock, step_reports);
  // A refused address or a negative sample count leaves the run finished from the start: the loop
  // body is skipped and TakeResult() returns the refusal.
  while (!run.finished()) {
    // Looked at before each query and not after it, so an answer that arrives as the context ends
    // still goes through OnAnswer() and counts.
    if (Error done = ctx.Err()) {
      // One call settles every sample still to come. Going round the loop for each would take far
      // too long when the service asks for two billion of them.
      run.FailRest(done);
      break;
    }
    // BeforeQuery() opens the interval in which a step of the wall clock counts against the sample
    // and OnAnswer() closes it, so the query has to run between the two.
    run.BeforeQuery();
    run.OnAnswer(query(run.address(), run.options()));
  }
  return run.TakeResult();
}

// GoogleTest builds a new fixture for each test, so script, clock and log start fresh there.
// Several runs inside one test share them, and recorded queries and log lines add up.
class CheckRunTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::Level::kDebug); }
  // Sets kInfo whatever the level was before SetUp(), so a test elsewhere that needs another level
  // has to set it itself.
  void TearDown() override { log::SetLevel(log::Level::kInfo); }
  // Runs under the capture's context, which is how the run's log lines reach capture_. Tests that
  // need another context, clock handling or attributes call Drive() directly.
  CheckResult Run(const char* ip, checkconfig::Config cfg = Samples(1)) {
    return Drive(capture_.context(), Addr(ip), cfg, {}, clock_, query_.Func());
  }
  // IP is the monitor's own address, from which queries leave, not the server's. The count is
  // passed on as it is, so 0 and negative values reach CheckRun for it to interpret.
  static checkconfig::Config Samples(int n) {
    checkconfig::Config cfg;
    cfg.Samples = n;
    cfg.IP = Addr("198.51.100.1");
    return cfg;
  }

  quorvel::testing::ContextLogCapture capture_;
  ScriptedQuery query_;
  testing::InstantClock clock_;
};

TEST_F(CheckRunTest, RefusedAddressesSendNothing) {
  const std::map<std::string, std::string> cases = {
      {"127.0.0.1", "loopback address"},
      {"::1", "loopback address"},
      {"10.1.2.3", "private address"},
      {"192.168.0.1", "private address"},
      {"172.16.5.5", "private address"},
      {"fd00::1", "private address"},
      {"224.0.0.1", "multicast address"},
      {"ff02::1", "multicast address"},
      {"::ffff:10.0.0.1", "private address"},
      {"::ffff:127.0.0.1", "loopback address"},
      // An empty address field of the service reads as "::"; neither form
      // of the unspecified address names a server.
      {"::", "invalid IP"},
      {"0.0.0.0", "invalid IP"},
      // The host's own links, the cloud metadata address, carrier-grade NAT
      // and the other addresses no public server has.
      {"169.254.169.254", "link-local address"},
      {"169.254.0.1", "link-local address"},
      {"fe80::1", "link-local address"},
      {"febf::1", "link-local address"},
      {"fe80::1%lo", "link-local address"},
      {"::ffff:169.254.1.1", "link-local address"},
      {"0.1.2.3", "this-network address"},
      {"0.255.255.255", "this-network address"},
      {"100.64.0.1", "shared address"},
      {"100.127.255.254", "shared address"},
      {"255.255.255.255", "broadcast address"},
      // A zone names one of this host's interfaces, whatever the address.
      {"2001:db8::1%lo", "zoned address"},
      {"2001:db8::1%1", "zoned address"},
      // NAT64 addresses of the well-known prefix reach the IPv4 address inside.
      {"64:ff9b::10.0.0.1", "private address"},
      {"64:ff9b::127.0.0.1", "loopback address"},
      {"64:ff9b::169.254.169.254", "link-local address"},
      {"64:ff9b::100.64.1.1", "shared address"},
      {"64:ff9b::255.255.255.255", "broadcast address"},
      {"64:ff9b::0.0.0.0", "invalid IP"},
      {"64:ff9b::224.0.0.1", "multicast address"},
  };
  for (const auto& [ip, message] : cases) {
    CheckResult r = Run(ip.c_str());
    EXPECT_EQ(r.error.message(), message) << ip;
    // A refusal has no status at all, unlike a failed sample, which fills one with its error.
    EXPECT_EQ(r.status, nullptr) << ip;
    EXPECT_FALSE(r.response.has_value()) << ip;
  }
  // An address that was never set, as opposed to the parsed "::" above, gets the same refusal.
  CheckResult invalid = Drive(capture_.context(), IPAddress(), Samples(3), {}, clock_, query_.Func());
  EXPECT_EQ(invalid.error.message(), "invalid IP");
  EXPECT_EQ(invalid.status, nullptr);
  // Checked once at the end, since the list collects the queries of all the runs above.
  EXPECT_TRUE(query_.addresses.empty());
}

// The refused ranges end where they should: their public neighbours, and
// NAT64 addresses of public servers, are queried.
TEST_F(CheckRunTest, NeighboursOfRefusedRangesAreQueried) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0.0.1", "1.0.0.1"},
      {"100.63.255.255", "100.63.255.255"},
      {"100.128.0.1", "100.128.0.1"},
      {"169.253.255.255", "169.253.255.255"},
      {"169.255.0.1", "169.255.0.1"},
      {"255.255.255.254", "255.255.255.254"},
      {"fec0::1", "[fec0::1]:123"},
      {"64:ff9b::198.51.100.7", "[64:ff9b::c633:6407]:123"},
      {"64:ff9b:1::a00:1", "[64:ff9b:1::a00:1]:123"},
  };
  for (const auto& [ip, address] : cases) {
    query_.outcomes.push_back(Answer(2, milliseconds(5)));
    CheckResult r = Run(ip.c_str());
    EXPECT_TRUE(r.error.ok()) << ip << ": " << r.error.message();
    // Has to stop the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(query_.addresses.empty()) << ip;
    EXPECT_EQ(query_.addresses.back(), address);
  }
  EXPECT_EQ(query_.addresses.size(), cases.size());
}

TEST_F(CheckRunTest, ZeroSamplesMeansThree) {
  // Exactly as many answers as expected queries; a fourth query would be recorded and break the
  // count below.
  for (int i = 0; i < 3; ++i) query_.outcomes.push_back(Answer(2, milliseconds(5)));
  CheckResult r = Run("198.51.100.10", Samples(0));
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(query_.addresses.size(), 3u);

  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  r = Run("198.51.100.10", Samples(1));
  // The three queries of the first run plus one: an explicit 1 is taken as given.
  EXPECT_EQ(query_.addresses.size(), 4u);
}

TEST_F(CheckRunTest, QueryAddressAndOptions) {
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  checkconfig::Config cfg = Samples(1);
  cfg.IPNat = Addr("198.51.100.99");
  (void)Run("2001:db8:1::10", cfg);
  // With the NAT address unset, the second run falls back to cfg.IP as its local address.
  cfg.IPNat = IPAddress();
  (void)Run("198.51.100.10", cfg);
  ASSERT_EQ(query_.addresses.size(), 2u);
  EXPECT_EQ(query_.addresses[0], "[2001:db8:1::10]:123");
  EXPECT_EQ(query_.addresses[1], "198.51.100.10");
  EXPECT_EQ(query_.options[0].local_address, "198.51.100.99");  // NAT address wins
  EXPECT_EQ(query_.options[1].local_address, "198.51.100.1");
  EXPECT_EQ(query_.options[0].timeout, seconds(3));
  EXPECT_EQ(query_.options[0].version, 4);
  // Either address being valid is enough to keep the error line out of the log.
  EXPECT_THAT(capture_.All(), Not(HasSubstr("Did not get valid local configuration IP")));
}

TEST_F(CheckRunTest, MissingLocalIPIsLoggedAndQueriesGoUnbound) {
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  // Neither IP nor IPNat is set. That is logged as an error, yet the query still goes out, with an
  // empty local address.
  checkconfig::Config unbound;
  unbound.Samples = 1;
  (void)Run("198.51.100.10", unbound);
  ASSERT_EQ(query_.options.size(), 1u);
  EXPECT_EQ(query_.options[0].local_address, "");
  EXPECT_THAT(capture_.All(), HasSubstr("level=ERROR msg=\"Did not get valid local configuration IP\" configIP=\"invalid IP\""));
}

TEST_F(CheckRunTest, AcceptedSampleFillsTheStatus) {
  // A negative offset with a fraction shows how the protobuf duration splits it: -1500 ms becomes
  // -1 s and -500,000,000 ns, both parts carrying the sign.
  Response answer = Answer(3, milliseconds(12), milliseconds(-1500));
  answer.Leap = 1;
  query_.outcomes.push_back(answer);
  CheckResult r = Run("2001:db8:1::10");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_NE(r.status, nullptr);
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->Stratum, 3);
  EXPECT_EQ(messages::bytesToIP(r.status->ip_bytes()), Addr("2001:db8:1::10"));
  EXPECT_EQ(r.status->offset().seconds(), -1);
  EXPECT_EQ(r.status->offset().nanos(), -500'000'000);
  EXPECT_EQ(r.status->rtt().nanos(), 12'000'000);
  EXPECT_EQ(r.status->stratum(), 3);
  EXPECT_EQ(r.status->leap(), 1);
  EXPECT_FALSE(r.status->no_response());
  EXPECT_EQ(r.status->error(), "");
  // Equality works because the test clock's wall time moves only when a test moves it.
  EXPECT_EQ(messages::FromProtoTimestamp(r.status->ts()), clock_.WallNow());
  EXPECT_THAT(capture_.All(), HasSubstr("msg=\"ntp query\" host=2001:db8:1::10 iteration=0 rtt=12ms offset=-1.5s error="));
}

TEST_F(CheckRunTest, EveryQueryFailingGivesTheFirstNoResponseSample) {
  for (int i = 0; i < 3; ++i) query_.outcomes.push_back(Timeout());
  CheckResult r = Run("198.51.100.28", Samples(3));
  EXPECT_EQ(r.error.message(), "network: i/o timeout");
  EXPECT_TRUE(r.error.Find(ErrorKind::kNetwork)) << "the caller tells no answer from other errors by this kind";
  EXPECT_FALSE(r.response.has_value());
  ASSERT_NE(r.status, nullptr);
  EXPECT_TRUE(r.status->no_response());
  EXPECT_EQ(r.status->error(), "network: i/o timeout");
  // With no answer there is nothing measured, so time, offset and round trip stay absent from the
  // message instead of being set to zero.
  EXPECT_FALSE(r.status->has_ts());
  EXPECT_FALSE(r.status->has_offset());
  EXPECT_FALSE(r.status->has_rtt());
  EXPECT_EQ(r.status->stratum(), 0);
  EXPECT_EQ(messages::bytesToIP(r.status->ip_bytes()), Addr("198.51.100.28"));
  // Iterations count from 0, so the third sample is logged as 2.
  EXPECT_THAT(capture_.All(), HasSubstr("msg=\"ntp query error\" host=198.51.100.28 iteration=2 error="));
}

TEST_F(CheckRunTest, ClientErrorsArePassedOnUnchanged) {
  // A plain error without the network kind: its text reaches both the result and the status word
  // for word, unlike the time-out's, and the sample still counts as no response.
  query_.outcomes.push_back(Error::New("server response didn't match request"));
  CheckResult r = Run("198.51.100.32");
  EXPECT_EQ(r.error.message(), "server response didn't match request");
  EXPECT_EQ(r.status->error(), "server response didn't match request");
  EXPECT_TRUE(r.status->no_response());
}

// A query that our own machine could not make says nothing about the
// server: it is no "no response", and it never displaces what was seen of
// the server (a time-out, a refused answer); those displace it.
TEST_F(CheckRunTest, LocalFailureNeverStandsForTheServer) {
  // The text is what gets reported; the cause is what Is(ErrLocalResource()) finds, and that
  // decides that no_response stays false.
  const Error local = Error::WithCause("local: dial udp 198.51.100.10:123: too many open files", ErrLocalResource());
  const Error mismatch = Error::New("server response didn't match request");
  const struct {
    const char* name;
    std::vector<Error> outcomes;
    std::string error;
    bool no_response;
  } cases[] = {
      {"time-out, then local", {Timeout(), local}, "network: i/o timeout", true},
      {"local, then time-out", {local, Timeout()}, "network: i/o timeout", true},
      {"local, then refused answer", {local, mismatch}, mismatch.message(), true},
      {"local only", {local, local}, local.message(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Error& e : c.outcomes) query_.outcomes.push_back(e);
    // One sample per scripted outcome, so each case uses up its script and leaves nothing for the
    // next.
    CheckResult r = Run("198.51.100.10", Samples(static_cast<int>(c.outcomes.size())));
    EXPECT_EQ(r.error.message(), c.error);
    // In these cases the winning error is local exactly when the status does not claim "no
    // response", so one flag serves for both checks.
    EXPECT_EQ(r.error.Is(ErrLocalResource()), !c.no_response);
    ASSERT_NE(r.status, nullptr);
    EXPECT_EQ(r.status->no_response(), c.no_response);
    EXPECT_EQ(r.status->error(), c.error);
  }
}

// An answer whose exchange spans a step of our wall clock measured the
// step, not the server: the sample fails as our own machine's failure, any
// other answer beats it, and a time-out does not (the server did answer).
// A lost answer stays lost.
TEST_F(CheckRunTest, AStepDuringTheExchangeDropsTheSampleAsOurs) {
  const std::string stepped_by_2s = "local: host clock stepped by 2s during the query";
  // A step has to exceed kClockStepTolerance to count; one of exactly that size is accepted. In
  // "another answers" the 1 ms sample is dropped, so the 9 ms one wins in spite of its longer
  // round trip.
  const struct {
    const char* name;
    std::vector<Result<Response>> outcomes;
    // Keyed by the index of the query within the case, from 0. With no steps at all, the clock is
    // moved before the run starts instead.
    std::map<size_t, Clock::Duration> steps;  // by query, while it is out
    std::string error;                        // of the result; empty: an answer won
    bool no_response;
  } cases[] = {
      {"the one sample", {Answer(2, milliseconds(5))}, {{0, seconds(2)}}, stepped_by_2s, false},
      {"set back", {Answer(2, milliseconds(5))}, {{0, milliseconds(-1500)}}, "local: host clock stepped by -1.5s during the query", false},
      {"another answers", {Answer(2, milliseconds(1)), Answer(2, milliseconds(9))}, {{0, seconds(2)}}, "", false},
      {"within the tolerance", {Answer(2, milliseconds(5))}, {{0, kClockStepTolerance}}, "", false},
      {"a lost answer", {Timeout()}, {{0, seconds(2)}}, "network: i/o timeout", true},
      // The server answered, so a time-out of another sample does not
      // stand for the check: nothing is known against the server.
      {"a time-out, then a stepped answer", {Timeout(), Answer(2, milliseconds(5))}, {{1, seconds(2)}}, stepped_by_2s, false},
      {"a stepped answer, then a time-out", {Answer(2, milliseconds(5)), Timeout()}, {{0, seconds(2)}}, stepped_by_2s, false},
      {"before the query", {Answer(2, milliseconds(5)), Answer(2, milliseconds(5))}, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier cases recorded or left over. It assigns into the same object, and Func()
    // is called after it.
    query_ = ScriptedQuery{};
    query_.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    QueryFunc scripted = query_.Func();
    size_t n = 0;
    QueryFunc stepping = [&](const std::string& address, const QueryOptions& opts) {
      // The index advances on every query, stepped or not. The wall clock moves before the
      // scripted answer is returned, that is, between BeforeQuery() and OnAnswer().
      if (auto it = c.steps.find(n++); it != c.steps.end()) {
        clock_.wall += std::chrono::duration_cast<Clock::WallTime::duration>(it->second);
      }
      return scripted(address, opts);
    };
    if (c.steps.empty()) clock_.wall += seconds(7);  // a step while no query is out
    CheckResult r = Drive(capture_.context(), Addr("198.51.100.10"), Samples(static_cast<int>(c.outcomes.size())),
                          {}, clock_, stepping);
    EXPECT_EQ(r.error.message(), c.error);
    ASSERT_NE(r.status, nullptr);
    EXPECT_EQ(r.status->no_response(), c.no_response);
    // True when the expected text starts with "local: ", which marks the cases where the dropped
    // sample stands for the whole check.
    if (c.error.rfind("local: ", 0) == 0) {
      EXPECT_TRUE(r.error.Is(ErrHostClockStepped()));
      // The step error matches both sentinels, so a caller that handles local failures covers
      // steps without a case of its own.
      EXPECT_TRUE(r.error.Is(ErrLocalResource())) << "a failure of this machine";
      EXPECT_FALSE(r.error.Find(ErrorKind::kNetwork));
      EXPECT_FALSE(r.response.has_value());
      EXPECT_FALSE(r.status->has_offset());
      EXPECT_EQ(r.status->error(), c.error);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.response.has_value());
      EXPECT_TRUE(r.status->has_offset());
    }
  }
}

// Every exchange out while the clock is stepped sees the step; the runs
// sharing their reports log it once, and the next step once more.
TEST_F(CheckRunTest, AStepSeenByManyRunsIsLoggedOnce) {
  // Shared by both exchanges and all their runs. Drive() makes its own for each call, which is why
  // the runs are driven by hand here.
  ClockStepReports step_reports;
  const checkconfig::Config cfg = Samples(1);
  // All three runs pass BeforeQuery() before the clock moves and are answered after it, so a
  // single step falls into three exchanges at once.
  auto exchange = [&](Clock::Duration step) {
    std::vector<std::unique_ptr<CheckRun>> runs;
    for (const char* ip : {"198.51.100.10", "198.51.100.11", "2001:db8:1::10"}) {
      runs.push_back(std::make_unique<CheckRun>(capture_.context(), Addr(ip), cfg,
                                                std::vector<trace::Attribute>{}, clock_, step_reports));
      runs.back()->BeforeQuery();
    }
    clock_.wall += std::chrono::duration_cast<Clock::WallTime::duration>(step);
    for (auto& run : runs) {
      run->OnAnswer(Answer(2, milliseconds(5)));
      EXPECT_TRUE(run->TakeResult().error.Is(ErrHostClockStepped()));
    }
  };
  exchange(seconds(30));
  // Same size, opposite direction: the clock returns to where it began, and this must still be
  // logged as a step of its own.
  exchange(seconds(-30));
  const std::string warning = "level=WARN msg=\"host clock stepped during an NTP query; samples spanning it are dropped\"";
  // The line names the host whose answer came in first; the other two runs add none.
  EXPECT_THAT(capture_.All(), HasSubstr(warning + " step=30s host=198.51.100.10"));
  EXPECT_THAT(capture_.All(), HasSubstr(warning + " step=-30s host=198.51.100.10"));
  // Six samples are dropped in all, but each of the two steps is logged once.
  EXPECT_EQ(capture_.Count({warning}), 2);
}

TEST_F(CheckRunTest, LaterAnswerBeatsEarlierTimeout) {
  query_.outcomes.push_back(Timeout());
  query_.outcomes.push_back(Answer(2, milliseconds(9)));
  CheckResult r = Run("198.51.100.10", Samples(2));
  EXPECT_TRUE(r.error.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->RTT, milliseconds(9));
}

TEST_F(CheckRunTest, SmallestRoundTripWinsAndTiesKeepTheEarlier) {
  // The offsets 1, 2 and 3 ms serve to tell the samples apart. The second beats the first with 15
  // ms against 20, and the third, also at 15 ms, does not replace it.
  query_.outcomes.push_back(Answer(2, milliseconds(20), milliseconds(1)));
  query_.outcomes.push_back(Answer(2, milliseconds(15), milliseconds(2)));
  query_.outcomes.push_back(Answer(2, milliseconds(15), milliseconds(3)));
  CheckResult r = Run("198.51.100.10", Samples(3));
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->ClockOffset, milliseconds(2));
}

TEST_F(CheckRunTest, RejectedStratumEndsTheCheckAtOnce) {
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  // The same round trip as the good answer before it: a rejected stratum is not weighed against
  // other samples but decides the check.
  query_.outcomes.push_back(Answer(16, milliseconds(5), milliseconds(1), 0x494e4954));
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  CheckResult r = Run("198.51.100.23", Samples(3));
  EXPECT_EQ(r.error.message(), "bad stratum 16 (referenceID: 0x494e4954, INIT)");
  // The third answer stays in the script, since the check ended on the second.
  EXPECT_EQ(query_.addresses.size(), 2u);
  ASSERT_NE(r.status, nullptr);
  EXPECT_EQ(r.status->stratum(), 16);
  EXPECT_TRUE(r.status->has_offset());
  EXPECT_EQ(r.status->error(), "");  // reported through the returned error only
  EXPECT_FALSE(r.status->no_response());
  ASSERT_TRUE(r.response.has_value());
}

TEST_F(CheckRunTest, StratumAndKissTable) {
  struct Case {
    int stratum;
    uint32_t refid;
    std::string kiss;
    // Empty means the answer is accepted. Strata 1 and 6 pass and 7 does not; among the refused, 0
    // without a kiss code and 16 also name the reference ID.
    std::string error;
    // False for RATE alone: DENY and the bad strata keep their offset in the status.
    bool has_offset;
  };
  // The reference ID is printed in hex without leading zeros, followed by its four bytes as text
  // if they are valid UTF-8: 0xc3a94142 is a two-byte character and "AB", while 0xc3a9e282 ends
  // inside a three-byte one and is left out. The s suffix keeps strings with zero bytes whole, and
  // the split literal stops the hex escape from swallowing "AB".
  const std::vector<Case> cases = {
      {0, 0x52415445, "RATE", "RATE", false},
      {0, 0x44454e59, "DENY", "DENY", true},
      {0, 0x01020304, "", "bad stratum 0 (referenceID: 0x1020304, \x01\x02\x03\x04)"s, true},
      {0, 0xc0a80101, "", "bad stratum 0 (referenceID: 0xc0a80101)", true},  // not UTF-8
      {16, 0x494e4954, "", "bad stratum 16 (referenceID: 0x494e4954, INIT)", true},
      {16, 0, "", "bad stratum 16 (referenceID: 0x0, \0\0\0\0)"s, true},
      {16, 0xc3a9e282, "", "bad stratum 16 (referenceID: 0xc3a9e282)", true},  // truncated 3-byte form
      {16, 0xc3a94142, "",
       "bad stratum 16 (referenceID: 0xc3a94142, \xc3\xa9"
       "AB)",
       true},
      {7, 0xc6336402, "", "bad stratum 7", true},
      {15, 0xc6336402, "", "bad stratum 15", true},
      {17, 0xc6336402, "", "bad stratum 17", true},
      {255, 0xc6336402, "", "bad stratum 255", true},
      {1, 0x47505300, "", "", true},
      {6, 0xc6336402, "", "", true},
  };
  for (const Case& c : cases) {
    query_.outcomes.push_back(Answer(c.stratum, milliseconds(4), milliseconds(1), c.refid, c.kiss));
    CheckResult r = Run("198.51.100.20");
    EXPECT_EQ(r.error.message(), c.error) << "stratum " << c.stratum << " refid " << c.refid;
    ASSERT_NE(r.status, nullptr);
    EXPECT_EQ(r.status->has_offset(), c.has_offset) << c.error;
    // Round trip and time are filled for refused answers too, because the server did reply.
    EXPECT_TRUE(r.status->has_rtt());
    EXPECT_TRUE(r.status->has_ts());
    EXPECT_EQ(r.status->stratum(), c.stratum);
    EXPECT_TRUE(r.response.has_value());
  }
}

TEST_F(CheckRunTest, ExtraPacketFromAFailedQueryIsWarnedAboutWithTheNextAnswer) {
  query_.outcomes.push_back(Error::New("invalid mode in response"));
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  // The first query delivers this packet and then fails; the second delivers its own and succeeds.
  // The run therefore holds two packets when it handles the one answer, and warns.
  query_.extra_packets_on_next = 1;  // the refused answer of the first query
  CheckResult r = Run("198.51.100.31", Samples(2));
  EXPECT_TRUE(r.error.ok());
  EXPECT_THAT(capture_.All(), HasSubstr("level=WARN msg=\"got more than one packet for a response\""));
}

TEST_F(CheckRunTest, NegativeSampleCountSendsNothing) {
  CheckResult r = Run("198.51.100.10", Samples(-2));
  EXPECT_TRUE(r.error);
  // Treated like a refused address, without a status, and not like a check whose samples failed.
  EXPECT_EQ(r.status, nullptr);
  EXPECT_TRUE(query_.addresses.empty());
}

// Once the context has ended no query is sent; the samples still to come
// fail with its error, however many the service asked for, and the check
// ends at once.
TEST_F(CheckRunTest, EndedContextSendsNoFurtherQueries) {
  // The largest count a 32-bit field can hold, so the test would hang if the remaining samples
  // were worked through one by one.
  const checkconfig::Config cfg = Samples(std::numeric_limits<int32_t>::max());
  auto [ctx, cancel] = WithCancel(capture_.context());
  QueryFunc scripted = query_.Func();
  // cancel is copied by an init-capture because a structured binding cannot be captured by name
  // before C++20. The answer is fetched before cancelling, so the first query completes and the
  // second is never sent.
  QueryFunc cancelling = [&, cancel = cancel](const std::string& address, const QueryOptions& opts) {
    Result<Response> out = scripted(address, opts);
    cancel();
    return out;
  };
  query_.outcomes.push_back(Answer(2, milliseconds(5)));
  CheckResult answered = Drive(ctx, Addr("198.51.100.10"), cfg, {}, clock_, cancelling);
  EXPECT_TRUE(answered.error.ok()) << answered.error.message();  // the one answer wins
  ASSERT_NE(answered.status, nullptr);
  EXPECT_FALSE(answered.status->no_response());

  // The context is already cancelled here, so Drive() fails all samples before the first query and
  // the script is not touched.
  CheckResult none = Drive(ctx, Addr("198.51.100.10"), cfg, {}, clock_, cancelling);
  EXPECT_TRUE(none.error.Is(ErrCanceled())) << none.error.message();
  ASSERT_NE(none.status, nullptr);
  EXPECT_TRUE(none.status->no_response());
  // Still the single query of the first check.
  EXPECT_EQ(query_.addresses.size(), 1u);
}

// A provider that keeps every span it starts.
class RecordingSpan : public trace::Span {
 public:
  // Answering true keeps code that skips work for spans nobody records from leaving out
  // attributes.
  bool IsRecording() const override { return true; }
  trace::SpanContext GetContext() const override { return {}; }
  void SetName(std::string n) override { name = std::move(n); }
  // Appends without replacing, so a key set twice is kept twice and Find() returns the first.
  void SetAttributes(const std::vector<trace::Attribute>& a) override { attributes.insert(attributes.end(), a.begin(), a.end()); }
  void AddEvent(std::string, const std::vector<trace::Attribute>&) override {}
  void SetError(std::string) override {}
  void RecordError(const Error& err) override { errors.push_back(err.message()); }
  // A count and not a flag, so that a span ended twice would be noticed.
  void End() override { ++ended; }

  std::string name;
  std::vector<trace::Attribute> attributes;
  std::vector<std::string> errors;
  int ended = 0;

  // Returns nullptr for a missing key. The pointer leads into the vector, so a later
  // SetAttributes() may invalidate it.
  const trace::AttributeValue* Find(const std::string& key) const {
    for (const auto& a : attributes) {
      if (a.key == key) return &a.value;
    }
    return nullptr;
  }
};

// Hands out a span and keeps a share of it, so a test can inspect the span after the run that
// started it is gone.
class RecordingProvider : public trace::TracerProvider {
 public:
  std::shared_ptr<trace::Span> StartSpan(std::string_view, std::string name, const trace::SpanContext&,
                                         const trace::StartOptions& options) override {
    auto span = std::make_shared<RecordingSpan>();
    span->name = std::move(name);
    // Attributes given at the start come first in the list, ahead of those set later; the test of
    // the caller's "name" relies on this order.
    span->attributes = options.attributes;
    spans.push_back(span);
    return span;
  }
  std::vector<std::shared_ptr<RecordingSpan>> spans;
};

TEST_F(CheckRunTest, SpanCarriesAttributesAndOnlyTheRefusalAsError) {
  auto provider = std::make_shared<RecordingProvider>();
  trace::SetTracerProvider(provider);
  // One answer is enough although the check asks for three samples, as stratum 7 ends it at once.
  query_.outcomes.push_back(Answer(7, milliseconds(5)));
  (void)Drive(Context::Background(), Addr("2001:db8:1::25"), Samples(0), {{"name", "ref1"}}, clock_, query_.Func());
  (void)Drive(Context::Background(), Addr("10.0.0.1"), Samples(1), {}, clock_, query_.Func());
  // Taken out before the checks below, since a failing ASSERT returns from the test and would
  // leave the provider installed for the tests after it.
  trace::SetTracerProvider(nullptr);

  ASSERT_EQ(provider->spans.size(), 2u);
  const RecordingSpan& check = *provider->spans[0];
  EXPECT_EQ(check.name, "monitor.CheckHost");
  ASSERT_GE(check.attributes.size(), 3u);
  EXPECT_EQ(check.attributes[0].key, "name");  // the caller's first
  EXPECT_EQ(std::get<std::string>(*check.Find("ip")), "2001:db8:1::25");
  EXPECT_EQ(std::get<std::string>(*check.Find("ip_version")), "ipv6");
  // The span shows the count in effect, 3, and not the configured 0.
  EXPECT_EQ(std::get<int64_t>(*check.Find("samples")), 3);
  EXPECT_TRUE(check.errors.empty());  // a bad stratum is not a span error
  EXPECT_EQ(check.ended, 1);

  const RecordingSpan& refused = *provider->spans[1];
  // The version is recorded even for an address that is refused, and its span is ended like the
  // other.
  EXPECT_EQ(std::get<std::string>(*refused.Find("ip_version")), "ipv4");
  EXPECT_EQ(refused.errors, std::vector<std::string>{"private address"});
  EXPECT_EQ(refused.ended, 1);
}

}  // namespace
}  // namespace quorvel::ntp
