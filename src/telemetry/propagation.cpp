/*
 * Parses incoming trace and baggage header values and puts the results into a context. Extract()
 * runs both parsers independently, so a malformed traceparent does not cost the baggage, nor the
 * reverse.
 */
#include "telemetry/propagation.h"
#include "telemetry/text.h"

namespace quorvel::telemetry {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

// Succeeds on exactly 2 * N lower-case hex digits that are not all zero; "4b" becomes 4 * 16 + 11
// = 75. On failure the output may be partly written, so callers must discard it.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>* out) {
  if (text.size() != 2 * N) return false;
  bool nonzero = false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
    nonzero |= (*out)[i] != 0;
  }
  return nonzero;
}

}  // namespace

std::optional<trace::SpanContext> ParseTraceParent(std::string_view h) {
  // Blanks go first because everything after relies on fixed offsets: dashes at 2, 35 and 52, and
  // a total of 55 characters.
  h = TrimBlanks(h);
  // version(2) - trace-id(32) - parent-id(16) - flags(2)
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{};
  int vhi = HexDigit(h[0]), vlo = HexDigit(h[1]);
  if (vhi < 0 || vlo < 0) return std::nullopt;
  version[0] = static_cast<uint8_t>(vhi * 16 + vlo);
  if (version[0] == 0xff) return std::nullopt;
  // Version 00 must end after the flags. A later version may go on, but only with a dash at offset
  // 55.
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  if (version[0] != 0 && h.size() > 55 && h[55] != '-') return std::nullopt;
  trace::SpanContext sc;
  if (!ParseHex(h.substr(3, 32), &sc.trace_id) || !ParseHex(h.substr(36, 16), &sc.span_id)) return std::nullopt;
  int fhi = HexDigit(h[53]), flo = HexDigit(h[54]);
  if (fhi < 0 || flo < 0) return std::nullopt;
  // Only the lowest bit, the sampled flag, is kept: "03" gives 1, "02" gives 0.
  sc.flags = static_cast<uint8_t>((fhi * 16 + flo) & 0x01);
  sc.remote = true;
  return sc;
}

trace::Baggage ParseBaggage(std::string_view header) {
  trace::Baggage out;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view member =
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // One past the end stops the loop after the last member; an empty header takes one pass and
    // adds nothing.
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    member = member.substr(0, member.find(';'));  // properties are not kept
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimBlanks(member.substr(0, eq));
    std::string value;
    // Trimming comes before decoding, so a blank written as %20 survives. Repeated keys are all
    // kept, in order.
    if (key.empty() || !PercentDecode(TrimBlanks(member.substr(eq + 1)), &value)) continue;
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

Context Extract(const Context& ctx, std::string_view traceparent, std::string_view baggage) {
  Context out = ctx;
  // A header that yields nothing leaves the span or baggage already in the context in place.
  if (auto sc = ParseTraceParent(traceparent)) out = trace::ContextWithSpan(out, trace::NonRecordingSpan(*sc));
  if (auto members = ParseBaggage(baggage); !members.empty()) out = trace::ContextWithBaggage(out, std::move(members));
  return out;
}

}  // namespace quorvel::telemetry
