#!/usr/bin/python3
"""Refuses to build the test network where its prefixes are already in use.

Checks every interface address, every route of every table (except default
routes), the resolvers of /etc/resolv.conf, the addresses the package
registries resolve to, and proxy hosts from the environment. Prints one line
per clash and exits 1 if there is any; resolution failures are not clashes.
Standard library only; run with /usr/bin/python3.
"""

import ipaddress
import json
import os
import socket
import subprocess
import sys
import urllib.parse

TEST_PREFIXES = [ipaddress.ip_network(p) for p in
                 ("198.51.100.0/24", "198.18.0.0/15", "2001:db8::/32")]
REGISTRY_HOSTS = ["registry.npmjs.org", "deb.debian.org", "security.debian.org"]


def clashes(what, network):
    return [f"{what} {network} overlaps test prefix {p}"
            for p in TEST_PREFIXES if p.version == network.version and p.overlaps(network)]


def ip_json(*args):
    out = subprocess.run(["ip", "-j", *args], capture_output=True, text=True, timeout=5, check=True)
    return json.loads(out.stdout or "[]")


def check_interfaces():
    found = []
    for link in ip_json("addr", "show"):
        for a in link.get("addr_info", []):
            net = ipaddress.ip_interface(f"{a['local']}/{a.get('prefixlen', 32)}").network
            found += clashes(f"address {a['local']} on {link.get('ifname')}:", net)
    return found


def check_routes():
    found = []
    for family in ("-4", "-6"):
        for r in ip_json(family, "route", "show", "table", "all"):
            dst = r.get("dst", "default")
            if dst == "default":
                continue
            try:
                net = ipaddress.ip_network(dst, strict=False)
            except ValueError:
                continue
            if net.prefixlen == 0:
                continue
            found += clashes(f"route {dst} (table {r.get('table', 'main')}, dev {r.get('dev', '-')}):", net)
    return found


def check_resolvers():
    found = []
    try:
        with open("/etc/resolv.conf", encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] == "nameserver":
                    try:
                        ip = ipaddress.ip_address(parts[1].split("%")[0])
                    except ValueError:
                        continue
                    found += clashes("resolver", ipaddress.ip_network(ip))
    except OSError:
        pass
    return found


def check_hosts():
    hosts = list(REGISTRY_HOSTS)
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        value = os.environ.get(var)
        if value:
            host = urllib.parse.urlsplit(value if "//" in value else "//" + value).hostname
            if host:
                hosts.append(host)
    found = []
    socket.setdefaulttimeout(3)
    for host in hosts:
        try:
            infos = socket.getaddrinfo(host, None)
        except OSError:
            continue
        for ip in {i[4][0] for i in infos}:
            found += clashes(f"host {host} resolves to", ipaddress.ip_network(ip.split("%")[0]))
    return found


def main():
    found = check_interfaces() + check_routes() + check_resolvers() + check_hosts()
    for line in found:
        print(f"testnet: refusing: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
