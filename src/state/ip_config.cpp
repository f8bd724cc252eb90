#include "state/ip_config.h"

namespace quorvel::state {

namespace {

const char* ValueTypeName(const ScanValue& value) {
  switch (value.index()) {
    case 0: return "<nil>";
    case 3: return "int64";
    case 4: return "float64";
    case 5: return "bool";
    default: return "unknown";
  }
}

}  // namespace

Result<MonitorsStatus> ScanMonitorsStatus(const ScanValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return MonitorsStatus(*text);
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    return MonitorsStatus(bytes->begin(), bytes->end());
  }
  return Error::New(std::string("unsupported scan type for MonitorsStatus: ") + ValueTypeName(value));
}

bool IPConfig::IsLive() const {
  if (!IP || !IP->IsValid()) return false;
  return Status == "active" || Status == "testing";
}

}  // namespace quorvel::state
