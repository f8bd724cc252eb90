#!/usr/bin/python3
"""Checks a running quorvel test network from the root namespace.

Without options: queries chronyd's addresses and every fault responder
address at once, waits half a second for all answers, and prints for each
address what came back and whether that is what its mode promises; then asks
the DNS responder a few questions. With --trace it also runs traceroute to
both path targets. With --ready ADDR... it only waits (bounded) until every
given address answers an NTP query. Exit status 0 when everything matched.
Standard library only; run with /usr/bin/python3.
"""

import argparse
import os
import random
import select
import socket
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntp_responder  # noqa: E402  (table and timestamp helpers)

STATE_DIR = "/run/quorvel-testnet"
CHRONY_ADDRESSES = [
    "198.51.100.10", "198.51.100.11", "198.51.100.12", "198.51.100.13",
    "2001:db8:1::10", "2001:db8:1::11", "2001:db8:1::12", "2001:db8:1::13",
    "198.18.5.7", "198.18.0.1", "198.19.255.254",
]
DNS_SERVER = "198.51.100.53"
TRACE_TARGETS = {
    "198.51.100.200": ["198.51.100.65", "198.51.100.74", "198.51.100.200"],
    "2001:db8:3::200": ["2001:db8:2:1::1", "2001:db8:2:2::2", "2001:db8:3::200"],
}
OFFSET_TOLERANCE_MS = 10.0


def request_packet():
    # Client mode, version 4, random transmit stamp so origin matching is real.
    return struct.pack("!BBbb", (0 << 6) | (4 << 3) | 3, 0, 6, -20) + bytes(36) + os.urandom(8)


def from_ntp(ts):
    secs, frac = struct.unpack("!II", ts)
    now = time.time()
    era_base = (int(now) + ntp_responder.NTP_EPOCH_OFFSET) // (1 << 32) * (1 << 32)
    value = era_base + secs + frac / (1 << 32) - ntp_responder.NTP_EPOCH_OFFSET
    # Choose the era that puts the stamp nearest to now.
    for candidate in (value - (1 << 32), value + (1 << 32)):
        if abs(candidate - now) < abs(value - now):
            value = candidate
    return value


def send_all(addresses):
    """Sends one request to every address; returns {addr: (sock, request, t1)}."""
    out = {}
    for addr in addresses:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.setblocking(False)
        req = request_packet()
        t1 = time.time()
        try:
            sock.sendto(req, (addr, 123))
        except OSError as e:
            print(f"{addr}: send failed: {e}")
        out[addr] = (sock, req, t1)
    return out


def collect(sent, window):
    """Every datagram that arrives within the window, per address."""
    got = {addr: [] for addr in sent}
    by_fd = {s.fileno(): addr for addr, (s, _, _) in sent.items()}
    deadline = time.monotonic() + window
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([s for s, _, _ in sent.values()], [], [], left)
        for sock in ready:
            try:
                data, peer = sock.recvfrom(2048)
            except OSError:
                continue
            got[by_fd[sock.fileno()]].append((data, peer[0], time.time()))
    for sock, _, _ in sent.values():
        sock.close()
    return got


def describe(data):
    if len(data) < 48:
        return f"{len(data)} bytes"
    li, mode, stratum = data[0] >> 6, data[0] & 7, data[1]
    refid = data[12:16]
    text = refid.decode("ascii") if all(32 <= b < 127 for b in refid) else "0x" + refid.hex()
    return f"LI={li} mode={mode} stratum={stratum} refid={text}"


def evaluate(addr, params, req, t1, datagrams):
    """(ok, summary) for the answers of one address against its mode."""
    if "sequence" in params:
        return True, f"{len(datagrams)} datagram(s) (sequence mode, not checked)"
    if params.get("action") == "silent":
        return (not datagrams), f"{len(datagrams)} datagram(s), expected none"
    if not datagrams:
        return False, "no answer"
    data, src, t4 = datagrams[0]
    problems = []
    expected_src = params.get("send_from", addr)
    if src != expected_src:
        problems.append(f"answer from {src}, expected {expected_src}")
    copies = int(params.get("copies", 1))
    if len(datagrams) != copies:
        problems.append(f"{len(datagrams)} datagrams, expected {copies}")
    summary = f"{len(datagrams)}x from {src} {describe(data)}"
    if params.get("action") == "garbage":
        if len(data) != 48 or data[0] & 7 == 4:
            problems.append("not 48 bytes of non-server garbage")
        return not problems, summary + "; " + "; ".join(problems) if problems else summary
    if "truncate" in params:
        if len(data) != params["truncate"]:
            problems.append(f"length {len(data)}, expected {params['truncate']}")
        return not problems, summary + ("; " + "; ".join(problems) if problems else "")
    if len(data) != 48:
        return False, summary + f"; length {len(data)}"
    expect = {
        "leap": (data[0] >> 6, params.get("leap", 0)),
        "mode": (data[0] & 7, params.get("mode", 4)),
        "stratum": (data[1], params.get("stratum", 2)),
        "refid": (data[12:16], ntp_responder.refid_bytes(params)),
    }
    for name, (got, want) in expect.items():
        if got != want:
            problems.append(f"{name} {got!r}, expected {want!r}")
    origin_ok = data[24:32] == req[40:48]
    if origin_ok != (params.get("origin", "echo") == "echo"):
        problems.append(f"origin {'matches' if origin_ok else 'differs'}")
    t2, t3 = from_ntp(data[32:40]), from_ntp(data[40:48])
    transmit = params.get("transmit", "normal")
    if transmit == "zero":
        if data[40:48] != bytes(8):
            problems.append("transmit stamp not zero")
    elif transmit == "before-receive":
        if not t3 < t2:
            problems.append("transmit stamp not before receive stamp")
    else:
        offset_ms = ((t2 - t1) + (t3 - t4)) / 2 * 1000
        rtt_ms = ((t4 - t1) - (t3 - t2)) * 1000
        summary += f" offset={offset_ms:+.3f}ms rtt={rtt_ms:.3f}ms"
        want = params.get("offset_ms", 0)
        if abs(offset_ms - want) > OFFSET_TOLERANCE_MS:
            problems.append(f"offset {offset_ms:+.3f} ms, expected {want:+} ms")
        delay = params.get("delay_ms", 0)
        if not delay - 1 <= rtt_ms <= delay + OFFSET_TOLERANCE_MS:
            problems.append(f"rtt {rtt_ms:.3f} ms, expected about {delay} ms")
    return not problems, summary + ("; " + "; ".join(problems) if problems else "")


def check_ntp(config):
    modes, addresses = ntp_responder.load_table(config)
    targets = CHRONY_ADDRESSES + list(addresses)
    sent = send_all(targets)
    got = collect(sent, 0.5)
    # A send_from answer arrives on the socket of the address that was asked.
    ok_all = True
    for addr in targets:
        sock, req, t1 = sent[addr]
        if addr in addresses:
            name = addresses[addr]
            params = modes[name]
        else:
            name, params = "chronyd", {}
        if name == "chronyd":
            datagrams = got[addr]
            ok = len(datagrams) == 1 and len(datagrams[0][0]) == 48 and datagrams[0][0][1] == 2 \
                and datagrams[0][1] == addr
            summary = f"{len(datagrams)}x " + (describe(datagrams[0][0]) if datagrams else "no answer")
            if ok:
                data, _, t4 = datagrams[0]
                t2, t3 = from_ntp(data[32:40]), from_ntp(data[40:48])
                offset_ms = ((t2 - t1) + (t3 - t4)) / 2 * 1000
                summary += f" offset={offset_ms:+.3f}ms"
                ok = abs(offset_ms) < OFFSET_TOLERANCE_MS and data[24:32] == req[40:48]
        else:
            ok, summary = evaluate(addr, params, req, t1, got[addr])
        ok_all &= ok
        print(f"{'ok  ' if ok else 'FAIL'} {addr:<16} {name:<22} {summary}")
    return ok_all


def dns_query(name, qtype):
    ident = random.randrange(1 << 16)
    question = b"".join(bytes([len(x)]) + x.encode() for x in name.split(".")) + b"\0"
    packet = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(1.0)
        sock.sendto(packet, (DNS_SERVER, 53))
        data, _ = sock.recvfrom(4096)
    rident, flags, _, ancount = struct.unpack("!HHHH", data[:8])
    if rident != ident:
        raise RuntimeError("DNS id mismatch")
    pos = 12 + len(question) + 4
    answers = []
    for _ in range(ancount):
        pos += 2  # compressed owner name
        rtype, _, _, rdlen = struct.unpack("!HHIH", data[pos:pos + 10])
        rdata = data[pos + 10:pos + 10 + rdlen]
        pos += 10 + rdlen
        if rtype == 16:
            answers.append(rdata[1:1 + rdata[0]].decode())
        elif rtype == 12:
            labels, i = [], 0
            while rdata[i]:
                labels.append(rdata[i + 1:i + 1 + rdata[i]].decode())
                i += 1 + rdata[i]
            answers.append(".".join(labels) + ".")
        else:
            answers.append(rdata.hex())
    return flags & 0xF, answers


def nibbles(ip6):
    import ipaddress
    return ".".join(reversed(ipaddress.IPv6Address(ip6).exploded.replace(":", "")))


def check_dns():
    cases = [
        ("200.100.51.198.asn.quorvel.example", 16, 0, "64500 | 198.51.100.0/24"),
        ("65.100.51.198.asn.quorvel.example", 16, 0, "64501 |"),
        (nibbles("2001:db8:3::200") + ".asn.quorvel.example", 16, 0, "64500 |"),
        (nibbles("2001:db8:2:2::2") + ".asn.quorvel.example", 16, 0, "64502 |"),
        ("252.100.51.198.asn.quorvel.example", 16, 0, None),
        ("253.100.51.198.asn.quorvel.example", 16, 2, None),
        ("65.100.51.198.in-addr.arpa", 12, 0, "r1.path.quorvel.example."),
        (nibbles("2001:db8:2:2::2") + ".ip6.arpa", 12, 0, "r2.path.quorvel.example."),
        ("1.2.0.192.asn.quorvel.example", 16, 3, None),
        ("nothing.quorvel.example", 1, 3, None),
    ]
    ok_all = True
    for name, qtype, want_rcode, want_prefix in cases:
        try:
            rcode, answers = dns_query(name, qtype)
        except (OSError, RuntimeError) as e:
            rcode, answers = None, [str(e)]
        ok = rcode == want_rcode and (
            (want_prefix is None and not answers)
            or (want_prefix is not None and answers and answers[0].startswith(want_prefix)))
        ok_all &= ok
        print(f"{'ok  ' if ok else 'FAIL'} dns {name} type={qtype} rcode={rcode} {answers}")
    return ok_all


def check_trace():
    ok_all = True
    for target, hops in TRACE_TARGETS.items():
        try:
            out = subprocess.run(["traceroute", "-n", "-q", "1", "-w", "1", target],
                                 capture_output=True, text=True, timeout=20).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            out = str(e)
        seen = [line.split()[1] for line in out.splitlines()[1:] if len(line.split()) > 1]
        ok = seen == hops
        ok_all &= ok
        print(f"{'ok  ' if ok else 'FAIL'} traceroute {target}: {seen}")
    return ok_all


def wait_ready(addresses, attempts):
    pending = list(addresses)
    for _ in range(attempts):
        got = collect(send_all(pending), 0.2)
        pending = [a for a in pending if not got[a]]
        if not pending:
            return True
    print(f"no NTP answer from {' '.join(pending)}", file=sys.stderr)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="responder JSON override (default: the running network's)")
    parser.add_argument("--ready", nargs="+", metavar="ADDR")
    parser.add_argument("--attempts", type=int, default=25)
    parser.add_argument("--trace", action="store_true", help="also run traceroute to the path targets")
    parser.add_argument("--no-dns", action="store_true")
    args = parser.parse_args()
    if args.ready:
        return 0 if wait_ready(args.ready, args.attempts) else 1
    config = args.config
    if config is None and os.path.exists(os.path.join(STATE_DIR, "responder.json")):
        config = os.path.join(STATE_DIR, "responder.json")
    ok = check_ntp(config)
    if not args.no_dns:
        ok &= check_dns()
    if args.trace:
        ok &= check_trace()
    print("selfcheck: " + ("all ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
