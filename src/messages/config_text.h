// One-line text form of a checking configuration, for debug logs.
//
// The form is protobuf's short text format (`samples: 3 ip_bytes: "\306..."
// mqtt_config { host: "..." port: 8883 }`): fields in number order, fields at
// their default value left out, bytes C-escaped with octal escapes. The
// messages are built for the lite runtime, which has no text format of its
// own, so the configuration's few fields are written here.
//
// A plain function; safe from any thread while the message is not written.
#pragma once

#include <string>

#include "monitor/v2/monitor_manager.pb.h"

namespace quorvel::messages {

std::string ConfigText(const monitor::v2::GetConfigResponse& config);

}  // namespace quorvel::messages
