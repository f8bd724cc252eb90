#!/usr/bin/env node
'use strict';
// The soak run: `quorvel-agent monitor` against the fake service for a long
// time with fast batches on both protocols and a service fault every few
// seconds, sampling the agent's resident memory, threads and open
// descriptors every 10 s. Prints the series and each one's slope, and fails
// when a series grows beyond noise, when the agent dies, when it submits a
// batch more than once beyond its logged retry, or when no batch gets
// through at all. Started by tests/soak/soak.sh (which brings up the test
// network); see that script for the command line.
//
//   node tests/soak/soak.js --binary AGENT --pki DIR --seconds N [--interval S] [--keep-log FILE]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const API_KEY = '50a0123456789abcdef0123456789abc';

function parseArgs(argv) {
  const o = { seconds: 3600, interval: 10 };
  for (let i = 0; i < argv.length; i++) {
    const v = () => argv[++i];
    switch (argv[i]) {
      case '--binary': o.binary = v(); break;
      case '--pki': o.pki = v(); break;
      case '--seconds': o.seconds = Number(v()); break;
      case '--interval': o.interval = Number(v()); break;
      case '--keep-log': o.keepLog = v(); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!o.binary || !o.pki || !(o.seconds > 0) || !(o.interval > 0)) {
    throw new Error('usage: soak.js --binary AGENT --pki DIR --seconds N [--interval S] [--keep-log FILE]');
  }
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startFake(pki) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(ROOT, 'fakeservice', 'server.js'), '--pki', pki,
      '--listen', '127.0.0.1,::1', '--api-key', API_KEY, '--quiet'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`fake service not ready: ${stderr}`)); }, 20000);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve({ child, ports: JSON.parse(line) });
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`fake service exited ${code}: ${stderr}`)); });
  });
}

async function control(ports, method, route, body) {
  const res = await fetch(`http://127.0.0.1:${ports.control}${route}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(10000),
  });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

// /proc of the agent: resident set (KiB), threads, open descriptors.
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// Least-squares slope of ys over xs.
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0, den = 0;
  for (let i = 0; i < n; i++) { num += (xs[i] - mx) * (ys[i] - my); den += (xs[i] - mx) ** 2; }
  return den === 0 ? 0 : num / den;
}
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// The faults mixed in, one at a time, each for the next call of its endpoint.
const FAULTS = [
  { GetServers: [{ httpStatus: 500, body: 'boom' }] },
  { SubmitResults: [{ reset: true }] },
  { GetServers: [{ connectError: 'unavailable', message: 'soak' }] },
  { SubmitResults: [{ truncate: 1 }] },
  { GetServers: [{ drop: true }] },
  { SubmitResults: [{ httpStatus: 503, body: '' }] },
  { GetServers: [{ httpStatus: 200, contentType: 'application/proto', bodyBase64: 'AAECAwQFBgcICQ==' }] },
  { SubmitResults: [{ connectError: 'permission_denied', message: 'soak' }] },
  { GetConfig: [{ httpStatus: 500, body: 'boom' }] },
  { GetServers: [{ reset: true }, { reset: true }] },
];

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-soak.'));
  const stateDir = path.join(dir, 'state', 'test');
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(stateDir, 'state.json'), JSON.stringify({ API: { APIKey: API_KEY } }), { mode: 0o600 });
  const logPath = o.keepLog || path.join(dir, 'agent.log');
  let failures = [];
  let fake, agent;
  try {
    fake = await startFake(o.pki);
    const { ports } = fake;
    await control(ports, 'POST', '/control/monitor', {
      samples: 1,
      servers: [{ ip: '198.51.100.10' }, { ip: '198.51.100.11' }, { ip: '198.51.100.20' },
        { ip: '2001:db8:1::10' }, { ip: '2001:db8:1::11' }],
    });
    // A batch at most every 200 ms per protocol: fast, without spinning.
    await control(ports, 'POST', '/control/script', { GetServers: { default: { delayMs: 200 } } });

    const log = fs.openSync(logPath, 'w');
    const env = { ...process.env };
    for (const k of ['DEPLOYMENT_MODE', 'STATE_DIRECTORY', 'RUNTIME_DIRECTORY', 'MONITOR_DEBUG']) delete env[k];
    Object.assign(env, {
      API_HOST: `https://localhost:${ports.api}`,
      DEVEL_API_SERVER: `https://localhost:${ports.rpc}`,
      SSL_CERT_FILE: path.join(o.pki, 'ca.pem'),
      OTEL_TRACES_EXPORTER: 'none',
      OTEL_LOGS_EXPORTER: 'none',
      // A small quarantine keeps an AddressSanitizer build's resident set
      // flat once the quarantine is full (the default holds 256 MiB).
      ASAN_OPTIONS: `${env.ASAN_OPTIONS ? env.ASAN_OPTIONS + ':' : ''}quarantine_size_mb=8`,
    });
    // As root the agent gets an empty /etc/default (the machine's defaults
    // file is not ours); unshare and sh exec, so the PID is the agent's.
    const argv = [o.binary, '--env', 'test', '--state-dir', path.join(dir, 'state'), 'monitor'];
    const cmd = process.getuid() === 0
      ? ['unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
        'mount -t tmpfs -o mode=0755,size=1m tmpfs /etc/default && exec "$@"', 'soak', ...argv]]
      : [argv[0], argv.slice(1)];
    agent = spawn(cmd[0], cmd[1], { env, stdio: ['ignore', log, log] });
    let exited = null;
    agent.once('exit', (code, signal) => { exited = { code, signal }; });

    const submits = new Map(); // batch id -> departures
    let accepted = 0, lastSeq = 0;
    async function collect() {
      const { calls } = await control(ports, 'GET', `/control/calls?since=${lastSeq}`);
      for (const c of calls) {
        // Only finished calls are counted; the rest are read again next time.
        if (c.status === null) break;
        lastSeq = c.seq;
        if (c.method !== 'SubmitResults' || !c.request) continue;
        submits.set(c.request.batchId, (submits.get(c.request.batchId) || 0) + 1);
        if (c.status === 200 && c.response && c.response.ok) accepted++;
      }
    }

    const series = [];
    const start = Date.now();
    let fault = 0;
    process.stdout.write(`soak: ${o.seconds} s, sampling every ${o.interval} s; agent log ${logPath}\n`);
    process.stdout.write('   t(s)   rss(KiB)  threads  fds  accepted\n');
    for (let next = 0; next <= o.seconds; next += o.interval) {
      // A fault every 2.5 s (a quarter of the interval) between samples.
      while (Date.now() - start < next * 1000) {
        await sleep(Math.min(2500, Math.max(0, next * 1000 - (Date.now() - start))));
        if (exited) break;
        if (Date.now() - start < next * 1000) {
          await control(ports, 'POST', '/control/script', FAULTS[fault++ % FAULTS.length]);
        }
      }
      if (exited) break;
      await collect();
      const s = { t: Math.round((Date.now() - start) / 1000), ...sample(agent.pid), accepted };
      series.push(s);
      process.stdout.write(`${String(s.t).padStart(7)} ${String(s.rssKiB).padStart(10)} ${String(s.threads).padStart(8)} ` +
        `${String(s.fds).padStart(4)} ${String(accepted).padStart(9)}\n`);
    }

    if (exited) {
      failures.push(`agent exited during the run: ${JSON.stringify(exited)}`);
    } else {
      agent.kill('SIGTERM');
      const t0 = Date.now();
      while (!exited && Date.now() - t0 < 15000) await sleep(50);
      if (!exited) { failures.push('agent did not stop within 15 s of SIGTERM'); agent.kill('SIGKILL'); }
      else if (exited.code !== 0) failures.push(`agent exited with ${JSON.stringify(exited)} after SIGTERM`);
      else process.stdout.write(`soak: agent stopped with status 0 in ${Date.now() - t0} ms\n`);
    }
    await sleep(200);
    await collect();

    // Growth beyond noise, after a warm-up (the first fifth, at least 30 s:
    // connection pools, thread stacks and allocator arenas fill up first).
    const warm = series.filter((s) => s.t >= Math.max(30, o.seconds / 5));
    if (warm.length < 4) {
      failures.push(`too few samples after the warm-up (${warm.length})`);
    } else {
      const xs = warm.map((s) => s.t);
      const third = Math.max(1, Math.floor(warm.length / 3));
      const limits = {
        // Allocator noise plus a few pooled buffers; a leak of a few hundred
        // bytes per batch over an hour is well above this.
        rssKiB: Math.max(8192, 0.1 * median(warm.map((s) => s.rssKiB))),
        threads: 2, // a batch's workers may be caught in a sample
        fds: 4,     // connections of the pool come and go
      };
      for (const key of ['rssKiB', 'threads', 'fds']) {
        const ys = warm.map((s) => s[key]);
        const k = slope(xs, ys);
        const growth = k * (xs[xs.length - 1] - xs[0]);
        const drift = median(ys.slice(-third)) - median(ys.slice(0, third));
        const verdict = Math.max(growth, drift) > limits[key] ? 'GROWS' : 'flat';
        process.stdout.write(`soak: ${key.padEnd(7)} slope ${(k * 3600).toFixed(1)}/h, growth over the window ` +
          `${growth.toFixed(1)}, last third - first third ${drift.toFixed(1)} (limit ${limits[key].toFixed(0)}): ${verdict}\n`);
        if (verdict !== 'flat') failures.push(`${key} grows: ${growth.toFixed(1)} over ${xs[xs.length - 1] - xs[0]} s`);
      }
    }

    // Duplicates: each second departure of a batch is the pool flusher's
    // logged retry.
    const text = fs.readFileSync(logPath, 'utf8');
    const retries = text.split('\n').filter((l) => l.includes('retrying request after pool flush') &&
      l.includes('/SubmitResults')).length;
    let resends = 0;
    for (const [id, n] of submits) {
      if (n > 2) failures.push(`batch ${id} left the agent ${n} times`);
      resends += n - 1;
    }
    if (resends !== retries) failures.push(`${resends} resent submissions but ${retries} logged retries`);
    if (accepted === 0) failures.push('no batch was accepted');
    const crashes = text.split('\n').filter((l) => /AddressSanitizer|runtime error:|LeakSanitizer/.test(l));
    if (crashes.length) failures.push(`sanitizer report in the agent log: ${crashes[0]}`);
    process.stdout.write(`soak: ${accepted} batches accepted, ${submits.size} submitted, ${resends} resends ` +
      `(${retries} logged), ${fault} faults injected\n`);
  } catch (e) {
    failures.push(String(e.stack || e));
  } finally {
    if (agent && agent.exitCode === null && agent.signalCode === null) agent.kill('SIGKILL');
    if (fake) fake.child.kill('SIGTERM');
    if (!o.keepLog && failures.length === 0) fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failures.length) {
    process.stdout.write(`soak: FAILED\n  ${failures.join('\n  ')}\n  (agent log: ${logPath})\n`);
    process.exit(1);
  }
  process.stdout.write('soak: passed\n');
}

main();
