/*
 * Reads trace context and baggage from text values and attaches them to a Context. Extract fetches
 * the three values, parses each by a hand-written scanner over string views, and builds a new
 * context from the parts that are valid. The trace state is looked at only once traceparent has
 * been accepted, while baggage is handled independently of both. Parsers of trace values reject
 * the whole value on an error; the baggage parser skips just the bad member.
 */
#include "telemetry/propagation.h"
#include "telemetry/text.h"

#include <set>

namespace quorvel::telemetry {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

// Lowercase hex into `out`; false for any other character or length.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>* out) {
  // The length check comes first because the loop indexes `text` without further bounds checks.
  // Each pair makes one byte: "4b" is 4 * 16 + 11 = 75. On false, `out` may be partly written.
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The characters after the first one of a key or key part.
bool IsKeyChar(char c) { return IsLowerAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// `digit_first` lets the part begin with a digit, which the grammar permits only for the tenant
// side of a key.
bool KeyPart(std::string_view s, size_t max_size, bool digit_first) {
  if (s.empty() || s.size() > max_size) return false;
  if (!IsLowerAlpha(s[0]) && !(digit_first && IsDigit(s[0]))) return false;
  for (char c : s.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

// The two limits and the "@" add up to the 256 of a simple key (241 + 1 + 14). "1a@sys" is valid
// but "1a" is not, and "a@b@c" fails because the system part "b@c" contains an "@".
bool ValidStateKey(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) return KeyPart(key, 256, false);
  return KeyPart(key.substr(0, at), 241, true) && KeyPart(key.substr(at + 1), 14, false);
}

bool ValidStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    // Bytes above 0x7f are rejected whether char is signed or not: as negative values they fall
    // below 0x20, as unsigned ones they exceed 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

constexpr size_t kMaxTraceStateMembers = 32;

}  // namespace

std::optional<trace::SpanContext> ParseTraceParent(std::string_view h) {
  // The trimming must come before the checks, as all positions below count from the first
  // character of the version. 55 is 2 + 32 + 16 + 2 digits and three dashes.
  h = TrimBlanks(h);
  // version(2) - trace-id(32) - parent-id(16) - flags(2)
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  if (!ParseHex(h.substr(0, 2), &version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  // For a later version, extra text must start a new field: a 56th character of "-" passes, any
  // other makes the flags field too long and the value invalid.
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  trace::SpanContext sc;
  if (!ParseHex(h.substr(3, 32), &sc.trace_id) || !ParseHex(h.substr(36, 16), &sc.span_id) ||
      !ParseHex(h.substr(53, 2), &flags)) {
    return std::nullopt;
  }
  if (AllZero(sc.trace_id) || AllZero(sc.span_id)) return std::nullopt;
  // Flags of 03 become 01, and 02 becomes 00.
  sc.flags = flags[0] & 0x01;
  sc.remote = true;
  return sc;
}

std::optional<std::string> ParseTraceState(std::string_view value) {
  std::string out;
  // The keys are views into `value`, so the duplicate check copies no strings.
  std::set<std::string_view> keys;
  size_t pos = 0;
  // A position of size() still gives one more, empty member, as after the final comma of "a=1,";
  // size() + 1 marks the end. Empty input therefore yields an empty string, not nullopt.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view member =
        TrimBlanks(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (member.empty()) continue;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq);
    if (!ValidStateKey(key) || !ValidStateValue(member.substr(eq + 1))) return std::nullopt;
    // A repeated key or a 33rd member invalidates the whole list.
    if (!keys.insert(key).second || keys.size() > kMaxTraceStateMembers) return std::nullopt;
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

trace::Baggage ParseBaggage(std::string_view header) {
  trace::Baggage out;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view member =
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    // Cutting at ";" before looking for "=" keeps a property's "=" from being taken for the
    // member's: "k;p=1" has no value and is skipped.
    member = member.substr(0, member.find(';'));  // properties are not kept
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimBlanks(member.substr(0, eq));
    std::string value;
    // Only the first "=" separates, so "k=a=b" gives the value "a=b". The blanks are trimmed
    // before decoding, so an encoded blank at either end of a value survives. Repeated keys are
    // all kept, in order.
    if (key.empty() || !PercentDecode(TrimBlanks(member.substr(eq + 1)), &value)) continue;
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

Context Extract(const Context& ctx, std::string_view traceparent, std::string_view tracestate,
                std::string_view baggage) {
  Context out = ctx;
  // With an invalid traceparent `out` keeps whatever span `ctx` already carried; likewise, baggage
  // without a valid member leaves the baggage of `ctx` in place.
  if (auto sc = ParseTraceParent(traceparent)) {
    if (auto state = ParseTraceState(tracestate)) sc->trace_state = std::move(*state);
    out = trace::ContextWithSpan(out, trace::NonRecordingSpan(*sc));
  }
  if (auto members = ParseBaggage(baggage); !members.empty()) out = trace::ContextWithBaggage(out, std::move(members));
  return out;
}

Context Extract(const Context& ctx, const std::function<std::string(std::string_view key)>& get) {
  // The indexes follow the order of kPropagatorFields. The named strings own the values while the
  // other overload reads them through views.
  const std::string traceparent = get(kPropagatorFields[0]);
  const std::string tracestate = get(kPropagatorFields[1]);
  const std::string baggage = get(kPropagatorFields[2]);
  return Extract(ctx, traceparent, tracestate, baggage);
}

}  // namespace quorvel::telemetry
