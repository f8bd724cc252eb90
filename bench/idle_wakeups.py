#!/usr/bin/python3
"""Wake-ups of the idle agent (driven by bench/run-idle-wakeups.sh).

One real `quorvel-agent monitor --no-ipv6` in its production set-up: the
fake central service over mutual TLS handing out empty batches, its MQTT
session with a local mosquitto (TLS with client certificates, the token as
password), spans and logs exported to the OTLP receiver of tests/otlp-peer.
Once the MQTT session is up and the agent has settled (SETTLE seconds), the
voluntary and involuntary context switches of each of its threads are read
from /proc/PID/task/*/status at the start and at the end of SECONDS seconds.

Prints one JSON line: per thread name (threads of one name summed) the
switches per second, and the whole process's.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_bench import API_KEY, ROOT, control, stop  # noqa: E402
from batch_cost import start_fake, start_receiver  # noqa: E402

TLS_NAME = "mon1.test.mon.quorvel.example"
TOKEN = "bench-idle-token-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(tmp, pki):
    port = free_port()
    passwd = f"{tmp}/passwd"
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, TLS_NAME, TOKEN], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = f"{tmp}/mosquitto.conf"
    with open(conf, "w") as f:
        f.write("\n".join([
            "per_listener_settings true", "persistence false", f"listener {port} 127.0.0.1",
            f"cafile {pki}/ca.pem", f"certfile {pki}/server.pem", f"keyfile {pki}/server.key",
            "require_certificate true", f"password_file {passwd}", "allow_anonymous false", "user root",
            f"log_dest file {tmp}/mosquitto.log", "log_type all", ""]))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return broker, port
        except OSError:
            time.sleep(0.05)
    stop(broker)
    raise RuntimeError("mosquitto not listening")


def switches(pid):
    """{tid: (name, voluntary, involuntary)} of every thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            out[tid] = (status["Name"].strip(), int(status["voluntary_ctxt_switches"]),
                        int(status["nonvoluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass
    return out


def main():
    agent, pki = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    settle = float(os.environ.get("IDLE_WAKEUPS_SETTLE_S", "20"))
    out = {"agent": agent, "seconds": seconds}
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-idle.") as tmp:
        broker, broker_port = start_broker(tmp, pki)
        fake, ports = start_fake(pki, None)
        rx, rx_port = start_receiver(pki)
        control(ports["control"], "POST", "/control/monitor", {
            "servers": [], "mqtt": {"host": "localhost", "port": broker_port, "jwt": TOKEN, "prefix": "/bench"}})
        state_dir = f"{tmp}/state"
        os.makedirs(f"{state_dir}/test", mode=0o700)
        with open(f"{state_dir}/test/state.json", "w") as f:
            json.dump({"API": {"APIKey": API_KEY}}, f)
        os.chmod(f"{state_dir}/test/state.json", 0o600)
        env = dict(os.environ, API_HOST=f"https://localhost:{ports['api']}",
                   DEVEL_API_SERVER=f"https://localhost:{ports['rpc']}", SSL_CERT_FILE=f"{pki}/ca.pem",
                   OTEL_EXPORTER_OTLP_ENDPOINT=f"https://localhost:{rx_port}")
        env.pop("MONITOR_DEBUG", None)
        agent_log = open(f"{tmp}/agent.log", "w")
        proc = subprocess.Popen([agent, "--env", "test", "--state-dir", state_dir, "monitor", "--no-ipv6"], env=env,
                                stdout=agent_log, stderr=agent_log)
        log = f"{tmp}/mosquitto.log"
        deadline = time.time() + 60
        connected = False
        while time.time() < deadline and proc.poll() is None and not connected:
            time.sleep(0.2)
            with open(log, errors="replace") as f:
                connected = "New client connected from" in f.read()
        out["mqtt_connected"] = connected
        if not connected:
            with open(f"{tmp}/agent.log", errors="replace") as f:
                out["agent_log_tail"] = f.read()[-2000:]
            with open(log, errors="replace") as f:
                out["broker_log_tail"] = f.read()[-1000:]
        if connected:
            time.sleep(settle)
            before = switches(proc.pid)
            time.sleep(seconds)
            after = switches(proc.pid)
            per_name = {}
            for tid, (name, vol, invol) in after.items():
                b = before.get(tid, (name, 0, 0))
                v = per_name.setdefault(name, [0, 0, 0])
                v[0] += vol - b[1]
                v[1] += invol - b[2]
                v[2] += 1
            out["threads"] = {name: {"count": n, "voluntary_per_s": round(v / seconds, 3),
                                     "involuntary_per_s": round(i / seconds, 3)}
                              for name, (v, i, n) in sorted(per_name.items())}
            out["total_per_s"] = round(sum(v + i for v, i, _ in per_name.values()) / seconds, 3)
            with open(log, errors="replace") as f:
                out["mqtt_connections"] = f.read().count("New client connected from")
        stop(proc)
        agent_log.close()
        stop(rx)
        stop(fake)
        stop(broker)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
