#!/usr/bin/python3
"""How soon `quorvel-agent check ADDR` sends its first packet after exec
(driven by bench/run-first-packet.sh).

A listener in the test network's server namespace binds one address of
198.18.0.0/15 (next to the wildcard chronyd, SO_REUSEADDR) and takes the
kernel's receive stamp of the first datagram (SO_TIMESTAMPNS, CLOCK_REALTIME).
The agent is started by fork + exec from here; the child reads CLOCK_REALTIME
just before execv. first_packet_ms = receive stamp minus that reading: exec,
dynamic loading, start-up, the check command's set-up and the send. The
listener never answers; the agent is killed once the packet is in.

Prints one JSON line: runs, min, median and max in ms.
"""

import json
import os
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

ADDR = "198.19.255.201"
LISTENER = r"""
import socket, struct, sys
SO_TIMESTAMPNS = 35  # Linux; the socket module does not name it
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
s.bind((sys.argv[1], 123))
print("ready", flush=True)
while True:
    data, anc, flags, peer = s.recvmsg(2048, 256)
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", payload[:16])
            print(sec * 1_000_000_000 + nsec, flush=True)
"""


def one_run(agent, listener):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        t0 = time.clock_gettime_ns(time.CLOCK_REALTIME)
        os.write(w, str(t0).encode())
        os.close(w)
        os.execv(agent, [agent, "check", ADDR])
    os.close(w)
    t0 = int(os.read(r, 64))
    os.close(r)
    try:
        ready, _, _ = select.select([listener.stdout], [], [], 5)
        if not ready:
            return None
        t1 = int(listener.stdout.readline())
        return (t1 - t0) / 1e6
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def main():
    agent = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    listener = subprocess.Popen(["ip", "netns", "exec", "qvt-srv", "/usr/bin/python3", "-c", LISTENER, ADDR],
                                stdout=subprocess.PIPE, text=True)
    try:
        if listener.stdout.readline().strip() != "ready":
            print(json.dumps({"error": "listener did not start"}))
            return 1
        times = []
        for _ in range(runs):
            t = one_run(agent, listener)
            if t is not None:
                times.append(t)
            time.sleep(0.05)
        if not times:
            print(json.dumps({"agent": agent, "error": "no packet arrived"}))
            return 1
        print(json.dumps({"agent": agent, "runs": len(times), "min_ms": round(min(times), 2),
                          "median_ms": round(statistics.median(times), 2), "max_ms": round(max(times), 2)}))
        return 0
    finally:
        listener.kill()
        listener.wait()


if __name__ == "__main__":
    sys.exit(main())
