// The defaults file: name=value lines that supply environment variables the
// real environment does not set. Split at the first "=", name and value
// trimmed of white space, nothing else interpreted (no comments, quoting or
// "export"); lines without "=" or with an empty name are skipped, and a
// line whose name or value holds a NUL byte is refused with a warning. A line of
// 64 KiB or more ends the reading with an error, after the lines before it
// have been applied.
//
// Called once during option processing, before any other thread exists
// (setenv is not thread-safe).
#pragma once

#include <set>
#include <string>

#include "core/error.h"

namespace quorvel::frame {

// Applies the file at `path`. An absent or inaccessible file is no error and
// changes nothing. The names of the variables it set are added to `applied`
// (when given), so an error about a value can name the file it came from.
Error ApplyDefaultsFile(const std::string& path, std::set<std::string>* applied = nullptr);

}  // namespace quorvel::frame
