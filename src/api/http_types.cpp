/*
 * Header fields sit in one vector in insertion order, and lookups and removals scan it with
 * EqualFold, so a name may occur several times and in any mix of case. The rest attaches a
 * connection hook to a Context and reads it back, supplies the two sentinel errors, and searches
 * an error's causes for an errno.
 */
#include "api/http_types.h"

#include <algorithm>
#include <cctype>

namespace quorvel::api {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 127 can be,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end, not to the old position: Set("A", "3") on A:1, B:2, a:4 leaves
  // B:2, A:3.
  Del(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

namespace {
const ContextKey<ConnectionHook> kConnectionHookKey{"http-connection-hook"};
}  // namespace

Context WithConnectionHook(const Context& ctx, ConnectionHook hook) {
  return WithValue(ctx, kConnectionHookKey, std::move(hook));
}

const ConnectionHook* ConnectionHookFromContext(const Context& ctx) {
  return ctx.Value(kConnectionHookKey);
}

const Error& ErrResponseTooLarge() {
  static const Error err = Error::New("response body too large");
  return err;
}

const Error& ErrConnectionDied() {
  static const Error err = Error::Typed(ErrorKind::kNetwork, 0, "connection died before the response");
  return err;
}

bool HasErrno(const Error& err, int errno_value) {
  // The loop follows the chain of causes and recursion enters each joined error, so an errno below
  // a join is found too. An empty error ends the walk with false.
  for (Error e = err; e; e = e.cause()) {
    if ((e.kind() == ErrorKind::kNetwork || e.kind() == ErrorKind::kSystem) && e.code() == errno_value) return true;
    for (const Error& j : e.joined()) {
      if (HasErrno(j, errno_value)) return true;
    }
  }
  return false;
}

}  // namespace quorvel::api
