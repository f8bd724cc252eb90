#!/usr/bin/python3
"""NTP fault responder for the quorvel test network.

Binds single addresses on UDP port 123 next to a wildcard-bound chronyd (both
sides set SO_REUSEADDR; the kernel hands a datagram to the most specific
socket) and answers every client-mode request in the way its address's mode
says: kiss codes, odd strata, shifted clocks, malformed or missing answers.

The address -> mode table and the modes live below. A JSON file given with
--config may add or replace both:

    {"modes": {"slow": {"delay_ms": 20}},
     "addresses": {"198.51.100.43": "slow"}}

A mode is a set of parameters applied to a sane stratum 2 answer:
    stratum, leap, refid (4 ASCII chars) or refid_hex (8 hex digits),
    offset_ms   clock offset added to every server timestamp,
    delay_ms    answer this much later, as if the path took that long: the
                receive and transmit stamps sit in the middle, so a client
                sees the delay as round-trip time and no extra offset,
    action      "answer" (default), "silent" or "garbage",
    truncate    send only the first N bytes,
    mode        NTP mode field of the answer (default 4),
    origin      "echo" (default) or "mismatch",
    transmit    "normal" (default), "zero" or "before-receive",
    copies      number of identical datagrams sent (default 1),
    send_from   answer from the socket bound to this (configured) address,
    sequence    list of mode names applied in turn to successive requests.

Standard library only; run with /usr/bin/python3.
"""

import argparse
import heapq
import ipaddress
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

NTP_PORT = 123
NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900-01-01 to 1970-01-01
PACKET_LEN = 48

KISS = {"leap": 3, "stratum": 0}
UNSYNCED = {"leap": 3, "stratum": 16}

MODES = {
    "sane": {},
    "rate": dict(KISS, refid="RATE"),
    "deny": dict(KISS, refid="DENY"),
    "stratum0-binary-refid": dict(KISS, refid_hex="01020304"),
    "stratum16-init": dict(UNSYNCED, refid="INIT"),
    "stratum16-zero": dict(UNSYNCED, refid_hex="00000000"),
    "stratum7": {"stratum": 7},
    "leap3": {"leap": 3},
    "offset50": {"offset_ms": 50},
    "silent": {"action": "silent"},
    "short": {"truncate": 20},
    "garbage": {"action": "garbage"},
    "wrong-mode": {"mode": 3},
    "bad-origin": {"origin": "mismatch"},
    "other-source": {"send_from": "198.51.100.34"},
    "zero-transmit": {"transmit": "zero"},
    "backwards": {"transmit": "before-receive"},
    "duplicate": {"copies": 2},
}

ADDRESSES = {
    "198.51.100.20": "rate",
    "2001:db8:1::20": "rate",
    "198.51.100.21": "deny",
    "198.51.100.22": "stratum0-binary-refid",
    "198.51.100.23": "stratum16-init",
    "198.51.100.24": "stratum16-zero",
    "198.51.100.25": "stratum7",
    "198.51.100.26": "leap3",
    "198.51.100.27": "offset50",
    "2001:db8:1::27": "offset50",
    "198.51.100.28": "silent",
    "2001:db8:1::28": "silent",
    "198.51.100.29": "short",
    "198.51.100.30": "garbage",
    "198.51.100.31": "wrong-mode",
    "198.51.100.32": "bad-origin",
    "198.51.100.33": "other-source",
    # Only the sending side of .33; requests sent to it are read and dropped.
    "198.51.100.34": "silent",
    "198.51.100.35": "zero-transmit",
    "198.51.100.36": "backwards",
    "198.51.100.37": "duplicate",
    "198.51.100.40": "offset50",
    "198.51.100.41": "offset50",
    "198.51.100.42": "offset50",
    "2001:db8:1::40": "offset50",
    "2001:db8:1::41": "offset50",
    "2001:db8:1::42": "offset50",
}

KNOWN_PARAMS = {
    "stratum", "leap", "refid", "refid_hex", "offset_ms", "delay_ms", "action",
    "truncate", "mode", "origin", "transmit", "copies", "send_from", "sequence",
}

SANE_REFID = bytes([198, 51, 100, 2])  # the server's "upstream": the namespace side


def load_table(config_path):
    modes = {k: dict(v) for k, v in MODES.items()}
    addresses = dict(ADDRESSES)
    if config_path:
        with open(config_path, encoding="utf-8") as f:
            override = json.load(f)
        modes.update(override.get("modes", {}))
        addresses.update(override.get("addresses", {}))
    for name, params in modes.items():
        unknown = set(params) - KNOWN_PARAMS
        if unknown:
            raise ValueError(f"mode {name}: unknown parameters {sorted(unknown)}")
        for step in params.get("sequence", []):
            if step not in modes:
                raise ValueError(f"mode {name}: sequence names unknown mode {step}")
    normalised = {}
    for addr, mode in addresses.items():
        if mode not in modes:
            raise ValueError(f"address {addr}: unknown mode {mode}")
        normalised[str(ipaddress.ip_address(addr))] = mode
    for addr, mode in normalised.items():
        src = modes[mode].get("send_from")
        if src is not None and str(ipaddress.ip_address(src)) not in normalised:
            raise ValueError(f"address {addr}: send_from {src} is not a configured address")
    return modes, normalised


def ntp_timestamp(unix_ns):
    """64-bit NTP timestamp for a Unix time in ns; wraps into the current era."""
    secs, rem = divmod(unix_ns, 1_000_000_000)
    frac = (rem << 32) // 1_000_000_000
    return struct.pack("!II", (secs + NTP_EPOCH_OFFSET) % (1 << 32), frac)


def short_format(seconds):
    """NTP 16.16 fixed-point short format."""
    return struct.pack("!I", int(seconds * 65536) & 0xFFFFFFFF)


def refid_bytes(params):
    if "refid_hex" in params:
        return bytes.fromhex(params["refid_hex"])
    if "refid" in params:
        return params["refid"].encode("ascii")[:4].ljust(4, b"\0")
    return SANE_REFID


def build_answer(request, params, recv_ns, send_ns=None):
    """The answer datagram for a request, following one mode's parameters.

    recv_ns and send_ns are the true times to put in the receive and transmit
    stamps (send_ns None: now); the mode's offset is added to both."""
    offset_ns = int(params.get("offset_ms", 0) * 1_000_000)
    version = (request[0] >> 3) & 0x7 or 4
    leap = params.get("leap", 0)
    mode = params.get("mode", 4)
    poll = request[2] if 4 <= request[2] <= 17 else 6
    head = struct.pack(
        "!BBbb", (leap << 6) | (version << 3) | mode, params.get("stratum", 2), poll, -20)
    origin = request[40:48]
    if params.get("origin") == "mismatch":
        origin = bytes(b ^ 0x5A for b in origin)
    receive = ntp_timestamp(recv_ns + offset_ns)
    reference = ntp_timestamp(recv_ns + offset_ns - 16_000_000_000)
    transmit_kind = params.get("transmit", "normal")
    if transmit_kind == "zero":
        transmit = bytes(8)
    elif transmit_kind == "before-receive":
        transmit = ntp_timestamp(recv_ns + offset_ns - 1_000_000_000)
    else:
        transmit = ntp_timestamp((time.time_ns() if send_ns is None else send_ns) + offset_ns)
    packet = (head + short_format(0.001) + short_format(0.001) + refid_bytes(params)
              + reference + origin + receive + transmit)
    if "truncate" in params:
        packet = packet[: params["truncate"]]
    return packet


def garbage():
    data = bytearray(os.urandom(PACKET_LEN))
    data[0] &= 0xF8  # mode 0 (reserved): never mistakable for a server answer
    return bytes(data)


class Responder:
    def __init__(self, modes, addresses, log):
        self.modes = modes
        self.addresses = addresses
        self.log = log
        self.sockets = {}
        self.counters = {}
        self.pending = []  # heap of (due_ns, seq, sock, payload, peer, copies)
        self.seq = 0
        self.selector = selectors.DefaultSelector()

    def bind_all(self):
        for addr in self.addresses:
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            sock.bind((addr, NTP_PORT))
            sock.setblocking(False)
            self.sockets[addr] = sock
            self.selector.register(sock, selectors.EVENT_READ, addr)

    def effective_params(self, addr):
        name = self.addresses[addr]
        params = self.modes[name]
        sequence = params.get("sequence")
        if sequence:
            n = self.counters.get(addr, 0)
            self.counters[addr] = n + 1
            name = sequence[n % len(sequence)]
            params = self.modes[name]
        return name, params

    def handle(self, addr, sock):
        try:
            request, peer = sock.recvfrom(2048)
        except (BlockingIOError, InterruptedError):
            return
        recv_ns = time.time_ns()
        name, params = self.effective_params(addr)
        if len(request) < PACKET_LEN or (request[0] & 0x7) != 3:
            self.log(f"{addr} from {peer[0]}:{peer[1]} ignored non-client datagram len={len(request)}")
            return
        action = params.get("action", "answer")
        if action == "silent":
            self.log(f"{addr} from {peer[0]}:{peer[1]} mode={name} silent")
            return
        copies = int(params.get("copies", 1))
        out = self.sockets[str(ipaddress.ip_address(params["send_from"]))] \
            if "send_from" in params else sock
        delay_ns = int(params.get("delay_ms", 0) * 1_000_000)
        if action == "garbage":
            payload = garbage()
        elif delay_ns:
            payload = None  # built at send time, so the transmit stamp is late
        else:
            payload = build_answer(request, params, recv_ns)
        self.seq += 1
        heapq.heappush(self.pending, (recv_ns + delay_ns, self.seq, out, payload, peer,
                                      copies, request, params, recv_ns, addr, name))
        self.flush_due()

    def flush_due(self):
        now = time.time_ns()
        while self.pending and self.pending[0][0] <= now:
            (_, _, out, payload, peer, copies, request, params, recv_ns, addr,
             name) = heapq.heappop(self.pending)
            if payload is None:
                # A delayed answer stands for a slow path: half the delay on
                # the way in, half on the way out.
                half = int(params.get("delay_ms", 0) * 1_000_000) // 2
                payload = build_answer(request, params, recv_ns + half, time.time_ns() - half)
            for _ in range(copies):
                try:
                    out.sendto(payload, peer)
                except OSError as e:
                    self.log(f"{addr} send to {peer[0]} failed: {e}")
            self.log(f"{addr} from {peer[0]}:{peer[1]} mode={name} sent {len(payload)} bytes x{copies}"
                     f" via {out.getsockname()[0]}")

    def run(self):
        while True:
            timeout = None
            if self.pending:
                timeout = max(0.0, (self.pending[0][0] - time.time_ns()) / 1e9)
            for key, _ in self.selector.select(timeout if timeout is not None else 1.0):
                self.handle(key.data, key.fileobj)
            self.flush_due()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="JSON file with extra or replaced modes/addresses")
    parser.add_argument("--log", help="log file (default: standard error)")
    parser.add_argument("--pidfile")
    parser.add_argument("--list-addresses", action="store_true",
                        help="print the configured addresses, one a line, and exit")
    args = parser.parse_args()

    modes, addresses = load_table(args.config)
    if args.list_addresses:
        for addr in addresses:
            print(addr)
        return 0

    log_file = open(args.log, "a", buffering=1, encoding="utf-8") if args.log else sys.stderr

    def log(msg):
        log_file.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {msg}\n")

    # SystemExit raised inside select() ends the loop at once on a signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))

    responder = Responder(modes, addresses, log)
    responder.bind_all()
    if args.pidfile:
        with open(args.pidfile, "w", encoding="ascii") as f:
            f.write(f"{os.getpid()}\n")
    log(f"listening on {len(addresses)} addresses")
    try:
        responder.run()
    finally:
        log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
