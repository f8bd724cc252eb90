// The status file: a small JSON document in the runtime directory that a
// running monitor keeps current (RunSnapshot plus who wrote it) and the
// `status` command reads, so that an operator sees what the service does
// without a socket. It holds no secret and is replaced atomically, with mode
// 0644 in a directory the service owns.
//
// Free functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "service/run_status.h"

namespace quorvel::service {

// The runtime directory when the service manager names none.
inline constexpr char kDefaultRuntimeDirectory[] = "/run/quorvel-agent";

// $RUNTIME_DIRECTORY (its first entry, when it lists several), else
// kDefaultRuntimeDirectory.
std::string RuntimeDirectory();
// "<runtime directory>/status-<env>.json".
std::string StatusFilePath(const std::string& runtime_dir, const std::string& env);

struct StatusFileContent {
  int64_t pid = 0;
  std::string env;
  std::string version;
  WallTime updated{};
  RunSnapshot run;
};

std::string EncodeStatusFile(const StatusFileContent& content);
Result<StatusFileContent> DecodeStatusFile(const std::string& bytes);

// Atomically replaces the file at `path` with mode 0644.
Error WriteStatusFile(const std::string& path, const StatusFileContent& content);
// The file's content; nullopt when there is none.
Result<std::optional<StatusFileContent>> ReadStatusFile(const std::string& path);

}  // namespace quorvel::service
