// Error is the agent's one failure value. Every operation that can fail returns
// an Error (or a Result<T>); nothing in the agent's own code throws.
//
// An Error is either empty (success) or holds a message, an optional wrapped
// cause and an optional kind with a code. Identity survives wrapping: a sentinel
// such as "api key unauthorized" is recognised with Is() however many layers
// have prefixed their own text. The wrapping form is prefix + ": " + cause.
//
// Errors are immutable and cheap to copy; safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Typed failures that callers test for through any number of wrappers.
enum class ErrorKind {
  kPlain,
  kNetwork,   // a network operation failed; the cause is the underlying error
  kConnect,   // a Connect RPC error; code() is the Connect code
  kCanceled,  // the context was cancelled
  kDeadline,  // the context's deadline passed
  kJoined,    // several independent errors
  kPermanent, // a retry loop must stop; the cause is the real error
  kSystem,    // an operating-system call failed; code() is the errno (core/system_error.h)
};

// [[nodiscard]] like Result: a failure dropped by accident is a fault; where
// dropping one is the intent, the call site says so with a (void) cast.
class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // A new error whose text is `prefix: <cause text>`, wrapping `cause`.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error with exactly `message` as its text, wrapping `cause` (for
  // forms that embed the cause differently than the plain prefix).
  static Error WithCause(std::string message, const Error& cause);
  static Error Typed(ErrorKind kind, int code, std::string message, const Error& cause = Error());
  // A network operation error: text `op: <underlying>`, kind kNetwork, and the
  // underlying error as its cause.
  static Error Network(std::string_view op, const Error& underlying);
  // All non-empty errors joined, texts separated by newlines; empty when all
  // of them are empty.
  static Error Join(const std::vector<Error>& errors);

  bool ok() const { return node_ == nullptr; }
  // True when this holds a failure, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return node_ != nullptr; }

  const std::string& message() const;
  Error cause() const;
  ErrorKind kind() const;
  int code() const;
  // The errors of a joined error (empty for other errors).
  const std::vector<Error>& joined() const;

  // True when `target` (compared by identity, not text) is this error, one of
  // its causes, or one of the members of a joined error on the way.
  bool Is(const Error& target) const;
  // The first error of `kind` along the chain, or an empty Error.
  Error Find(ErrorKind kind) const;

  // Identity comparison.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    ErrorKind kind = ErrorKind::kPlain;
    int code = 0;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The cancellation errors of contexts, recognised with Is().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Ends the process with `error`'s text on standard error: what reading the
// value of a Result that holds an error does. Never returns.
[[noreturn]] void DieOnValueOfError(const Error& error);

// Result holds either a value or an error. Reading the value of a Result
// that holds an error (value(), * or ->) is a fault of the caller, so it
// ends the process loudly with the error's text rather than reading nothing.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() { return Checked(); }
  const T& operator*() const { return Checked(); }

 private:
  T& Checked() {
    if (!value_.has_value()) [[unlikely]] DieOnValueOfError(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_.has_value()) [[unlikely]] DieOnValueOfError(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace quorvel
