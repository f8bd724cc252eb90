/*
 * Builds errors from errno values and searches errors for them. Where an errno is known, the
 * overloads end in the one taking both an operation and a number, which stores the number as the
 * code that IsErrno compares.
 */
#include "core/system_error.h"

#include <cstring>

namespace quorvel {

std::string SystemErrorText(int errno_value) {
  char buf[256];
  // The GNU form returns the text, which may or may not be in `buf`.
  std::string text = ::strerror_r(errno_value, buf, sizeof buf);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && upper(text[0]) && (text.size() < 2 || !upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SystemError(std::string_view op, int errno_value) {
  std::string text(op);
  if (!text.empty()) text += ": ";
  text += SystemErrorText(errno_value);
  return Error::Typed(ErrorKind::kSystem, errno_value, std::move(text));
}

Error SystemError(int errno_value) { return SystemError({}, errno_value); }

Error SystemError(std::string_view op, const std::system_error& e) {
  const std::error_category& category = e.code().category();
  // Only these two categories are taken to carry errno values; a number from another category
  // would be misread as one.
  if (category == std::generic_category() || category == std::system_category()) {
    return SystemError(op, e.code().value());
  }
  std::string text(op);
  if (!text.empty()) text += ": ";
  return Error::New(text + e.what());
}

bool IsErrno(const Error& err, int errno_value) {
  // Follows the cause chain in a loop and recurses into joined members, whose own chains are then
  // searched the same way.
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() == ErrorKind::kSystem && e.code() == errno_value) return true;
    for (const Error& member : e.joined()) {
      if (IsErrno(member, errno_value)) return true;
    }
  }
  return false;
}

}  // namespace quorvel
