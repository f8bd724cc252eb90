#include "ntp/query.h"

#include <errno.h>
#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include "core/system_error.h"
#include "ntp/query_socket.h"

namespace quorvel::ntp {

Result<Response> Query(const std::string& address, const QueryOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  Result<ServerAddress> server = ParseServerAddress(address);
  if (!server.ok()) return server.error();
  Result<QuerySocket> sock = QuerySocket::Open(*server, options.local_address);
  if (!sock.ok()) return sock.error();

  // Random bits in place of our clock: the answer must echo them, which
  // matches it to this request, and they say nothing about our time.
  uint64_t nonce = 0;
  while (nonce == 0) {
    if (::getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) {
      return Error::New("ntp query: no random bytes for the request");
    }
  }
  if (Error err = sock->Send(options.version, nonce, options.hooks)) return err;

  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return sock->TimedOut();
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd pfd{sock->fd(), POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::Network("read udp " + address, SystemError(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the loop
    if (auto outcome = sock->OnReadable((pfd.revents & POLLERR) != 0, (pfd.revents & POLLIN) != 0)) return std::move(*outcome);
  }
}

}  // namespace quorvel::ntp
