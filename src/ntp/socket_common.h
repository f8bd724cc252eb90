// The pieces the NTP sockets share (QuerySocket, SharedSockets): where a
// measurement socket's descriptor goes, kernel timestamping, reading the
// clock, and how a failed socket call is classified. Pure helpers; safe
// from any thread.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "core/error.h"
#include "core/ip_address.h"
#include "ntp/response.h"

namespace quorvel::ntp::socket_detail {

// Moves `fd` above FD_SETSIZE once the low descriptors are half taken
// (libraries that wait with select() need those); returns the descriptor to
// use.
int KeepBelowSelectLimitFree(int fd);
// Software transmit and receive stamps (transmit stamps numbered by
// SOF_TIMESTAMPING_OPT_ID, without a copy of the packet); false when the
// kernel only offers receive stamps (SO_TIMESTAMPNS, then set).
bool EnableTimestamping(int fd);
// The software time stamp in a control message of either timestamping kind.
std::optional<TimePoint> TimestampFromControl(msghdr* msg);
TimePoint WallNow();
TimePoint FromTimespec(const timespec& ts);
std::string HostPort(const IPAddress& ip, uint16_t port);
// A failure of this machine: "local: OP: TEXT", carrying ErrLocalResource().
Error LocalError(const std::string& op, const std::string& text);
// A failed socket call: ours when the machine ran out of something, else the
// network's.
Error SocketError(const std::string& op, int err);

}  // namespace quorvel::ntp::socket_detail
