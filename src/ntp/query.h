// Query makes one NTP client-mode query (RFC 5905, version 4) and turns the
// answer into a Response.
//
// Timing: T1 is the kernel's software transmit timestamp of the request,
// read back from the socket's error queue (SO_TIMESTAMPING), or a wall-clock
// reading taken immediately before send() when the kernel does not report
// one in time. T4 is the kernel's receive timestamp of the answer
// (SO_TIMESTAMPNS control message), or a reading right after recv(). The
// request's transmit field carries random bits, not our time: it is only
// matched against the answer's origin field, so it leaks nothing about our
// clock and an off-path sender cannot guess it.
//
// Every call uses its own connected UDP socket (QuerySocket) and is bounded by
// options.timeout; it does not observe any context. Safe to call from many
// threads at once.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "ntp/response.h"

namespace quorvel::ntp {

class CaptureBuffer;

struct QueryOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // Address text to bind the socket to before connecting; empty lets the
  // system choose.
  std::string local_address;
  int version = 4;
  // Seen with the raw request and every raw datagram received; may be null.
  CaptureBuffer* hooks = nullptr;
};

// `address` is "IPv4", "IPv4:port", "IPv6", or "[IPv6]:port"; port 123 by
// default. Errors: socket failures and the time-out ("i/o timeout") as
// network errors (Error::Network), and the answer checks: "server response
// didn't match request", "invalid mode in response", "invalid transmit time
// in response", "server clock ticked backwards", and malformed-answer errors.
// Failures of this machine (no descriptor, buffer or memory; a local address
// that cannot be bound) are not network errors: they carry
// ErrLocalResource() (query_socket.h).
Result<Response> Query(const std::string& address, const QueryOptions& options = {});

}  // namespace quorvel::ntp
