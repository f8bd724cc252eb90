/*
 * Turns the finished check of one server into a line for people or a JSON object for programs.
 * Outcome first reduces the report to a single case from which fields are set and which kind of
 * error it holds. Reason, SummaryLine and JsonLine all start from that case, so the wording and
 * the figures shown agree with it. Some wording depends on literal error texts made in
 * check_run.cpp, so the two must change together.
 */
#include "ntp/check_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "messages/ip.h"
#include "ntp/query_socket.h"

namespace quorvel::ntp {
namespace {

// Refusals of an address class (check_run.cpp): the agent measures only
// servers on the public internet.
bool IsAddressClassRefusal(const std::string& text) {
  // Each entry must equal a text of RefuseAddress exactly; one that differs only loses the
  // explanation Reason adds. "invalid IP" is left out because Reason words it separately.
  static const char* const kClasses[] = {
      "loopback address",
      "private address",
      "multicast address",
      "link-local address",
      "this-network address",
      "shared address",
      "broadcast address",
      "zoned address",
  };
  for (const char* c : kClasses) {
    if (text == c) return true;
  }
  return false;
}

bool IsKissCode(const CheckResult& r) {
  // TakeResponse uses the bare code as the error text, which tells this case from a "bad stratum"
  // error.
  return r.response && !r.response->KissCode.empty() && r.error.message() == r.response->KissCode;
}

std::string KissCodeInWords(const std::string& code) {
  if (code == "RATE") return "kiss code RATE: the server asks this client to query less often";
  if (code == "DENY" || code == "RSTR") return "kiss code " + code + ": the server refuses this client's queries";
  return "kiss code " + code + ": the server will not serve time to this client now";
}

std::string Seconds(std::chrono::nanoseconds d, bool sign) {
  char buf[48];
  // Prints six decimals, so 21000 ns with a sign gives "+0.000021s" and 400 ns rounds to
  // "+0.000000s".
  std::snprintf(buf, sizeof(buf), sign ? "%+.6fs" : "%.6fs", static_cast<double>(d.count()) / 1e9);
  return buf;
}

// Control characters as \xNN: error texts can carry bytes a server sent
// (a reference ID), which must not reach a terminal as escape sequences.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Reading the bytes as unsigned keeps those from 0x80 up, as in UTF-8 text, from comparing below
  // 0x20 where char is signed; they pass unchanged.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// The order of the tests matters. A context error passed to FailRest becomes a sample with
// no_response set, so unless interruption is tested early it would be reported as a silent server.
CheckOutcome Outcome(const ServerReport& report) {
  if (!report.ip) return CheckOutcome::kInvalid;
  const CheckResult& r = report.result;
  if (!r.error) return CheckOutcome::kMeasured;
  // Cancelled before the server answered: any sample it left says nothing
  // about the server (an answered one would have been chosen instead).
  if (r.error.Is(ErrCanceled()) || r.error.Is(ErrDeadlineExceeded())) return CheckOutcome::kNotMeasured;
  // A run that ends before any query, for a refused address or a negative sample count, has an
  // error but no status.
  if (!r.status) return CheckOutcome::kRefused;
  // Failed samples carry no response, so an error together with one means TakeResponse turned the
  // answer down.
  if (r.response) return CheckOutcome::kRejected;
  if (r.error.Is(ErrLocalResource()) || !r.status->no_response()) return CheckOutcome::kFailed;
  return CheckOutcome::kNoResponse;
}

const char* OutcomeName(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::kMeasured: return "measured";
    case CheckOutcome::kRejected: return "rejected";
    case CheckOutcome::kNoResponse: return "no_response";
    case CheckOutcome::kFailed: return "failed";
    case CheckOutcome::kRefused: return "refused";
    case CheckOutcome::kInvalid: return "invalid";
    case CheckOutcome::kNotMeasured: return "not_measured";
  }
  // Reached only for a value outside the enumerators; without a default label, compilers can warn
  // when a new one is not handled.
  return "failed";
}

std::string ReferenceIDText(uint32_t id, uint8_t stratum) {
  // The most significant byte comes first: 0x494e4954 gives the bytes of "INIT".
  const unsigned char b[4] = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                              static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  if (stratum <= 1 || stratum == 16) {
    size_t n = 4;
    while (n > 0 && b[n - 1] == 0) --n;
    bool printable = n > 0;
    for (size_t i = 0; i < n; ++i) printable = printable && b[i] >= 0x20 && b[i] <= 0x7e;
    if (printable) return std::string(reinterpret_cast<const char*>(b), n);
  }
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string Reason(const ServerReport& report) {
  const CheckResult& r = report.result;
  const std::string& text = r.error.message();
  switch (Outcome(report)) {
    case CheckOutcome::kMeasured:
      return "";
    case CheckOutcome::kInvalid:
      return "not an IP address (" + report.parse_error.message() + ")";
    case CheckOutcome::kNotMeasured:
      return "not measured: the check was interrupted (" + text + ") before the server answered";
    case CheckOutcome::kRefused:
      if (IsAddressClassRefusal(text)) return text + ": the agent measures public servers only";
      if (text == "invalid IP") return "invalid IP: the address names no server";
      // Other refusals, such as a negative sample count, already explain themselves.
      return text;
    // Outcome gives kRejected only when a response is present, so it is dereferenced here without
    // a test.
    case CheckOutcome::kRejected:
      if (IsKissCode(r)) return KissCodeInWords(r.response->KissCode);
      if (r.response->Stratum == 0 || r.response->Stratum == 16) return text + ": the server is not synchronised";
      // Left here are strata above 6 other than 16, for example "bad stratum 7".
      return text + ": the agent accepts strata 1 to 6 only";
    case CheckOutcome::kNoResponse:
      // FailedSample puts this prefix on network failures such as a time-out; other texts mean
      // that something may have arrived but could not be used.
      if (text.starts_with("network: ")) return "no answer (" + text + ")";
      return "no usable answer (" + text + ")";
    case CheckOutcome::kFailed:
      return "the check failed on this machine (" + text + ")";
  }
  return text;
}

std::string SummaryLine(const ServerReport& report) {
  const CheckOutcome outcome = Outcome(report);
  // Returns before any figures are added, since an interrupted check has none to report.
  if (outcome == CheckOutcome::kNotMeasured) return Printable(report.given + " " + Reason(report));
  std::string line = report.given;
  const CheckResult& r = report.result;
  if (r.response) {
    // The offset is read from the status, not the response, because TakeResponse clears it there
    // for a RATE kiss code; such a line goes straight to the round trip.
    if (r.status && r.status->has_offset()) {
      line += " offset " + Seconds(messages::FromProtoDuration(r.status->offset()), true);
    }
    line += " rtt " + Seconds(r.response->RTT, false);
    line += " stratum " + std::to_string(r.response->Stratum);
    line += " refid " + ReferenceIDText(r.response->ReferenceID, r.response->Stratum);
    line += " leap " + std::to_string(r.response->Leap);
  }
  if (outcome != CheckOutcome::kMeasured) line += " error: " + Reason(report);
  // Escaping the whole line covers the argument as typed as well as server bytes, and keeps the
  // result free of line breaks.
  return Printable(line);
}

std::string JsonLine(const ServerReport& report) {
  using json = nlohmann::ordered_json;
  const CheckOutcome outcome = Outcome(report);
  const CheckResult& r = report.result;
  // The ordered JSON type keeps members in insertion order, so the assignments below fix the
  // documented order.
  json j = json::object();
  j["server"] = report.given;
  // Both branches are wrapped in json because the conditional operator needs a common type for a
  // value and null.
  j["ip"] = report.ip ? json(report.ip->String()) : json(nullptr);
  j["result"] = OutcomeName(outcome);
  // One flag governs all the figures, so they are null together when there was no answer; a
  // rejected answer still shows its own.
  const bool answered = r.response.has_value() && outcome != CheckOutcome::kNotMeasured;
  j["offset_ns"] = answered && r.status && r.status->has_offset()
                       ? json(messages::FromProtoDuration(r.status->offset()).count())
                       : json(nullptr);
  j["rtt_ns"] = answered ? json(r.response->RTT.count()) : json(nullptr);
  j["stratum"] = answered ? json(r.response->Stratum) : json(nullptr);
  j["leap"] = answered ? json(r.response->Leap) : json(nullptr);
  j["reference_id"] = answered ? json(ReferenceIDText(r.response->ReferenceID, r.response->Stratum)) : json(nullptr);
  j["kiss_code"] = answered && !r.response->KissCode.empty() ? json(r.response->KissCode) : json(nullptr);
  // This is the raw error text, while `reason` below carries the worded form. An argument that did
  // not parse was never checked, so its text comes from parse_error.
  const std::string error = report.ip ? r.error.message() : report.parse_error.message();
  j["error"] = error.empty() ? json(nullptr) : json(error);
  const std::string reason = Reason(report);
  j["reason"] = reason.empty() ? json(nullptr) : json(reason);
  // Texts from the network (a kiss code) or the command line need not be
  // UTF-8: replaced rather than refused.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quorvel::ntp
