#!/usr/bin/python3
"""DNS responder for the quorvel test network (UDP, authoritative, tiny).

Answers three kinds of question:
  TXT  <reversed address>.asn.quorvel.example   IP-to-ASN records; the reversed
       form is the four octets of an IPv4 address in reverse order, or the 32
       hex nibbles of an IPv6 address from last to first. The answer comes from
       the longest matching prefix in ASN_PREFIXES.
  PTR  <reversed>.in-addr.arpa / <nibbles>.ip6.arpa   from PTR_NAMES.
  A / AAAA for every name in PTR_NAMES (the forward side of the same table).
Everything else is NXDOMAIN; a known name asked for another type gets an
empty NOERROR answer.

A JSON file given with --config may add or replace entries:
    {"asn": {"198.51.100.99/32": {"txt": ["64599 | 198.51.100.99/32 | ZZ | test | 2020-01-01"]}},
     "ptr": {"198.51.100.99": ["extra.quorvel.example."]}}
An ASN entry is {"txt": [strings...]} (an empty list means "the name exists
but has no TXT record") or {"rcode": "SERVFAIL"} / {"rcode": "REFUSED"}.

Standard library only; run with /usr/bin/python3.
"""

import argparse
import ipaddress
import json
import os
import signal
import socket
import struct
import sys
import time

ASN_ZONE = "asn.quorvel.example"


def _asn(number, prefix):
    return {"txt": [f"{number} | {prefix} | ZZ | test | 2020-01-01"]}


ASN_PREFIXES = {
    "198.51.100.0/24": _asn(64500, "198.51.100.0/24"),
    "198.51.100.64/29": _asn(64501, "198.51.100.64/29"),
    "198.51.100.72/29": _asn(64502, "198.51.100.72/29"),
    "198.18.0.0/15": _asn(64510, "198.18.0.0/15"),
    "2001:db8::/32": _asn(64500, "2001:db8::/32"),
    "2001:db8:2:1::/64": _asn(64501, "2001:db8:2:1::/64"),
    "2001:db8:2:2::/64": _asn(64502, "2001:db8:2:2::/64"),
    # Edge cases for lookup error handling.
    "198.51.100.251/32": {"txt": ["not-a-number | 198.51.100.251/32 | ZZ | test | 2020-01-01"]},
    "198.51.100.252/32": {"txt": []},
    "198.51.100.253/32": {"rcode": "SERVFAIL"},
}

PTR_NAMES = {
    "198.51.100.10": ["ntp.srv.quorvel.example."],
    "2001:db8:1::10": ["ntp.srv.quorvel.example."],
    "198.51.100.66": ["root.path.quorvel.example."],
    "2001:db8:2:1::2": ["root.path.quorvel.example."],
    "198.51.100.65": ["r1.path.quorvel.example."],
    "2001:db8:2:1::1": ["r1.path.quorvel.example."],
    "198.51.100.74": ["r2.path.quorvel.example."],
    "2001:db8:2:2::2": ["r2.path.quorvel.example."],
    "198.51.100.200": ["target.path.quorvel.example."],
    "2001:db8:3::200": ["target.path.quorvel.example."],
}

TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA = 1, 12, 16, 28
RCODES = {"NOERROR": 0, "SERVFAIL": 2, "NXDOMAIN": 3, "REFUSED": 5}
TTL = 60


def load_tables(config_path):
    asn = dict(ASN_PREFIXES)
    ptr = dict(PTR_NAMES)
    if config_path:
        with open(config_path, encoding="utf-8") as f:
            override = json.load(f)
        asn.update(override.get("asn", {}))
        ptr.update(override.get("ptr", {}))
    networks = sorted(((ipaddress.ip_network(p), v) for p, v in asn.items()),
                      key=lambda nv: nv[0].prefixlen, reverse=True)
    ptr_by_ip = {ipaddress.ip_address(a): names for a, names in ptr.items()}
    forward = {}
    for ip, names in ptr_by_ip.items():
        for name in names:
            forward.setdefault(name.rstrip(".").lower(), []).append(ip)
    return networks, ptr_by_ip, forward


def parse_reversed(labels):
    """Address from reversed labels (4 decimal octets or 32 nibbles), or None."""
    try:
        if len(labels) == 4:
            return ipaddress.IPv4Address(".".join(reversed(labels)))
        if len(labels) == 32 and all(len(x) == 1 for x in labels):
            return ipaddress.IPv6Address(int("".join(reversed(labels)), 16))
    except ValueError:
        return None
    return None


def parse_question(data):
    if len(data) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", data[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    pos, labels = 12, []
    while True:
        if pos >= len(data):
            return None
        length = data[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(data):
            return None
        labels.append(data[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(data):
        return None
    qtype, qclass = struct.unpack("!HH", data[pos:pos + 4])
    return ident, flags, labels, qtype, qclass, data[12:pos + 4]


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def rr(rtype, rdata):
    # Owner is the question name (compression pointer to offset 12).
    return struct.pack("!HHHIH", 0xC00C, rtype, 1, TTL, len(rdata)) + rdata


def txt_rdata(text):
    raw = text.encode("utf-8")
    chunks = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
    return b"".join(bytes([len(c)]) + c for c in chunks)


class Tables:
    def __init__(self, networks, ptr_by_ip, forward):
        self.networks = networks
        self.ptr_by_ip = ptr_by_ip
        self.forward = forward

    def answer(self, labels, qtype):
        """(rcode name, [answer records]) for a question."""
        lower = [x.lower() for x in labels]
        name = ".".join(lower)
        zone = ASN_ZONE.split(".")
        if lower[-len(zone):] == zone:
            ip = parse_reversed(lower[:-len(zone)])
            if ip is None:
                return "NXDOMAIN", []
            entry = next((v for net, v in self.networks
                          if net.version == ip.version and ip in net), None)
            if entry is None:
                return "NXDOMAIN", []
            if "rcode" in entry:
                return entry["rcode"], []
            if qtype != TYPE_TXT:
                return "NOERROR", []
            return "NOERROR", [rr(TYPE_TXT, txt_rdata(t)) for t in entry["txt"]]
        if lower[-2:] == ["in-addr", "arpa"] or lower[-2:] == ["ip6", "arpa"]:
            ip = parse_reversed(lower[:-2])
            if ip is None or ip not in self.ptr_by_ip:
                return "NXDOMAIN", []
            if qtype != TYPE_PTR:
                return "NOERROR", []
            return "NOERROR", [rr(TYPE_PTR, encode_name(n)) for n in self.ptr_by_ip[ip]]
        if name in self.forward:
            ips = self.forward[name]
            if qtype == TYPE_A:
                return "NOERROR", [rr(TYPE_A, ip.packed) for ip in ips if ip.version == 4]
            if qtype == TYPE_AAAA:
                return "NOERROR", [rr(TYPE_AAAA, ip.packed) for ip in ips if ip.version == 6]
            return "NOERROR", []
        return "NXDOMAIN", []


def respond(tables, data):
    q = parse_question(data)
    if q is None:
        return None, "unparsable"
    ident, flags, labels, qtype, qclass, question = q
    if qclass != 1 or not labels:
        rcode, answers = "REFUSED", []
    else:
        rcode, answers = tables.answer(labels, qtype)
    # QR, echo opcode and RD, authoritative, recursion "available" so stub
    # resolvers accept us as their server.
    out_flags = 0x8000 | (flags & 0x7800) | 0x0400 | (flags & 0x0100) | 0x0080 | RCODES[rcode]
    header = struct.pack("!HHHHHH", ident, out_flags, 1, len(answers), 0, 0)
    return header + question + b"".join(answers), f"{'.'.join(labels)} type={qtype} {rcode} {len(answers)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="198.51.100.53")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--config")
    parser.add_argument("--log")
    parser.add_argument("--pidfile")
    args = parser.parse_args()

    tables = Tables(*load_tables(args.config))
    log_file = open(args.log, "a", buffering=1, encoding="utf-8") if args.log else sys.stderr

    def log(msg):
        log_file.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {msg}\n")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))

    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.listen, args.port))
    if args.pidfile:
        with open(args.pidfile, "w", encoding="ascii") as f:
            f.write(f"{os.getpid()}\n")
    log(f"listening on {args.listen} port {args.port}")
    try:
        while True:
            data, peer = sock.recvfrom(4096)
            reply, summary = respond(tables, data)
            log(f"from {peer[0]}:{peer[1]} {summary}")
            if reply is not None:
                sock.sendto(reply, peer)
    finally:
        log("stopped")


if __name__ == "__main__":
    sys.exit(main())
