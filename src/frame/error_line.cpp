/*
 * Turns a program name and a message into the error block, cutting the message at newlines and
 * padding later lines to the prefix's width.
 */
#include "frame/error_line.h"

namespace quorvel::frame {

std::string FormatErrorLine(std::string_view program, std::string_view message) {
  std::string prefix = std::string(program) + ": error: ";
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out = prefix;
  const std::string indent(prefix.size(), ' ');
  // For program "p", message "a\nb" gives "p: error: a", then ten spaces and "b".
  for (size_t start = 0;;) {
    size_t nl = message.find('\n', start);
    if (start > 0) out += indent;
    out.append(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace quorvel::frame
