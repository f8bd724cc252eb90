// How `check` reports a server: outcome, summary line and JSON object, for
// every kind of result a check gives.
#include "ntp/check_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "messages/ip.h"
#include "ntp/query_socket.h"

namespace quorvel::ntp {
namespace {

using std::chrono::microseconds;

// The array size admits exactly four characters and the closing NUL, so a three-letter name has to
// be written "GPS\0". The first character lands in the top byte: "RATE" gives 0x52415445. Going
// through unsigned char keeps a byte of 0x80 or more from being sign-extended over the others.
constexpr uint32_t Ascii(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8 | static_cast<unsigned char>(s[3]);
}

// The kiss code is a separate argument and is not derived from refid, so a RATE or DENY answer has
// to pass both.
Response Answer(uint8_t stratum, uint32_t refid, microseconds offset, microseconds rtt, uint8_t leap = 0,
                std::string kiss = "") {
  Response r;
  r.Stratum = stratum;
  r.ReferenceID = refid;
  r.ClockOffset = offset;
  r.RTT = rtt;
  r.Leap = leap;
  r.KissCode = std::move(kiss);
  return r;
}

// Builds the report of a server that did answer, whether or not the answer was accepted. The
// status comes from the same conversion function the program provides, so the report is tested on
// a status of the real shape.
ServerReport Answered(const char* ip, const Response& response, Error error = Error(), bool drop_offset = false) {
  ServerReport report{ip, *IPAddress::Parse(ip), Error(), {}};
  report.result.status = ntpResponseToApiStatus(*report.ip, response, {});
  // Only the status loses its offset; the response keeps its ClockOffset. The RATE row passes 7
  // microseconds and expects no offset in the line, which fails if the report reads the figure
  // from the response.
  if (drop_offset) report.result.status->clear_offset();
  report.result.response = response;
  report.result.error = std::move(error);
  return report;
}

// What a check leaves when no sample answered: a failed status, no record.
ServerReport Failed(const char* ip, Error error, bool no_response) {
  ServerReport report{ip, *IPAddress::Parse(ip), Error(), {}};
  report.result.status = std::make_unique<monitor::v2::ServerStatus>();
  messages::SetIP(report.result.status.get(), *report.ip);
  report.result.status->set_no_response(no_response);
  // The message has to be copied into the status before the next statements move the error away.
  report.result.status->set_error(error.message());
  report.result.error = std::move(error);
  return report;
}

// A refused address is never queried, so the result holds an error but neither a status nor a
// response. Reporting code has to cope with both being absent.
ServerReport Refused(const char* ip, const char* why) {
  ServerReport report{ip, *IPAddress::Parse(ip), Error(), {}};
  report.result.error = Error::New(why);
  return report;
}

TEST(CheckReportTest, EveryKindOfResultReadsAsItIs) {
  // An argument that did not parse has no address, and its error sits in the report itself, not in
  // the result, which stays empty. That is what separates kInvalid from kRefused.
  ServerReport unparsable{"bogus", std::nullopt, Error::New("ParseAddr(\"bogus\"): unable to parse IP"), {}};
  // Figures are printed in seconds with six decimals and the offset has its sign: 1500
  // microseconds reads +0.001500s and -20 reads -0.000020s. An error decides more than the
  // no_response flag does: the cancelled check has the flag set, yet counts as kNotMeasured and
  // not as kNoResponse.
  const struct {
    ServerReport report;
    CheckOutcome outcome;
    std::string line;
  } cases[] = {
      {Answered("198.51.100.10", Answer(2, 0x7f7f0101, microseconds(1500), microseconds(250))),
       CheckOutcome::kMeasured, "198.51.100.10 offset +0.001500s rtt 0.000250s stratum 2 refid 127.127.1.1 leap 0"},
      {Answered("2001:db8:1::10", Answer(1, Ascii("GPS\0"), microseconds(-20), microseconds(90), 1)),
       CheckOutcome::kMeasured, "2001:db8:1::10 offset -0.000020s rtt 0.000090s stratum 1 refid GPS leap 1"},
      {Answered("198.51.100.20", Answer(0, Ascii("RATE"), microseconds(7), microseconds(160), 3, "RATE"),
                Error::New("RATE"), true),
       CheckOutcome::kRejected,
       "198.51.100.20 rtt 0.000160s stratum 0 refid RATE leap 3 error: kiss code RATE: the server asks this "
       "client to query less often"},
      {Answered("198.51.100.21", Answer(0, Ascii("DENY"), microseconds(7), microseconds(160), 3, "DENY"),
                Error::New("DENY")),
       CheckOutcome::kRejected,
       "198.51.100.21 offset +0.000007s rtt 0.000160s stratum 0 refid DENY leap 3 error: kiss code DENY: the "
       "server refuses this client's queries"},
      {Answered("198.51.100.25", Answer(7, 0xc6336402, microseconds(0), microseconds(100)),
                Error::New("bad stratum 7")),
       CheckOutcome::kRejected,
       "198.51.100.25 offset +0.000000s rtt 0.000100s stratum 7 refid 198.51.100.2 leap 0 error: bad stratum 7: "
       "the agent accepts strata 1 to 6 only"},
      // Bytes the server chose reach the terminal escaped.
      {Answered("198.51.100.22", Answer(0, 0x1b5b3221, microseconds(0), microseconds(100), 3),
                Error::New("bad stratum 0 (referenceID: 0x1b5b3221, \x1b[2!)")),
       CheckOutcome::kRejected,
       "198.51.100.22 offset +0.000000s rtt 0.000100s stratum 0 refid 27.91.50.33 leap 3 error: bad stratum 0 "
       "(referenceID: 0x1b5b3221, \\x1b[2!): the server is not synchronised"},
      {Failed("198.51.100.28", Error::Network("network", Error::New("i/o timeout")), true), CheckOutcome::kNoResponse,
       "198.51.100.28 error: no answer (network: i/o timeout)"},
      {Failed("198.51.100.31", Error::New("invalid mode in response"), true), CheckOutcome::kNoResponse,
       "198.51.100.31 error: no usable answer (invalid mode in response)"},
      {Failed("198.51.100.40", Error::WithCause("local: socket: too many open files", ErrLocalResource()), false),
       CheckOutcome::kFailed, "198.51.100.40 error: the check failed on this machine (local: socket: too many open files)"},
      // Interrupted: what the check left says nothing about the server.
      {Failed("198.51.100.11", ErrCanceled(), true), CheckOutcome::kNotMeasured,
       "198.51.100.11 not measured: the check was interrupted (context canceled) before the server answered"},
      {Refused("10.0.0.1", "private address"), CheckOutcome::kRefused,
       "10.0.0.1 error: private address: the agent measures public servers only"},
      {Refused("fe80::1%lo", "link-local address"), CheckOutcome::kRefused,
       "fe80::1%lo error: link-local address: the agent measures public servers only"},
      {Refused("2001:db8::1%eth0", "zoned address"), CheckOutcome::kRefused,
       "2001:db8::1%eth0 error: zoned address: the agent measures public servers only"},
      {Refused("::", "invalid IP"), CheckOutcome::kRefused, ":: error: invalid IP: the address names no server"},
      {std::move(unparsable), CheckOutcome::kInvalid,
       "bogus error: not an IP address (ParseAddr(\"bogus\"): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.report), c.outcome) << c.line;
    EXPECT_EQ(SummaryLine(c.report), c.line);
    // The JSON object: always the same members, in the same order.
    const std::string text = JsonLine(c.report);
    // Checked first because parse throws on malformed text, whereas this assertion prints the
    // offending line.
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    // Each object must fit on one line, so that a reader can split the output at newlines.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // ordered_json keeps members in the order of the text. The plain json type sorts its keys and
    // would hide a change of order.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    // This list also guards the null checks below: indexing a missing member of a non-const object
    // adds it as null, so a dropped "reason" could otherwise pass for a null one.
    EXPECT_EQ(keys, (std::vector<std::string>{"server", "ip", "result", "offset_ns", "rtt_ns", "stratum", "leap",
                                              "reference_id", "kiss_code", "error", "reason"}))
        << text;
    EXPECT_EQ(j["server"], c.report.given);
    EXPECT_EQ(j["result"], OutcomeName(c.outcome));
    EXPECT_EQ(j["reason"].is_null(), c.outcome == CheckOutcome::kMeasured) << text;
    // The round trip follows the response, not the outcome: a rejected answer still has one, while
    // refused, failed and unanswered checks have null.
    EXPECT_EQ(j["rtt_ns"].is_null(), !c.report.result.response.has_value()) << text;
  }
}

TEST(CheckReportTest, JsonCarriesTheFiguresAsNumbers) {
  auto measured = nlohmann::json::parse(
      JsonLine(Answered("198.51.100.10", Answer(2, 0x7f7f0101, microseconds(-1500), microseconds(250)))));
  // Comparing parsed values ignores spacing and member order but not type, so a figure written as
  // a string would fail. The microseconds given come out as nanoseconds: -1500 becomes -1500000
  // and 250 becomes 250000.
  EXPECT_EQ(measured, nlohmann::json::parse(R"({"server":"198.51.100.10","ip":"198.51.100.10","result":"measured",
      "offset_ns":-1500000,"rtt_ns":250000,"stratum":2,"leap":0,"reference_id":"127.127.1.1","kiss_code":null,
      "error":null,"reason":null})"));
  auto rate = nlohmann::json::parse(JsonLine(Answered(
      "198.51.100.20", Answer(0, Ascii("RATE"), microseconds(7), microseconds(160), 3, "RATE"), Error::New("RATE"), true)));
  EXPECT_TRUE(rate["offset_ns"].is_null());  // a RATE answer's offset is not reported
  EXPECT_EQ(rate["kiss_code"], "RATE");
  EXPECT_EQ(rate["error"], "RATE");
  auto refused = nlohmann::json::parse(JsonLine(Refused("10.0.0.1", "private address")));
  EXPECT_EQ(refused["ip"], "10.0.0.1");
  // The error member holds the bare message, and the explanation for the reader is added in reason
  // only.
  EXPECT_EQ(refused["error"], "private address");
  EXPECT_EQ(refused["reason"], "private address: the agent measures public servers only");
  // The byte 0xff can't occur in UTF-8, and 0x01 is a control character that a JSON string must
  // escape. Both stand in the argument and again in the error message, so each of those members is
  // put to the test.
  ServerReport bogus{"\xff\x01", std::nullopt, Error::New("ParseAddr(\"\xff\x01\"): unable to parse IP"), {}};
  auto invalid = nlohmann::json::parse(JsonLine(bogus));  // not UTF-8: replaced, still JSON
  EXPECT_TRUE(invalid["ip"].is_null());
  EXPECT_EQ(invalid["result"], "invalid");
}

TEST(CheckReportTest, ReferenceIdAsText) {
  const struct {
    uint32_t id;
    uint8_t stratum;
    const char* text;
  } cases[] = {
      {0x7f7f0101, 2, "127.127.1.1"}, {0xc6336402, 3, "198.51.100.2"}, {Ascii("GPS\0"), 1, "GPS"}, {Ascii("PPS\0"), 1, "PPS"}, {Ascii("RATE"), 0, "RATE"}, {Ascii("INIT"), 16, "INIT"}, {0, 16, "0.0.0.0"}, {0, 0, "0.0.0.0"}, {0x01020304, 0, "1.2.3.4"}, {Ascii("RATE"), 2, "82.65.84.69"},  // above stratum 1 it is an address
      {Ascii("G\0PS"), 1, "71.0.80.83"},                                                                                                                                                                                                                                                       // a NUL inside is no text
  };
  for (const auto& c : cases) EXPECT_EQ(ReferenceIDText(c.id, c.stratum), c.text) << c.text;
}

}  // namespace
}  // namespace quorvel::ntp
