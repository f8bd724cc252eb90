// The one line (or block) through which an error ends the program on
// standard error: "<program>: error: <message>", further lines of a
// multi-line message indented under the first, trailing newlines dropped.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::frame {

// The text written to standard error, ending with one newline.
std::string FormatErrorLine(std::string_view program, std::string_view message);

}  // namespace quorvel::frame
