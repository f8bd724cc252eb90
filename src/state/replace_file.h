// Atomic, durable replacement of a file in the state directory: the bytes go
// to a new temporary file "<path>.tmp.<random>" next to it, which is flushed
// to stable storage and renamed over the target, and then the directory is
// flushed, so a crash or power loss leaves either the old file or the new
// one, never an empty or partial one. A crash can leave a temporary file
// behind; it is never reused.
//
// Thread-safe: each call has its own temporary file, so concurrent
// replacements of one path (threads or processes) each leave a whole file
// and the last rename wins. Keeping two files consistent with each other
// (cert.pem and key.pem) is the caller's business.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::state {

// Files whose name ends in "key.pem" or "state.json" hold secrets (the
// private key, the API key) and are created with mode 0600; others with
// 0666 minus the umask.
Error ReplaceFile(const std::string& path, std::string_view bytes);

// Test seam: when set, called with the temporary path after the temporary
// file has been written and flushed, just before the rename. The temporary
// name starts with the target path followed by ".tmp.".
extern void (*replace_file_before_rename_hook)(const std::string& temp_path);

// Reads a whole file. A missing file gives an error whose code() is ENOENT.
Result<std::string> ReadWholeFile(const std::string& path);
bool IsNotExist(const Error& err);

}  // namespace quorvel::state
