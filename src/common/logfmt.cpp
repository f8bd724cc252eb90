/*
 * Turns log records into logfmt lines and routes them through a chain of handlers. TextHandler
 * formats a record and passes the line to a writer; TraceHandler adds baggage and trace
 * identifiers, copies the record onto the current span and forwards it; FanoutHandler gives it to
 * several handlers. WithAttrs and WithGroup return new handlers and leave the old one unchanged,
 * so derived loggers can be used side by side. Text from outside passes through AppendText, which
 * quotes what would break the key=value form.
 */
#include "common/logfmt.h"

#include <cstdio>

#include "common/journal_stream.h"
#include "common/tracing.h"

namespace quorvel::log {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 (length 1) for an invalid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  int need = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // The lead byte fixes the number of continuation bytes. 0xc0 and 0xc1 could only begin overlong
  // forms and anything above 0xf4 would pass 0x10ffff, so they are rejected here.
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1, cp = b & 0x1f, min = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2, cp = b & 0x0f, min = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // i + need is the index of the last byte of the sequence and must lie inside the text. Failures
  // report length 1, so the caller resumes at the very next byte.
  if (i + static_cast<size_t>(need) >= s.size()) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  // `min` catches overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates are not valid in
  // UTF-8 either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {-1, 1};
  return {cp, static_cast<size_t>(need + 1)};
}

// Covers non-ASCII code points only; callers deal with bytes below 0x80 before decoding.
bool IsUnicodeSpace(int32_t r) {
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 ||
         r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// An approximation of "printable" for non-ASCII: everything except C1
// controls, the soft hyphen, format characters commonly used invisibly,
// private-use and non-characters.
bool IsUnicodePrint(int32_t r) {
  if (r >= 0x80 && r <= 0x9f) return false;
  if (r == 0xad) return false;
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f)) return false;
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  // Matches the last two code points of each plane, for example 0x1fffe and 0x1ffff, which are
  // non-characters.
  if ((r & 0xfffe) == 0xfffe) return false;
  return !IsUnicodeSpace(r);
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    *out += Quote(s);
  } else {
    out->append(s);
  }
}

// Nested groups are flattened into dotted keys: a group "http" holding code=200 becomes "
// http.code=200". Empty groups and plain attributes without a key print nothing. Each pair brings
// its own leading space, so results can be appended directly to one another.
void AppendOne(std::string* out, const std::string& prefix, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    if (attr.value.group().empty()) return;
    // A group without a key inlines its members.
    std::string inner = attr.key.empty() ? prefix : prefix + attr.key + ".";
    AppendAttrs(out, inner, attr.value.group());
    return;
  }
  if (attr.key.empty()) return;
  *out += ' ';
  AppendText(out, prefix + attr.key);
  *out += '=';
  AppendText(out, attr.value.Render());
}

}  // namespace

// The empty string needs quotes so that a value is visible after the equals sign. A backslash
// alone does not force quoting, though Quote escapes it once the text is quoted for another
// reason.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s, i);
    if (r < 0 || IsUnicodeSpace(r) || !IsUnicodePrint(r)) return true;
    i += size;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            // The high and low four bits become one hex digit each: byte 0x1b is written as \x1b.
            out += hex[b >> 4];
            out += hex[b & 0xf];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s, i);
    // Only the one bad byte is escaped, as the decoder reports length 1; the bytes after it are
    // judged afresh.
    if (r < 0) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xf];
    } else if (!IsUnicodePrint(r) || (IsUnicodeSpace(r))) {
      char buf[16];
      if (r <= 0xffff) {
        std::snprintf(buf, sizeof buf, "\\u%04x", r);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", r);
      }
      out += buf;
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

void AppendAttrs(std::string* out, const std::string& group_prefix, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) AppendOne(out, group_prefix, a);
}

// The writer and the mutex are held by shared pointer, so copies made by WithAttrs and WithGroup
// use the same ones and their lines cannot interleave.
TextHandler::TextHandler(TextHandlerOptions options, Writer write)
    : options_(std::move(options)),
      write_(std::make_shared<Writer>(std::move(write))),
      mu_(std::make_shared<std::mutex>()) {}

bool TextHandler::Enabled(const Context&, Level level) const {
  // The threshold is asked for on each call, so it can change while the program runs. Without a
  // callback it is info.
  Level min = options_.min_level ? options_.min_level() : Level::kInfo;
  return static_cast<int>(level) >= static_cast<int>(min);
}

std::string TextHandler::Format(const Record& record) const {
  std::string line;
  if (options_.with_priority) line += SyslogPrefix(record.level);
  // Measured after the priority prefix so that the prefix does not count as a field; otherwise a
  // space would follow it.
  const size_t fields_start = line.size();
  if (options_.with_time) {
    line += "time=" + FormatTimeMillis(record.time);
  }
  if (options_.with_level) {
    if (line.size() > fields_start) line += ' ';
    line += "level=";
    line += LevelName(record.level);
  }
  if (line.size() > fields_start) line += ' ';
  line += "msg=";
  AppendText(&line, record.message);
  // Already rendered, with its leading space, by WithAttrs.
  line += preformatted_;
  AppendAttrs(&line, group_prefix_, record.attrs);
  line += '\n';
  return line;
}

::quorvel::Error TextHandler::Handle(const Context&, const Record& record) {
  // Formatting happens before the lock is taken, which keeps the lock to the write alone.
  std::string line = Format(record);
  std::lock_guard lock(*mu_);
  (*write_)(line);
  return ::quorvel::Error();
}

std::shared_ptr<Handler> TextHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  auto copy = std::make_shared<TextHandler>(*this);
  // Renders the attributes once, under the group prefix in force now; a later WithGroup affects
  // only what is added after it.
  AppendAttrs(&copy->preformatted_, group_prefix_, attrs);
  return copy;
}

std::shared_ptr<Handler> TextHandler::WithGroup(const std::string& name) const {
  auto copy = std::make_shared<TextHandler>(*this);
  // Prefixes accumulate: group "a" and then "b" give "a.b.". An empty name changes nothing.
  if (!name.empty()) copy->group_prefix_ += name + ".";
  return copy;
}

namespace {
trace::Attribute ToSpanAttribute(const Attr& a) {
  const Value& v = a.value;
  switch (v.kind()) {
    case Value::Kind::kInt:
      return trace::Attribute(a.key, v.int_value());
    case Value::Kind::kUint:
      return trace::Attribute(a.key, static_cast<int64_t>(v.uint_value()));
    case Value::Kind::kFloat:
      return trace::Attribute(a.key, v.float_value());
    case Value::Kind::kBool:
      return trace::Attribute(a.key, v.bool_value());
    // Kinds without a native span type here, such as durations, times and errors, are sent as
    // their text.
    default:
      return trace::Attribute(a.key, v.Render());
  }
}
}  // namespace

::quorvel::Error TraceHandler::Handle(const Context& ctx, const Record& record) {
  // The incoming record is const, so additions go to a copy. Baggage is added whether or not a
  // span is recording.
  Record r = record;
  for (const auto& [key, value] : trace::BaggageFromContext(ctx)) r.attrs.emplace_back(key, value);
  auto span = trace::SpanFromContext(ctx);
  if (span->IsRecording()) {
    std::vector<trace::Attribute> event{
        trace::Attribute("msg", r.message),
        trace::Attribute("level", std::string(LevelName(r.level))),
        trace::Attribute("time", FormatTimeNanos(r.time)),
    };
    // Takes the attributes of the original record, so the baggage added above is not repeated in
    // the span event.
    for (const auto& a : record.attrs) event.push_back(ToSpanAttribute(a));
    span->AddEvent("log_record", event);
    auto sc = span->GetContext();
    // An identifier of all zero bytes is invalid in tracing, so it is left out of the line.
    bool trace_valid = false, span_valid = false;
    for (auto b : sc.trace_id) trace_valid |= b != 0;
    for (auto b : sc.span_id) span_valid |= b != 0;
    if (trace_valid) r.attrs.emplace_back("trace_id", sc.TraceIdHex());
    if (span_valid) r.attrs.emplace_back("span_id", sc.SpanIdHex());
    if (static_cast<int>(r.level) >= static_cast<int>(Level::kError)) span->SetError(r.message);
  }
  return next_->Handle(ctx, r);
}

std::shared_ptr<Handler> TraceHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  // Wraps the derived handler again; returning it bare would drop the trace handling from the
  // derived logger.
  return std::make_shared<TraceHandler>(next_->WithAttrs(attrs));
}

std::shared_ptr<Handler> TraceHandler::WithGroup(const std::string& name) const {
  return std::make_shared<TraceHandler>(next_->WithGroup(name));
}

bool FanoutHandler::Enabled(const Context& ctx, Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(ctx, level)) return true;
  }
  return false;
}

::quorvel::Error FanoutHandler::Handle(const Context& ctx, const Record& record) {
  std::vector<::quorvel::Error> errors;
  for (const auto& h : handlers_) {
    // Enabled is true as soon as one handler accepts the level, so each has to be asked again
    // here. An error from one does not keep the record from the others.
    if (!h->Enabled(ctx, record.level)) continue;
    Record copy = record;
    errors.push_back(h->Handle(ctx, copy));
  }
  return ::quorvel::Error::Join(errors);
}

std::shared_ptr<Handler> FanoutHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  std::vector<std::shared_ptr<Handler>> next;
  // Each handler derives its own version, in the same order, since only it knows how it stores
  // attributes.
  for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(next));
}

std::shared_ptr<Handler> FanoutHandler::WithGroup(const std::string& name) const {
  std::vector<std::shared_ptr<Handler>> next;
  for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
  return std::make_shared<FanoutHandler>(std::move(next));
}

}  // namespace quorvel::log
