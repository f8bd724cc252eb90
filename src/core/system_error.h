// SystemError turns a failed operating-system call into the agent's Error:
// one text form for every caller, "<operation>: <system text>", with the
// system's text in lower case ("open /var/lib/x: no such file or directory"),
// and the errno kept as the error's code, so callers test the cause
// (IsErrno(err, ENOENT)) rather than its text.
//
// Pure functions; safe to call from any thread (the system text comes from
// the reentrant strerror_r).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace quorvel {

// `op` names the call and what it worked on ("open " + path); kind kSystem,
// code() the errno.
Error SystemError(std::string_view op, int errno_value);
// The system's text alone, for callers whose wrapper already names the
// operation (Error::Network("read udp " + addr, SystemError(errno))).
Error SystemError(int errno_value);
// A standard library failure (a thread that could not be started): the same
// as SystemError(op, errno) when it carries an errno, else its own text.
Error SystemError(std::string_view op, const std::system_error& e);

// True when `err`, one of its causes, or a member of a joined error on the
// way is a system error with this errno.
bool IsErrno(const Error& err, int errno_value);

// The system's description of `errno_value`, its first letter in lower case
// unless it starts an acronym ("permission denied", "RFS specific error").
std::string SystemErrorText(int errno_value);

}  // namespace quorvel
