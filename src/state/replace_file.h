// Atomic, durable replacement of a file in the state directory: the bytes go
// to a new temporary file "<path>.tmp.<random>" next to it, which is flushed
// to stable storage and renamed over the target, and then the directory is
// flushed, so a crash or power loss leaves either the old file or the new
// one, never an empty or partial one. A crash can leave a temporary file
// behind; it is never reused, and RemoveStaleTemporaries clears such
// leftovers (only while no writer can be between open and rename).
//
// Thread-safe: each call has its own temporary file, so concurrent
// replacements of one path (threads or processes) each leave a whole file
// and the last rename wins. Keeping two files consistent with each other
// (cert.pem and key.pem) is the caller's business.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "core/error.h"

namespace quorvel::state {

// Files whose name ends in "key.pem", "key.pem.new" or "state.json" hold
// secrets (the private key, the API key) and are created with mode 0600; others with
// 0666 minus the umask. Succeeds once the rename has happened: a directory
// that cannot be flushed afterwards is logged as a warning to `logger` (the
// process logger when null).
Error ReplaceFile(const std::string& path, std::string_view bytes, const log::Logger* logger = nullptr);

// Renames `from` over `to` and flushes the directory, so the rename is
// durable before anything that follows it. Fails only when the rename
// does; a directory that cannot be flushed is a warning to `logger`.
Error RenameFile(const std::string& from, const std::string& to, const log::Logger* logger = nullptr);

// Test seam: when set, called with the temporary path after the temporary
// file has been written and flushed, just before the rename. The temporary
// name starts with the target path followed by ".tmp.".
extern void (*replace_file_before_rename_hook)(const std::string& temp_path);
// Test seam: when set, called with the target path right after the rename
// (of ReplaceFile or RenameFile), before the directory is flushed.
extern void (*replace_file_after_rename_hook)(const std::string& path);

// Removes the temporary files that ReplaceFile of `dir`/<name> leaves behind
// when the process dies between open and rename ("<name>.tmp." followed by
// 16 lowercase hexadecimal digits), for each name of `names`; nothing else
// is touched. The caller must make sure that no ReplaceFile of those paths
// is running (the state-directory lock). Returns how many were removed.
Result<int> RemoveStaleTemporaries(const std::string& dir, const std::vector<std::string>& names);

// Reads a whole file. A missing file gives an error that IsNotExist
// recognises (a system error with ENOENT, through any wrapping).
Result<std::string> ReadWholeFile(const std::string& path);
bool IsNotExist(const Error& err);

}  // namespace quorvel::state
