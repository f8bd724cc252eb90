/*
 * Turns a host name into distinct addresses by starting one asynchronous C library lookup and
 * polling its status. The request block lives on the caller's stack, so each path out of the wait
 * first makes sure the library has finished with it. A finished lookup's list is copied and then
 * freed, and failures share one error format.
 */
#include "ntp/localok/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace quorvel::ntp {
namespace {

Error LookupError(const std::string& host, int rc) {
  std::string reason;
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    reason = "no such host";
  } else {
    reason = gai_strerror(rc);
  }
  return Error::New("lookup " + host + ": " + reason);
}

// Keeps the first occurrence of each address, so resolver order survives; entries that do not
// convert are skipped.
std::vector<IPAddress> Addresses(const addrinfo* list) {
  std::vector<IPAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto parsed = IPAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!parsed) continue;
    if (std::find(out.begin(), out.end(), parsed->first) == out.end()) out.push_back(parsed->first);
  }
  return out;
}

}  // namespace

Result<std::vector<IPAddress>> ResolveHost(const Context& ctx, const std::string& host) {
  // Literals come first, so they succeed even when the context is already done.
  if (auto literal = IPAddress::Parse(host); literal.ok()) return std::vector<IPAddress>{*literal};
  if (ctx.Done()) return Error::Wrap("lookup " + host, ctx.Err());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_request = &hints;
  gaicb* requests[1] = {&request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); rc != 0) return LookupError(host, rc);

  // The C library offers no way to be woken by our context, so the wait is
  // cut into short slices between which cancellation is checked.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  int rc = gai_error(&request);
  while (rc == EAI_INPROGRESS) {
    if (ctx.Done()) {
      if (gai_cancel(&request) == EAI_CANCELED) return Error::Wrap("lookup " + host, ctx.Err());
      // Not cancellable any more: the library still owns `request`, so it
      // must not go out of scope before the lookup has finished.
      while (gai_error(&request) == EAI_INPROGRESS) gai_suspend(requests, 1, nullptr);
      if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
      return Error::Wrap("lookup " + host, ctx.Err());
    }
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice);
    if (auto deadline = ctx.Deadline()) {
      auto left = *deadline - Context::SteadyClock::now();
      // With 20 ms left the slice is 20 ms; with 0.3 ms left, or a deadline already passed, it is
      // 1 ms, so the timespec is never negative.
      if (left < slice) slice = std::max(std::chrono::nanoseconds(1'000'000), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(slice.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(slice.count() % 1'000'000'000);
    // The result is ignored because timeout, signal and completion are all told apart by the
    // status read next.
    gai_suspend(requests, 1, &ts);
    rc = gai_error(&request);
  }
  if (rc != 0) {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    return LookupError(host, rc);
  }
  std::vector<IPAddress> out = Addresses(request.ar_result);
  freeaddrinfo(request.ar_result);
  // Success therefore never carries an empty list.
  if (out.empty()) return LookupError(host, EAI_NONAME);
  return out;
}

}  // namespace quorvel::ntp
