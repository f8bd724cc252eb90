// Fuzzes the state file decoder: no input may crash it, a failed decode
// leaves the target unchanged, and whatever decodes survives a round trip
// through the encoder unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvel::state::StateFileContent;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  StateFileContent content;
  content.APIKey = "before";
  if (quorvel::state::DecodeStateFile(input, &content)) {
    if (content.APIKey != "before" || !content.Data.Name.empty()) std::abort();
    return 0;
  }
  StateFileContent again;
  if (quorvel::state::DecodeStateFile(quorvel::state::EncodeStateFile(content), &again)) std::abort();
  if (again.APIKey != content.APIKey || !(again.Data == content.Data) || again.DataSha != content.DataSha) {
    std::abort();
  }
  (void)quorvel::state::MonitorDataSha(content.Data);
  return 0;
}
