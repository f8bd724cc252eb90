#!/usr/bin/python3
"""Footprint of an idle monitor (driven by bench/run-footprint.sh).

Starts a fresh fake central service whose batches are always empty and the
agent's `monitor --no-ipv6` from a fresh state directory against it, waits
until the agent is idle and prints where its resident memory goes:

  idle       the fake service has answered at least `--min-polls` (3) GetServers
             calls (the local clock check is over and the monitor polls
             empty batches) and VmRSS has not changed over the last
             `--settle` (5) seconds (sampled every 0.5 s; at most `--timeout`, 90 s)
  summary    VmRSS, VmHWM, Rss/Pss/anonymous/private from smaps_rollup and
             the thread count
  table      one row per mapped file (the executable and every shared
             library, by path) and per kind of anonymous memory (heap,
             thread stacks and other anonymous mappings, the main stack,
             vdso/vvar), from /proc/PID/smaps, largest RSS first: RSS, PSS,
             private (of it dirty), shared, and the mapping count

Thread stacks are the writable anonymous mappings right above a guard page;
the glibc arenas of other threads (64 MiB reservations, mostly PROT_NONE)
count with the other anonymous memory, the main thread's heap is [heap].
"private" is clean + dirty pages that no other process maps; "dirty" is the
part written to (relocated data, heap, stacks), which only swap could free.

PSS divides each shared page among the processes that map it, so it depends
on what else runs on the machine: RSS is the figure to compare, PSS shows how
much of it other processes share. Output: Markdown, ready for
docs/performance.md; `--json` prints one JSON object instead.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_bench import control, start_agent, start_fake, stop  # noqa: E402


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    kib = lambda k: int(fields[k].split()[0]) if k in fields else 0
    return {"rss_kib": kib("VmRSS"), "hwm_kib": kib("VmHWM"), "threads": int(fields["Threads"])}


def rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def mappings(pid):
    """Yields (start, end, perms, path, counters in KiB) for every mapping of smaps."""
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                if current:
                    yield current
                start, end = (int(x, 16) for x in head[0].split("-"))
                path = head[5].strip() if len(head) > 5 else ""
                current = (start, end, head[1], path, {})
            elif current and len(head) == 3 and head[2] == "kB":
                current[4][head[0].rstrip(":")] = int(head[1])
    if current:
        yield current


def table(pid):
    rows = {}
    guard_end = None  # end of the last anonymous PROT_NONE mapping of one guard's size
    for start, end, perms, path, c in mappings(pid):
        if path.startswith("/"):
            name = path.replace(" (deleted)", "")
        elif path == "[heap]":
            name = "[heap]"
        elif path == "[stack]":
            name = "[stack] (main thread)"
        elif path.startswith("["):
            name = path
        elif perms.startswith("rw") and guard_end == start and end - start < 64 * 1024 * 1024:
            # A thread stack sits right above its guard page(s); a malloc arena's
            # heap is a 64 MiB reservation whose unused part follows it.
            name = "[anon: thread stacks]"
        elif perms.startswith("---"):
            name = "[anon: guards, reserved]"
        else:
            name = "[anon: malloc arenas, other]"
        guard_end = end if not path and perms.startswith("---") and end - start <= 64 * 1024 else None
        row = rows.setdefault(name, {"rss": 0, "pss": 0, "private": 0, "dirty": 0, "shared": 0, "maps": 0})
        row["rss"] += c.get("Rss", 0)
        row["pss"] += c.get("Pss", 0)
        row["private"] += c.get("Private_Clean", 0) + c.get("Private_Dirty", 0)
        row["dirty"] += c.get("Private_Dirty", 0)
        row["shared"] += c.get("Shared_Clean", 0) + c.get("Shared_Dirty", 0)
        row["maps"] += 1
    return sorted(({"name": k, **v} for k, v in rows.items()), key=lambda r: (-r["rss"], r["name"]))


def wait_idle(proc, ports, min_polls, settle, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        calls = control(ports["control"], "GET", "/control/calls?method=GetServers")["calls"]
        if len([c for c in calls if c.get("status") == 200]) >= min_polls:
            break
        if proc.poll() is not None:
            return False
        time.sleep(0.2)
    else:
        return False
    last, since = None, time.time()
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        rss = status(proc.pid)["rss_kib"]
        if rss != last:
            last, since = rss, time.time()
        elif time.time() - since >= settle:
            return True
        time.sleep(0.5)
    return False


def mib(kib):
    return f"{kib / 1024:.2f}"


def print_markdown(result):
    s = result["summary"]
    print(f"Idle monitor: RSS {mib(s['rss_kib'])} MiB, PSS {mib(s['pss_kib'])} MiB, "
          f"anonymous {mib(s['anonymous_kib'])} MiB, private {mib(s['private_kib'])} MiB, "
          f"peak {mib(s['hwm_kib'])} MiB, {s['threads']} threads, {s['mapped_files']} mapped files "
          f"(after {result['seconds']:.0f} s)")
    print()
    print("| mapping | RSS KiB | PSS KiB | private KiB | of it dirty | shared KiB | maps |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in result["table"]:
        name = os.path.basename(r["name"]) if r["name"].startswith("/") else r["name"]
        print(f"| {name} | {r['rss']} | {r['pss']} | {r['private']} | {r['dirty']} | {r['shared']} | {r['maps']} |")
    t = result["table"]
    print(f"| total | {sum(r['rss'] for r in t)} | {sum(r['pss'] for r in t)} | "
          f"{sum(r['private'] for r in t)} | {sum(r['dirty'] for r in t)} | {sum(r['shared'] for r in t)} | {sum(r['maps'] for r in t)} |")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("agent")
    p.add_argument("pki")
    p.add_argument("--min-polls", type=int, default=3, help="GetServers answers before idle (default 3)")
    p.add_argument("--settle", type=float, default=5, help="seconds of unchanged VmRSS (default 5)")
    p.add_argument("--timeout", type=float, default=90, help="give up after this many seconds (default 90)")
    p.add_argument("--detail", metavar="SUBSTRING", action="append", default=[],
                   help="also list each mapping whose path contains SUBSTRING (size, RSS, PSS, dirty)")
    p.add_argument("--json", action="store_true")
    args = p.parse_args()

    fake, ports = start_fake(args.pki)
    try:
        with tempfile.TemporaryDirectory(prefix="quorvel-bench-footprint.") as tmp:
            control(ports["control"], "POST", "/control/monitor", {"servers": []})
            t0 = time.time()
            proc = start_agent(args.agent, args.pki, ports, f"{tmp}/state")
            try:
                if not wait_idle(proc, ports, args.min_polls, args.settle, args.timeout):
                    print(json.dumps({"error": "the monitor did not become idle", "exit": proc.poll()}))
                    return 1
                st, ru, tb = status(proc.pid), rollup(proc.pid), table(proc.pid)
                detail = [{"path": path, "perms": perms, "size_kib": (end - start) // 1024, "rss": c.get("Rss", 0),
                           "pss": c.get("Pss", 0), "dirty": c.get("Private_Dirty", 0) + c.get("Shared_Dirty", 0)}
                          for start, end, perms, path, c in mappings(proc.pid)
                          if any(d in path for d in args.detail)]
                result = {
                    "seconds": time.time() - t0,
                    "summary": {
                        "rss_kib": st["rss_kib"], "hwm_kib": st["hwm_kib"], "threads": st["threads"],
                        "pss_kib": ru.get("Pss", 0), "anonymous_kib": ru.get("Anonymous", 0),
                        "private_kib": ru.get("Private_Clean", 0) + ru.get("Private_Dirty", 0),
                        "mapped_files": sum(1 for r in tb if r["name"].startswith("/")),
                    },
                    "table": tb,
                    "detail": detail,
                }
            finally:
                rc = stop(proc)
    finally:
        stop(fake)
    result["exit"] = rc
    if args.json:
        print(json.dumps(result))
    else:
        print_markdown(result)
        if detail:
            print()
            print("| mapping | perms | size KiB | RSS KiB | PSS KiB | dirty KiB |")
            print("|---|---|---:|---:|---:|---:|")
            for d in detail:
                print(f"| {os.path.basename(d['path'])} | {d['perms']} | {d['size_kib']} | {d['rss']} | "
                      f"{d['pss']} | {d['dirty']} |")
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
