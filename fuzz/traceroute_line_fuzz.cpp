// Fuzzes the traceroute output parser: each line of the input goes through
// one parser (so hop numbers carry over as in a real trace), with a lookup
// that knows no names. Whatever the line, an error record carries nothing
// but its error, fields never hold white space, probe annotations keep
// their shape, the header line gives no record, and the JSON form of every
// record is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "netpath/parser.h"

namespace {

using quorvel::netpath::TraceRouteLine;

class NoNames : public quorvel::netpath::NameLookup {
 public:
  quorvel::Result<uint32_t> GetASN(const quorvel::Context&, std::string_view) override { return uint32_t{0}; }
  quorvel::Result<std::vector<std::string>> GetNames(const quorvel::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
};

bool HasSpace(std::string_view s) { return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos; }

void Check(const TraceRouteLine& record) {
  if (record.Err) {
    if (record.Hop != 0 || !record.IP.empty() || !record.Name.empty() || !record.Latency.empty()) std::abort();
  } else {
    if (HasSpace(record.IP) || HasSpace(record.Name)) std::abort();
    for (const auto& probe : record.Latency) {
      if (!probe.Error.empty() && probe.Error != "*" && probe.Error[0] != '!') std::abort();
      if (probe.Error == "*" && probe.Ms != 0) std::abort();
    }
    if (!record.IP.empty() && record.String().find(record.IP) == std::string::npos) std::abort();
  }
  if (!nlohmann::json::accept(record.JSON())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvel::netpath::TracerouteParser parser(quorvel::Context::Background(), std::make_shared<NoNames>());
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    size_t records = 0;
    parser.ParseLine(line, [&](TraceRouteLine record) {
      ++records;
      Check(record);
    });
    if (line.size() > 13 && line.starts_with("traceroute to ") && records != 0) std::abort();
    start = end + 1;
  }
  return 0;
}
