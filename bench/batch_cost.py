#!/usr/bin/python3
"""The whole CPU cost of a small batch (driven by bench/run-batch-cost.sh).

One real `quorvel-agent monitor --no-ipv6` against the fake central service
over mutual TLS, with the OTLP receiver of tests/otlp-peer taking its spans
and logs (mutual TLS, connections kept open as a collector does). The service
hands out a batch of SERVERS distinct addresses of 198.18.0.0/15 (answered
by the test network's chronyd), `Samples` = 3, at most once every INTERVAL
ms; in between the agent polls empty batches with its usual back-off, as in
production (about one batch every 11 s with the defaults).

After the first batch has been submitted the agent's CPU time is counted
over the next BATCHES batch cycles (submission to submission): everything the
process does, the two RPCs per batch, the empty polls, the measurement, the
span and log exports, the idle wake-ups in between. Reported:

  cpu_ms_per_batch   task-clock of all the agent's threads (perf stat -p,
                     threads started later included) over the cycles,
                     divided by BATCHES; "proc_ms_per_batch" is the same from
                     /proc/PID/stat (10 ms ticks over the whole span)
  connections        distinct client ports of the RPC calls of those cycles
                     (a kept connection is one port), and how many of the
                     connections' handshakes resumed a TLS session
  rpc_calls          RPC calls of those cycles
  thread_ms_per_batch  the same CPU time split by thread name, from each
                     thread's /proc/PID/task/TID/schedstat (nanoseconds):
                     threads of one name summed; time of threads that ended
                     during the cycles is in "ended"

Environment: BATCH_COST_KEEPALIVE_MS sets the fake service's idle keep-alive
(default Node's 5000 ms: the service closes the idle connection between most
batches, so the next one is a new connection); BATCH_COST_RX_KEEPALIVE_MS sets the OTLP receiver's
(Node's default 5000 ms); BATCH_COST_AGENT_OPENSSL_CONF runs the agent alone
with that OPENSSL_CONF (e.g. an empty file: OpenSSL's built-in defaults
instead of the machine's system-wide TLS settings); BATCH_COST_OTLP=0 runs without
the OTLP receiver (the exporters then point at a closed port);
BATCH_COST_PROFILE=FILE records a perf profile (cpu-clock, DWARF call graphs)
of those cycles into FILE instead of counting; BATCH_COST_OTLP_DUMP=FILE writes
the receiver's line per export request (path, encoding, decoded request, the
time it arrived) into FILE.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_bench import API_KEY, ROOT, addresses, control, proc_sample, stop  # noqa: E402


def start_fake(pki, keepalive_ms):
    args = ["node", f"{ROOT}/fakeservice/server.js", "--pki", pki, "--listen", "127.0.0.1", "--api-key", API_KEY,
            "--quiet"]
    if keepalive_ms is not None:
        args += ["--keep-alive-ms", str(keepalive_ms)]
    fake = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return fake, json.loads(fake.stdout.readline())


def start_receiver(pki):
    dump = os.environ.get("BATCH_COST_OTLP_DUMP")
    args = ["node", f"{ROOT}/tests/otlp-peer/receiver.js", "--pki", pki, "--keep-alive"]
    if os.environ.get("BATCH_COST_RX_KEEPALIVE_MS"):
        args += ["--idle-timeout-ms", os.environ["BATCH_COST_RX_KEEPALIVE_MS"]]
    rx = subprocess.Popen(args if dump else args + ["--quiet"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True)
    port = json.loads(rx.stdout.readline())["port"]
    if dump:
        def copy():
            with open(dump, "w") as out:
                for line in rx.stdout:
                    try:
                        out.write(json.dumps(dict(json.loads(line), arrived=time.time())) + "\n")
                    except ValueError:
                        out.write(line)
        threading.Thread(target=copy, daemon=True).start()
    return rx, port


def submissions(port):
    calls = control(port, "GET", "/control/calls?method=SubmitResults")["calls"]
    return [c for c in calls if c.get("status") == 200]


def thread_cpu(pid):
    """Nanoseconds on the CPU so far, by thread id: (name, ns)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = (name, int(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            pass
    return out


def thread_split(before, after, total_ns, batches):
    by_name = {}
    for tid, (name, ns) in after.items():
        by_name[name] = by_name.get(name, 0) + ns - (before[tid][1] if tid in before else 0)
    ended = total_ns - sum(by_name.values())
    if ended > 0:
        by_name["ended"] = ended
    return {k: round(v / 1e6 / batches, 3) for k, v in sorted(by_name.items(), key=lambda kv: -kv[1])}


def proc_cpu(pid):
    s = proc_sample(pid)
    return s["cpu"] if s else 0.0


def perf_stat(pid):
    profile = os.environ.get("BATCH_COST_PROFILE")
    if profile:
        return subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "20000", "--call-graph", "dwarf",
                                 "-o", profile, "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock", "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def perf_result(perf):
    perf.send_signal(signal.SIGINT)
    _, err = perf.communicate(timeout=30)
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "task-clock":
            try:
                return float(fields[0])  # milliseconds
            except ValueError:
                return None
    return None


def main():
    agent, pki = sys.argv[1], sys.argv[2]
    servers = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    batches = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    interval_ms = int(sys.argv[5]) if len(sys.argv) > 5 else 8000
    keepalive = os.environ.get("BATCH_COST_KEEPALIVE_MS")
    keepalive = int(keepalive) if keepalive else None
    with_otlp = os.environ.get("BATCH_COST_OTLP", "1") != "0"

    fake, ports = start_fake(pki, keepalive)
    rx, rx_port = start_receiver(pki) if with_otlp else (None, 9)
    control(ports["control"], "POST", "/control/monitor", {
        "samples": 3, "batchIntervalMs": interval_ms, "servers": [{"ip": ip} for ip in addresses(servers)]})
    out = {"agent": agent, "servers": servers, "batches": batches, "interval_ms": interval_ms,
           "keepalive_ms": keepalive if keepalive is not None else 5000, "otlp": with_otlp,
           "rx_keepalive_ms": int(os.environ.get("BATCH_COST_RX_KEEPALIVE_MS") or 5000),
           "agent_openssl_conf": os.environ.get("BATCH_COST_AGENT_OPENSSL_CONF")}
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-cost.") as tmp:
        state_dir = f"{tmp}/state"
        os.makedirs(f"{state_dir}/test", mode=0o700)
        with open(f"{state_dir}/test/state.json", "w") as f:
            json.dump({"API": {"APIKey": API_KEY}}, f)
        os.chmod(f"{state_dir}/test/state.json", 0o600)
        env = dict(os.environ, API_HOST=f"https://localhost:{ports['api']}",
                   DEVEL_API_SERVER=f"https://localhost:{ports['rpc']}", SSL_CERT_FILE=f"{pki}/ca.pem",
                   OTEL_EXPORTER_OTLP_ENDPOINT=f"https://localhost:{rx_port}")
        env.pop("MONITOR_DEBUG", None)
        if os.environ.get("BATCH_COST_AGENT_OPENSSL_CONF"):
            env["OPENSSL_CONF"] = os.environ["BATCH_COST_AGENT_OPENSSL_CONF"]
        proc = subprocess.Popen([agent, "--env", "test", "--state-dir", state_dir, "monitor", "--no-ipv6"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60 + batches * (interval_ms / 1000 + 15)
        perf = None
        start = None
        first_seq = None
        while time.time() < deadline and proc.poll() is None:
            time.sleep(0.05)
            done = submissions(ports["control"])
            if start is None and done:
                perf = perf_stat(proc.pid)
                time.sleep(0.3)  # perf attached; the agent is idle after a submission
                start = proc_cpu(proc.pid)
                threads_start = thread_cpu(proc.pid)
                first_seq = done[0]["seq"]
            if start is not None and len(done) >= batches + 1:
                end = proc_cpu(proc.pid)
                threads_end = thread_cpu(proc.pid)
                task_ms = perf_result(perf)
                break
        else:
            out["error"] = "fewer batches than asked for"
            end, task_ms = None, None
            if perf:
                perf.kill()
        stop(proc)
    if end is not None:
        calls = [c for c in control(ports["control"], "GET", "/control/calls")["calls"]
                 if c["seq"] > first_seq and c.get("kind") == "rpc"]
        conns = {}
        for c in calls:
            conns.setdefault(c.get("remotePort"), c.get("tlsResumed"))
        out.update({
            "cpu_ms_per_batch": round(task_ms / batches, 2) if task_ms is not None else None,
            "proc_ms_per_batch": round((end - start) * 1000 / batches, 2),
            "thread_ms_per_batch": thread_split(threads_start, threads_end, task_ms * 1e6, batches)
            if task_ms is not None else None,
            "rpc_calls": len(calls),
            "connections": len(conns),
            "resumed": sum(1 for r in conns.values() if r),
            "failed": sum(1 for s in submissions(ports["control"])[1:batches + 1]
                          for r in s.get("results", []) if r.get("error")),
        })
    stop(fake)
    if rx:
        stop(rx)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
