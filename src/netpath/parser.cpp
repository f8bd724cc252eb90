#include "netpath/parser.h"

#include <cctype>
#include <charconv>
#include <system_error>
#include <vector>

#include "core/ip_address.h"
#include "core/thread_name.h"
#include "netpath/netinfo.h"

namespace quorvel::netpath {
namespace {

constexpr std::string_view kHeaderPrefix = "traceroute to ";

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

Error SyntaxError(std::string_view field) {
  return Error::New("parsing \"" + std::string(field) + "\": invalid syntax");
}

Result<int> ParseHop(std::string_view field) {
  int value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error::New("parsing \"" + std::string(field) + "\": value out of range");
  }
  if (ec != std::errc() || end != field.data() + field.size()) return SyntaxError(field);
  return value;
}

Result<double> ParseMs(std::string_view field) {
  double value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return SyntaxError(field);
  return value;
}

bool IsAddress(std::string_view field) {
  auto ip = IPAddress::Parse(field);
  return ip.ok() && ip->IsValid();
}

std::string_view TrimParens(std::string_view field) {
  while (!field.empty() && field.front() == '(') field.remove_prefix(1);
  while (!field.empty() && field.back() == ')') field.remove_suffix(1);
  return field;
}

}  // namespace

TracerouteParser::TracerouteParser(const Context& ctx, std::shared_ptr<NameLookup> lookup)
    : lookup_(lookup ? std::move(lookup) : DefaultNameLookup()) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  task_ = std::thread([this] { SetThreadName("netpath"); Run(); });
}

TracerouteParser::~TracerouteParser() {
  cancel_();
  input_.Shutdown();
  output_.Shutdown();
  task_.join();
}

bool TracerouteParser::Send(std::string line) { return input_.Push(ctx_, std::move(line)); }

void TracerouteParser::Close() { input_.Close(); }

std::optional<TraceRouteLine> TracerouteParser::Read() { return output_.Pop(ctx_); }

std::optional<TraceRouteLine> TracerouteParser::Read(const Context& ctx) {
  if (ctx_.Done()) return std::nullopt;
  return output_.Pop(ctx);
}

bool TracerouteParser::Emit(TraceRouteLine record) { return output_.Push(ctx_, std::move(record)); }

void TracerouteParser::Run() {
  // Lines are taken until the input is closed and drained; a done context
  // ends the wait too, and the output is closed either way so the reader
  // never waits for a parser that has stopped.
  while (auto line = input_.Pop(ctx_)) {
    ParseLine(*line, [this](TraceRouteLine record) { output_.Push(ctx_, std::move(record)); });
  }
  output_.Close();
}

void TracerouteParser::ParseLine(std::string_view line,
                                 const std::function<void(TraceRouteLine)>& emit) {
  if (line.size() > 13 && line.starts_with(kHeaderPrefix)) return;

  std::vector<std::string_view> fields = SplitFields(line);
  TraceRouteLine record;
  size_t address_pos = 1;

  for (size_t i = 0; i < fields.size(); i++) {
    std::string_view field = fields[i];
    if (i == 0) {
      // A first field that is an address continues the previous hop with
      // another responder. The program prints IPv4 responders with dots and
      // IPv6 ones with colons; both are addresses, not hop numbers.
      if (field.find('.') == std::string_view::npos && !IsAddress(field)) {
        auto hop = ParseHop(field);
        if (!hop.ok()) {
          TraceRouteLine failed;
          failed.Err = hop.error();
          emit(std::move(failed));
          return;
        }
        record.Hop = *hop;
        hop_ = *hop;
        continue;
      }
      address_pos = 0;
    }
    if (record.Hop == 0) record.Hop = hop_;

    if (field == "*") {
      record.Latency.push_back({0, "*"});
      continue;
    }
    if (i == address_pos) {
      if (i + 1 < fields.size() && fields[i + 1].starts_with("(")) {
        record.Name = std::string(field);
      } else {
        record.IP = std::string(field);
      }
      continue;
    }
    if (i == address_pos + 1 && record.IP.empty()) {
      record.IP = std::string(TrimParens(field));
      if (record.Name == record.IP) record.Name.clear();
      continue;
    }
    if (field == "ms") continue;
    if (field.starts_with("!")) {
      // An annotation belongs to the probe before it; one with no probe
      // before it has nothing to annotate and is dropped.
      if (!record.Latency.empty()) record.Latency.back().Error = std::string(field);
      continue;
    }
    if (IsAddress(field)) {
      // Another responder of the same hop: the record so far is complete.
      (void)record.UpdateASN(ctx_, *lookup_);
      int hop = record.Hop;
      emit(std::move(record));
      record = TraceRouteLine{};
      record.Hop = hop;
      record.IP = std::string(field);
      address_pos = i;
      continue;
    }
    auto ms = ParseMs(field);
    if (!ms.ok()) {
      TraceRouteLine failed;
      failed.Err = ms.error();
      emit(std::move(failed));
      return;
    }
    record.Latency.push_back({*ms, ""});
  }

  // The two lookups of a hop run side by side; each writes its own field.
  std::thread asn_worker;
  try {
    asn_worker = std::thread([&] { (void)record.UpdateASN(ctx_, *lookup_); });
  } catch (const std::system_error&) {
    (void)record.UpdateASN(ctx_, *lookup_);
  }
  (void)record.UpdateName(ctx_, *lookup_);
  if (asn_worker.joinable()) asn_worker.join();
  emit(std::move(record));
}

std::unique_ptr<TracerouteParser> NewTracerouteParser(const Context& ctx,
                                                      std::shared_ptr<NameLookup> lookup) {
  return std::make_unique<TracerouteParser>(ctx, std::move(lookup));
}

}  // namespace quorvel::netpath
