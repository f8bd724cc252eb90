/*
 * Builds, reads and searches chains of error nodes. The factory functions fill a fresh node and
 * then hand it over as a pointer to const; wrapping links to the cause's node instead of copying
 * it, so pointer equality serves as identity. Is() and Find() follow the cause links in a loop and
 * recurse into joined members. An empty Error has a null node, and the accessors answer for it
 * with neutral defaults.
 */
#include "core/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel {

namespace {
// message() returns a reference, so an empty Error needs a string that outlives the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& EmptyList() {
  static const std::vector<Error> empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // An empty cause does not make the result a success: Wrap("open", Error()) is a failure with the
  // text "open".
  if (cause.ok()) return New(std::string(prefix));
  return WithCause(std::string(prefix) + ": " + cause.message(), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::Typed(ErrorKind kind, int code, std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  node->kind = kind;
  node->code = code;
  return Error(std::move(node));
}

Error Error::Network(std::string_view op, const Error& underlying) {
  std::string text(op);
  if (!underlying.ok()) text += ": " + underlying.message();
  return Typed(ErrorKind::kNetwork, 0, std::move(text), underlying);
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> present;
  for (const auto& e : errors) {
    if (e) present.push_back(e);
  }
  // The result is empty only when nothing failed; a single failure still gets its own kJoined node
  // around it.
  if (present.empty()) return Error();
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < present.size(); ++i) {
    if (i > 0) node->message += "\n";
    node->message += present[i].message();
  }
  node->kind = ErrorKind::kJoined;
  // Moved only after the loop above has read the messages. The cause stays null, so the members
  // are reachable through joined() alone.
  node->joined = std::move(present);
  return Error(std::move(node));
}

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kPlain; }

int Error::code() const { return node_ ? node_->code : 0; }

const std::vector<Error>& Error::joined() const { return node_ ? node_->joined : EmptyList(); }

bool Error::Is(const Error& target) const {
  // Asking for the empty Error means asking for success, so it matches only when this is empty
  // too.
  if (target.ok()) return ok();
  // Chains are short (a handful of layers); recursion only happens through
  // joined errors.
  for (auto node = node_; node; node = node->cause) {
    if (node == target.node_) return true;
    for (const auto& member : node->joined) {
      if (member.Is(target)) return true;
    }
  }
  return false;
}

// Depth first: a joined node's members are searched before its own cause. The result shares the
// node found, so its message() lacks the prefixes added by outer layers.
Error Error::Find(ErrorKind kind) const {
  for (auto node = node_; node; node = node->cause) {
    if (node->kind == kind) return Error(node);
    for (const auto& member : node->joined) {
      if (Error found = member.Find(kind)) return found;
    }
  }
  return Error();
}

const Error& ErrCanceled() {
  // Created once and kept, because Is() compares nodes: another error with the same kind and text
  // would not match.
  static const Error err = Error::Typed(ErrorKind::kCanceled, 0, "context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::Typed(ErrorKind::kDeadline, 0, "context deadline exceeded");
  return err;
}

void DieOnValueOfError(const Error& error) {
  std::string line = "fatal: value of a failed result: ";
  line += error.ok() ? std::string("(no error and no value)") : error.message();
  line += "\n";
  // Straight to the descriptor: whatever else is broken, the reason gets out.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is retried from the same offset; any other failure ends the loop so
    // that abort() is still reached.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace quorvel
