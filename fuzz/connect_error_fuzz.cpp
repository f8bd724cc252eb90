// Fuzzes the decoding of Connect error answers: the first two bytes choose
// the HTTP status, the third the content type, the rest is the body. The
// decoder must never crash and must always yield a Connect error whose text
// starts with its code's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/connect_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int status = 100 + (data[0] << 8 | data[1]) % 500;
  static constexpr std::string_view kTypes[] = {"application/json", "application/json; charset=utf-8",
                                                "text/plain", "", "APPLICATION/JSON"};
  std::string_view type = kTypes[data[2] % 5];
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  quorvel::Error err = quorvel::api::DecodeConnectError(status, type, body);
  if (!err || err.kind() != quorvel::ErrorKind::kConnect || err.code() < 1 || err.code() > 16) std::abort();
  if (err.message().rfind(quorvel::api::ConnectCodeName(err.code()), 0) != 0) std::abort();
  return 0;
}
