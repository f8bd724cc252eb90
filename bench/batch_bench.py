#!/usr/bin/python3
"""Batch processing of the real agent at scale (driven by bench/run-batch.sh).

For each batch size N: a fresh fake central service hands the agent one batch
of N servers, distinct addresses of 198.18.0.0/15 (all answered by the test
network's chronyd), and nothing afterwards. The agent runs `monitor --no-ipv6`
(not --once, which cuts batches to 9 servers) from a fresh state directory.
Its /proc entries are sampled every 20 ms. Reported per N:

  batch_s    SubmitResults arrival minus GetServers arrival at the fake service
  cpu_s      agent user+system CPU time between those two moments
  peak_mib   VmHWM of the agent (its whole life: start-up, local check, batch)
  threads    peak /proc/PID/status Threads
  peak_fds   peak count of /proc/PID/fd (open descriptors)
  idle_mib   VmRSS 20 s after the batch, while the agent polls empty batches
  failed     submitted results carrying an error
  cpu_us_per_query  cpu_s over the N x samples NTP queries of the batch
  user_us_per_query the user-space part of it (the rest is the kernel's: the
                    network stack, on the test network the server's receive
                    path too, which runs on the sending CPU)
  server_drops      datagrams the server namespace dropped for a full receive
                    buffer during the run (UDP RcvbufErrors): each lost query
                    costs its check a 3 s time-out, so a slow run with drops
                    is the test server's limit, not the agent's
  agent_drops       the same count in the agent's own network namespace:
                    answers lost because the agent's sockets were full

Then one idle run: a monitor whose service never has servers, VmRSS after 30 s.
Prints one JSON object per line.

Environment: BATCH_BENCH_SETTLE_S (20) is how long after the batch idle_mib
is read; BATCH_BENCH_IDLE=0 skips the idle run (for quick comparisons).
Every output line names the agent binary ("agent"), so runs of several
builds can be told apart.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API_KEY = "bench0123456789abcdef0123456789ab"


def control(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def iso(t):
    return datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()


def proc_sample(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        user, system = int(fields[11]) / ticks, int(fields[12]) / ticks
        cpu = user + system
        kib = lambda k: int(status[k].split()[0]) if k in status else 0
        return {"t": time.time(), "cpu": cpu, "user": user, "rss": kib("VmRSS"), "hwm": kib("VmHWM"),
                "threads": int(status["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd"))}
    except (OSError, KeyError, ValueError, IndexError):
        return None


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            s = proc_sample(self.pid)
            if s:
                self.samples.append(s)
            time.sleep(0.02)

    def cpu_at(self, t, key="cpu"):
        best = None
        for s in self.samples:
            if s["t"] <= t:
                best = s
        return best[key] if best else 0.0


def addresses(n):
    # 198.18.0.1 upwards through 198.19.255.254, skipping .0 and .255 of
    # every /24.
    out, i = [], 0
    while len(out) < n:
        i += 1
        a, b = divmod(i, 256)
        if b in (0, 255):
            continue
        out.append(f"198.{18 + a // 256}.{a % 256}.{b}")
    return out


def server_drops(netns="qvt-srv"):
    try:
        cmd = ["ip", "netns", "exec", netns, "cat", "/proc/net/snmp"] if netns else ["cat", "/proc/net/snmp"]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
        rows = [line.split() for line in out.splitlines() if line.startswith("Udp:")]
        header, values = rows[0], rows[1]
        return int(values[header.index("RcvbufErrors")])
    except (OSError, IndexError, ValueError, subprocess.SubprocessError):
        return 0


def start_fake(pki):
    fake = subprocess.Popen(["node", f"{ROOT}/fakeservice/server.js", "--pki", pki, "--listen", "127.0.0.1,::1",
                             "--api-key", API_KEY, "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ports = json.loads(fake.stdout.readline())
    return fake, ports


def start_agent(agent, pki, ports, state_dir):
    os.makedirs(f"{state_dir}/test", mode=0o700)
    with open(f"{state_dir}/test/state.json", "w") as f:
        json.dump({"API": {"APIKey": API_KEY}}, f)
    os.chmod(f"{state_dir}/test/state.json", 0o600)
    env = dict(os.environ, API_HOST=f"https://localhost:{ports['api']}",
               DEVEL_API_SERVER=f"https://localhost:{ports['rpc']}", SSL_CERT_FILE=f"{pki}/ca.pem")
    env.pop("MONITOR_DEBUG", None)
    return subprocess.Popen([agent, "--env", "test", "--state-dir", state_dir, "monitor", "--no-ipv6"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def run_batch(agent, pki, n, samples):
    fake, ports = start_fake(pki)
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-batch.") as tmp:
        # One batch, then empty answers for an hour.
        control(ports["control"], "POST", "/control/monitor", {
            "samples": samples, "batchIntervalMs": 3600_000,
            "servers": [{"ip": ip} for ip in addresses(n)]})
        drops_before = server_drops()
        agent_drops_before = server_drops(None)
        proc = start_agent(agent, pki, ports, f"{tmp}/state")
        sampler = Sampler(proc.pid)
        sampler.start()
        submit = None
        deadline = time.time() + 120
        while time.time() < deadline and submit is None:
            time.sleep(0.2)
            calls = control(ports["control"], "GET", "/control/calls?method=SubmitResults")["calls"]
            done = [c for c in calls if c.get("status") == 200]
            submit = done[0] if done else None
        get = [c for c in control(ports["control"], "GET", "/control/calls?method=GetServers")["calls"]
               if c.get("batchId")]
        drops = server_drops() - drops_before
        agent_drops = server_drops(None) - agent_drops_before
        time.sleep(float(os.environ.get("BATCH_BENCH_SETTLE_S", "20")))
        idle = proc_sample(proc.pid)
        sampler.stop.set()
        sampler.join()
        rc = stop(proc)
    stop(fake)
    if submit is None or not get:
        return {"servers": n, "error": "no batch submitted"}
    t0, t1 = iso(get[0]["time"]), iso(submit["time"])
    results = submit.get("results", [])
    cpu = sampler.cpu_at(t1 + 0.05) - sampler.cpu_at(t0)
    user = sampler.cpu_at(t1 + 0.05, "user") - sampler.cpu_at(t0, "user")
    return {
        "agent": agent, "servers": n, "samples": samples, "results": len(results),
        "failed": sum(1 for r in results if r.get("error")),
        "batch_s": round(t1 - t0, 3),
        "cpu_s": round(cpu, 2),
        "cpu_us_per_query": round(cpu / (n * samples) * 1e6, 1),
        "user_us_per_query": round(user / (n * samples) * 1e6, 1),
        "server_drops": drops,
        "agent_drops": agent_drops,
        "peak_mib": round(max(s["hwm"] for s in sampler.samples) / 1024, 1),
        "threads": max(s["threads"] for s in sampler.samples),
        "peak_fds": max(s["fds"] for s in sampler.samples),
        "idle_mib": round(idle["rss"] / 1024, 1) if idle else None,
        "exit": rc,
    }


def run_idle(agent, pki, seconds=30):
    fake, ports = start_fake(pki)
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-idle.") as tmp:
        control(ports["control"], "POST", "/control/monitor", {"servers": []})
        proc = start_agent(agent, pki, ports, f"{tmp}/state")
        time.sleep(seconds)
        s = proc_sample(proc.pid)
        rc = stop(proc)
    stop(fake)
    return {"idle_seconds": seconds, "rss_mib": round(s["rss"] / 1024, 1), "peak_mib": round(s["hwm"] / 1024, 1),
            "threads": s["threads"], "exit": rc}


def main():
    agent, pki = sys.argv[1], sys.argv[2]
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    sizes = [int(x) for x in sys.argv[4:]] or [1, 1000, 5000]
    for n in sizes:
        print(json.dumps(run_batch(agent, pki, n, samples)), flush=True)
    if os.environ.get("BATCH_BENCH_IDLE", "1") != "0":
        print(json.dumps(run_idle(agent, pki)), flush=True)


if __name__ == "__main__":
    main()
