#!/usr/bin/env node
'use strict';
// The soak run: `quorvel-agent monitor` against the fake service, mosquitto
// and the OTLP receiver with every lifetime shortened, so that an hour holds
// what months bring: client certificates that live a few minutes (renewed at
// two thirds of their life, now and then refused once and issued late), MQTT
// tokens replaced every minute or so, the broker restarted and the collector
// down for minutes, a configuration change every few seconds (sample count,
// base checks, broker and token, NAT address, batches with and without their
// own configuration), state.json rewritten by `quorvel-agent setup` from
// another process, and a service fault (resets, 503s, hangs, ...) every few
// seconds in between.
//
// The fake service keeps the ledger of tickets and certificates; at the end
// the run prints a table (events, tickets issued / answered / refused /
// outstanding / lost, duplicates against logged retries, the longest gap
// between submissions against the backoff's bound, and resident memory,
// threads, descriptors and CPU at start, middle and end) and fails on a lost
// ticket, a duplicate without a logged retry, growth, a sanitizer report, or
// an agent that dies. Started by tests/soak/soak.sh (which brings up the
// test network); see that script for the command line.
//
//   node tests/soak/soak.js --binary AGENT --pki DIR --seconds N [--interval S] [--keep-log FILE]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { Broker, Collector, runSetup, sleep } = require('./peers');

const ROOT = path.resolve(__dirname, '..', '..');
const API_KEY = '50a0123456789abcdef0123456789abc';
const TLS_NAME = 'mon1.test.mon.quorvel.example';

// The agent's batch backoff (3 s growing by 1.5 to 2 min, plus or minus 30 %)
// and the longest a request may take (the client's whole-request timeout):
// no two submissions of a protocol may lie further apart than their sum.
const BACKOFF_CEILING_S = 120 * 1.3;
const REQUEST_TIMEOUT_S = 30;
// A batch handed out this close to the agent's stop may still be in flight.
const IN_FLIGHT_S = 30;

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

// The compressed calendar. The certificate lifetime sets the pace: 4 minutes
// in a run of 8 minutes or more, else half the run (at least a minute), so a
// short run still sees renewals. Everything else is a fraction of it.
function calendar(seconds) {
  const life = Math.round(Math.min(240, Math.max(60, seconds / 2)));
  return {
    certificateLifetime: life,
    setupEvery: life / 10,          // each rewrite of state.json makes the agent reload (and renew when due)
    refuseEveryNthRenewal: 3,       // every third certificate request is answered 500 once
    tokenEvery: life / 4,           // a new MQTT token (service first, broker 10 s later)
    brokerRestartEvery: life * 0.75,
    collectorDownEvery: life * 1.25,
    collectorDownFor: life / 2,
    configEvery: 3,
    faultEvery: 8,                  // sparse enough that the batch backoff starts over between faults
  };
}

function startFake(pki) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(ROOT, 'fakeservice', 'server.js'), '--pki', pki,
      '--listen', '127.0.0.1,::1', '--api-key', API_KEY, '--keep-calls', '20000', '--quiet'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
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

// /proc of the agent: resident set (KiB), threads, open descriptors, CPU
// seconds so far (user + system).
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(f[11]) + Number(f[12])) / 100; // utime, stime in USER_HZ (100)
  const kinds = {};
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = '?';
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch (e) { /* closed meanwhile */ }
    const kind = /^(socket|pipe|anon_inode:[^\]]*)/.exec(target);
    const k = kind ? kind[1].replace('anon_inode:', '').replace(/[[\]]/g, '') : 'file';
    kinds[k] = (kinds[k] || 0) + 1;
  }
  const fdKinds = Object.entries(kinds).sort().map(([k, n]) => `${k}:${n}`).join(',');
  return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length, cpu, fdKinds };
}

function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0, den = 0;
  for (let i = 0; i < n; i++) { num += (xs[i] - mx) * (ys[i] - my); den += (xs[i] - mx) ** 2; }
  return den === 0 ? 0 : num / den;
}
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// The service faults mixed in, one at a time, each for the next call of its
// endpoint. Refusals of SubmitResults (503, permission denied, a hang
// without processing) are the service's own: their tickets are not counted
// as lost.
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
  { SubmitResults: [{ hang: true }] },
  { GetServers: [{ hang: true }] },
  { config: [{ httpStatus: 503, body: 'busy' }] },
  { SubmitResults: [{ delayMs: 3000 }] },
];

const V4 = ['198.51.100.10', '198.51.100.11', '198.51.100.12', '198.51.100.13'];
const V6 = ['2001:db8:1::10', '2001:db8:1::11', '2001:db8:1::12', '2001:db8:1::13'];

// The n-th configuration change: sample count, base checks, NAT address,
// broker host and whether batches carry their own configuration.
function configChange(n, broker, token) {
  const k = n % 3;
  return {
    samples: 1 + (n % 3),
    baseChecks: { v4: V4.slice(1 + (n % 2), 4), v6: V6.slice(1 + (n % 2), 4) },
    // The agent sends from its NAT address, so it must be one of the host's:
    // the monitor's own address here (an address the host lacks makes every
    // check fail locally).
    ipv4: { natIp: n % 4 === 1 ? '198.51.100.1' : '' },
    ipv6: { natIp: n % 4 === 3 ? '2001:db8:1::1' : '' },
    batchConfig: k !== 0,
    mqtt: { host: n % 5 === 4 ? '127.0.0.1' : 'localhost', port: broker.port, jwt: token, prefix: '/soak' },
  };
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const cal = calendar(o.seconds);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-soak.'));
  const stateDir = path.join(dir, 'state', 'test');
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(stateDir, 'state.json'), JSON.stringify({ API: { APIKey: API_KEY } }), { mode: 0o600 });
  const logPath = o.keepLog || path.join(dir, 'agent.log');
  const failures = [];
  const counts = {
    tokens: 0, brokerRestarts: 0, collectorOutages: 0, configChanges: 0, configsDelivered: 0,
    setups: 0, setupFailures: 0, faults: 0, refusalsArmed: 0,
  };
  let fake, agent;
  const broker = new Broker(fs.mkdtempSync(path.join(dir, 'mqtt.')), o.pki, TLS_NAME);
  const collector = new Collector(o.pki);
  try {
    fake = await startFake(o.pki);
    const { ports } = fake;
    let token = `soak-token-${counts.tokens}`;
    broker.setToken(token);
    await broker.start();
    await collector.start();
    await control(ports, 'POST', '/control/monitor', {
      certificateLifetimeSeconds: cal.certificateLifetime,
      registration: { acceptAfter: 1, urlAfter: 0 },
      servers: [{ ip: '198.51.100.10' }, { ip: '198.51.100.11' }, { ip: '198.51.100.20' },
        { ip: '2001:db8:1::10' }, { ip: '2001:db8:1::11' }],
      ...configChange(0, broker, token),
    });
    // A batch at most every 200 ms per protocol: fast, without spinning.
    await control(ports, 'POST', '/control/script', { GetServers: { default: { delayMs: 200 } } });

    const log = fs.openSync(logPath, 'w');
    const env = { ...process.env };
    for (const k of ['DEPLOYMENT_MODE', 'STATE_DIRECTORY', 'RUNTIME_DIRECTORY', 'MONITOR_DEBUG',
      'OTEL_TRACES_EXPORTER', 'OTEL_LOGS_EXPORTER', 'OTEL_EXPORTER_OTLP_PROTOCOL']) delete env[k];
    Object.assign(env, {
      API_HOST: `https://localhost:${ports.api}`,
      DEVEL_API_SERVER: `https://localhost:${ports.rpc}`,
      SSL_CERT_FILE: path.join(o.pki, 'ca.pem'),
      OTEL_EXPORTER_OTLP_ENDPOINT: `https://localhost:${collector.port}`,
      // A small quarantine keeps an AddressSanitizer build's resident set
      // flat once the quarantine is full (the default holds 256 MiB).
      ASAN_OPTIONS: `${env.ASAN_OPTIONS ? env.ASAN_OPTIONS + ':' : ''}quarantine_size_mb=8`,
    });
    // As root the agent gets an empty /etc/default (the machine's defaults
    // file is not ours); unshare and sh exec, so the PID is the agent's.
    const wrap = (argv) => (process.getuid() === 0
      ? ['unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
        'mount -t tmpfs -o mode=0755,size=1m tmpfs /etc/default && exec "$@"', 'soak', ...argv]]
      : [argv[0], argv.slice(1)]);
    const common = [o.binary, '--env', 'test', '--state-dir', path.join(dir, 'state')];
    const cmd = wrap([...common, 'monitor']);
    const setupCmd = wrap([...common, 'setup', '--hostname', 'soak']);
    agent = spawn(cmd[0], cmd[1], { env, stdio: ['ignore', log, log] });
    let exited = null;
    agent.once('exit', (code, signal) => { exited = { code, signal }; });

    // Configurations the agent received (GetConfig answers and batches with
    // their own configuration), counted when they differ from the one before.
    let lastSeq = 0, lastDelivered = '';
    async function collect() {
      const { calls } = await control(ports, 'GET', `/control/calls?since=${lastSeq}`);
      for (const c of calls) {
        if (c.status === null) break;
        lastSeq = c.seq;
        if (c.status !== 200 || !c.response) continue;
        const cfg = c.method === 'GetConfig' ? c.response : c.method === 'GetServers' ? c.response.config : null;
        if (!cfg) continue;
        const key = JSON.stringify({ ...cfg, ipBytes: undefined });
        if (key !== lastDelivered) { counts.configsDelivered++; lastDelivered = key; }
      }
    }

    const series = [];
    const start = Date.now();
    const due = {
      fault: cal.faultEvery, config: cal.configEvery, setup: cal.setupEvery, token: cal.tokenEvery,
      broker: cal.brokerRestartEvery, collectorDown: cal.collectorDownEvery, collectorUp: Infinity,
      sample: 0, refusal: cal.certificateLifetime * 0.5,
    };
    let setupRunning = null, pendingBrokerToken = null;
    const elapsed = () => (Date.now() - start) / 1000;
    process.stdout.write(`soak: ${o.seconds} s, certificates live ${cal.certificateLifetime} s, ` +
      `sampling every ${o.interval} s; agent log ${logPath}\n`);
    process.stdout.write('   t(s)   rss(KiB)  threads  fds  cpu(s)  descriptors by kind\n');
    while (!exited && elapsed() <= o.seconds + 0.5) {
      const t = elapsed();
      if (t >= due.sample) {
        await collect();
        const s = { t: Math.round(t), ...sample(agent.pid) };
        series.push(s);
        process.stdout.write(`${String(s.t).padStart(7)} ${String(s.rssKiB).padStart(10)} ${String(s.threads).padStart(8)} ` +
          `${String(s.fds).padStart(4)} ${s.cpu.toFixed(2).padStart(7)}  ${s.fdKinds}\n`);
        due.sample += o.interval;
      }
      if (t >= due.fault) {
        await control(ports, 'POST', '/control/script', FAULTS[counts.faults++ % FAULTS.length]);
        due.fault += cal.faultEvery;
      }
      if (t >= due.config) {
        await control(ports, 'POST', '/control/monitor', configChange(++counts.configChanges, broker, token));
        due.config += cal.configEvery;
      }
      if (t >= due.token) {
        // The service hands out the new token first; the broker accepts only
        // it a little later, as a token that expires would.
        // The agent takes a new token from its next configuration fetch,
        // which a change of the monitor's data (here its name) brings forward;
        // the setup run right after makes the agent reload and see it.
        token = `soak-token-${++counts.tokens}`;
        await control(ports, 'POST', '/control/monitor', {
          mqtt: { ...configChange(counts.configChanges, broker, token).mqtt },
          name: counts.tokens % 2 ? 'mon1-soak' : 'mon1',
        });
        due.setup = t;
        pendingBrokerToken = { token, at: t + 10 };
        due.token += cal.tokenEvery;
      }
      if (pendingBrokerToken && t >= pendingBrokerToken.at) {
        broker.setToken(pendingBrokerToken.token);
        pendingBrokerToken = null;
      }
      if (t >= due.broker) {
        await broker.restart();
        counts.brokerRestarts++;
        due.broker += cal.brokerRestartEvery;
      }
      if (t >= due.collectorDown) {
        await collector.stop();
        counts.collectorOutages++;
        due.collectorUp = t + cal.collectorDownFor;
        due.collectorDown += cal.collectorDownEvery;
      }
      if (t >= due.collectorUp) {
        await collector.start();
        due.collectorUp = Infinity;
      }
      if (t >= due.refusal) {
        // The next certificate request fails; the one after it gets the issue.
        await control(ports, 'POST', '/control/monitor', { certificateRefusals: 1 });
        counts.refusalsArmed++;
        due.refusal += cal.certificateLifetime * (2 / 3) * cal.refuseEveryNthRenewal;
      }
      if (t >= due.setup && !setupRunning) {
        setupRunning = runSetup(setupCmd, env).then((r) => {
          counts.setups++;
          if (r.code !== 0) {
            counts.setupFailures++;
            process.stdout.write(`soak: setup exited ${r.code ?? r.signal}: ${r.out.trim().split('\n').slice(-3).join(' | ')}\n`);
          }
          setupRunning = null;
        });
        due.setup += cal.setupEvery;
      }
      await sleep(100);
    }
    if (setupRunning) await setupRunning;

    const stopAt = Date.now();
    if (exited) {
      failures.push(`agent exited during the run: ${JSON.stringify(exited)}`);
    } else {
      agent.kill('SIGTERM');
      while (!exited && Date.now() - stopAt < 15000) await sleep(50);
      if (!exited) { failures.push('agent did not stop within 15 s of SIGTERM'); agent.kill('SIGKILL'); }
      else if (exited.code !== 0) failures.push(`agent exited with ${JSON.stringify(exited)} after SIGTERM`);
      else process.stdout.write(`soak: agent stopped with status 0 in ${Date.now() - stopAt} ms\n`);
    }
    await sleep(200);
    await collect();
    const ledger = await control(ports, 'GET', '/control/ledger');
    const text = fs.readFileSync(logPath, 'utf8');
    const lines = text.split('\n');
    const countLog = (re) => lines.filter((l) => re.test(l)).length;

    // Tickets. A batch whose answer the service cut (not delivered) or whose
    // submission it refused is the service's doing; a batch handed out within
    // IN_FLIGHT_S of the stop may still have been in flight (outstanding).
    const tk = { issued: 0, answered: 0, undelivered: 0, refused: 0, outstanding: 0, lost: 0 };
    const lostBatches = [];
    for (const b of ledger.batches) {
      tk.issued += b.tickets;
      tk.answered += b.answered;
      const open = b.tickets - b.answered;
      if (open === 0) continue;
      if (!b.delivered) tk.undelivered += open;
      else if (b.refusals.length > 0) tk.refused += open;
      else if (Date.parse(b.issuedAt) >= stopAt - IN_FLIGHT_S * 1000) tk.outstanding += open;
      else { tk.lost += open; lostBatches.push(b); }
    }
    if (tk.lost > 0) {
      failures.push(`${tk.lost} tickets lost, e.g. batch ${JSON.stringify(lostBatches[0])}`);
    }
    if (ledger.unknownTickets > 0 || ledger.unknownBatches.length > 0) {
      failures.push(`results under unknown tickets (${ledger.unknownTickets}) or batches (${ledger.unknownBatches.length})`);
    }

    // Duplicates: each second processed submission of a batch must be the
    // pool flusher's logged retry.
    const retries = countLog(/retrying request after pool flush.*SubmitResults/);
    let resends = 0;
    for (const b of ledger.batches) {
      if (b.submits.length > 2) failures.push(`batch ${b.batchId} was received ${b.submits.length} times`);
      resends += Math.max(0, b.submits.length - 1);
    }
    if (resends > retries) failures.push(`${resends} batches received twice but only ${retries} logged retries`);

    // Longest gap between two received submissions of one protocol, after
    // the first one.
    const bound = BACKOFF_CEILING_S + REQUEST_TIMEOUT_S;
    let gap = { s: 0 };
    for (const fam of ['v4', 'v6']) {
      const times = ledger.batches.filter((b) => (fam === 'v6') === b.monId.includes(':'))
        .flatMap((b) => b.submits.map((s) => Date.parse(s.at))).sort((a, b) => a - b);
      if (times.length === 0) { failures.push(`no ${fam} batch was received`); continue; }
      for (let i = 1; i < times.length; i++) {
        const g = (times[i] - times[i - 1]) / 1000;
        if (g > gap.s) gap = { s: g, fam, at: (times[i - 1] - start) / 1000 };
      }
      const tail = (stopAt - times[times.length - 1]) / 1000;
      if (tail > gap.s) gap = { s: tail, fam, at: (times[times.length - 1] - start) / 1000, tail: true };
    }
    if (gap.s > bound) failures.push(`no ${gap.fam} submission for ${gap.s.toFixed(1)} s from t=${gap.at.toFixed(0)} s (bound ${bound} s)`);

    // Certificates: renewals are the minted certificates after the first;
    // each must have been presented before it expired.
    const certs = ledger.certificates;
    const unused = certs.filter((c) => c.uses === 0);
    // Each renewal must come before the certificate it replaces expires
    // (a connection made earlier may carry requests a little longer: the
    // service checks a certificate in the handshake only).
    let margin = Infinity;
    for (let i = 1; i < certs.length; i++) {
      const m = (Date.parse(certs[i - 1].notAfter) - Date.parse(certs[i].issuedAt)) / 1000;
      margin = Math.min(margin, m);
      if (m <= 0) failures.push(`certificate ${certs[i - 1].serial} expired ${-m} s before its renewal`);
    }
    if (o.seconds >= 120 && certs.length < 2) failures.push(`no certificate renewal in ${o.seconds} s`);
    if (countLog(/tls: expired certificate|certificate expired/i) > 0) {
      failures.push('the agent met an expired certificate (renewal came too late)');
    }

    // Resources: growth beyond noise after a warm-up (the first fifth, at
    // least 30 s: connection pools, thread stacks and allocator arenas fill
    // up first), and the values at start, middle and end of that window.
    const warm = series.filter((s) => s.t >= Math.max(30, o.seconds / 5));
    const points = [];
    if (warm.length < 4) {
      failures.push(`too few samples after the warm-up (${warm.length})`);
    } else {
      const xs = warm.map((s) => s.t);
      const third = Math.max(1, Math.floor(warm.length / 3));
      const limits = { rssKiB: Math.max(8192, 0.1 * median(warm.map((s) => s.rssKiB))), threads: 2, fds: 4 };
      for (const key of ['rssKiB', 'threads', 'fds']) {
        const ys = warm.map((s) => s[key]);
        const k = slope(xs, ys);
        const growth = k * (xs[xs.length - 1] - xs[0]);
        // Descriptors and threads by their floor: pooled connections and a
        // batch's workers come and go between samples; a leak raises the floor.
        const level = key === 'rssKiB' ? median : (v) => Math.min(...v);
        const drift = level(ys.slice(-third)) - level(ys.slice(0, third));
        // The slope of descriptors and threads follows whatever a batch has
        // open at the last samples; only their floor tells a leak.
        const judged = key === 'rssKiB' ? Math.max(growth, drift) : drift;
        const verdict = judged > limits[key] ? 'GROWS' : 'flat';
        process.stdout.write(`soak: ${key.padEnd(7)} slope ${(k * 3600).toFixed(1)}/h, growth over the window ` +
          `${growth.toFixed(1)}, last third - first third ${drift.toFixed(1)} (limit ${limits[key].toFixed(0)}): ${verdict}\n`);
        if (verdict !== 'flat') failures.push(`${key} grows: ${judged.toFixed(1)} over ${xs[xs.length - 1] - xs[0]} s`);
      }
      // CPU share of one core over the interval before each point.
      const at = (i) => {
        const s = warm[i], p = series[series.indexOf(s) - 1];
        return { ...s, cpuPct: p ? (100 * (s.cpu - p.cpu)) / (s.t - p.t || 1) : 0 };
      };
      points.push(['start', at(0)], ['middle', at(Math.floor(warm.length / 2))], ['end', at(warm.length - 1)]);
      const cpus = points.map(([, p]) => p.cpuPct);
      const overall = (100 * (warm[warm.length - 1].cpu - warm[0].cpu)) / (warm[warm.length - 1].t - warm[0].t);
      if (cpus[2] > Math.max(3 * overall, overall + 20)) failures.push(`CPU at the end ${cpus[2].toFixed(1)} % against ${overall.toFixed(1)} % over the run`);
    }

    const crashes = lines.filter((l) => /AddressSanitizer|runtime error:|LeakSanitizer/.test(l));
    if (crashes.length) failures.push(`sanitizer report in the agent log: ${crashes[0]}`);
    if (counts.setups > 0 && counts.setupFailures === counts.setups) failures.push('every setup run failed');

    const row = (k, v) => process.stdout.write(`| ${k.padEnd(52)} | ${String(v).padStart(18)} |\n`);
    process.stdout.write(`\nsoak table (${o.seconds} s, certificates live ${cal.certificateLifetime} s)\n`);
    process.stdout.write(`| ${'what'.padEnd(52)} | ${'count'.padStart(18)} |\n|${'-'.repeat(54)}|${'-'.repeat(20)}|\n`);
    row('certificates issued (first + renewals)', `${certs.length} (1 + ${Math.max(0, certs.length - 1)})`);
    row('certificate requests refused (issued late)', ledger.certificateRefusals);
    row('certificates never presented over RPC', unused.length);
    row('tightest renewal: seconds left on the old certificate', Number.isFinite(margin) ? margin.toFixed(1) : '-');
    row('"certificate expiring, request renewal" logged', countLog(/certificate expiring, request renewal/));
    row('MQTT tokens replaced / broker restarts', `${counts.tokens} / ${counts.brokerRestarts}`);
    row('MQTT connections up (first + reconnections)', countLog(/msg="?mqtt connection up/));
    row('collector outages / exports received', `${counts.collectorOutages} / ${Object.values(collector.exports).reduce((a, b) => a + b, 0)}`);
    row('configuration changes made / delivered to the agent', `${counts.configChanges} / ${counts.configsDelivered}`);
    row('state.json rewritten by setup (failed runs)', `${counts.setups} (${counts.setupFailures})`);
    row('monitor data changes taken up ("config changed")', countLog(/msg="config changed"/));
    row('service faults injected', counts.faults);
    row('batches handed out / delivered', `${ledger.batches.length} / ${ledger.batches.filter((b) => b.delivered).length}`);
    row('submissions received', ledger.batches.reduce((n, b) => n + b.submits.length, 0));
    row('tickets issued', tk.issued);
    row('tickets answered', tk.answered);
    row('tickets unanswered: answer cut by the service', tk.undelivered);
    row('tickets unanswered: submission refused by the service', tk.refused);
    row(`tickets outstanding at the stop (last ${IN_FLIGHT_S} s)`, tk.outstanding);
    row('tickets lost', tk.lost);
    row('results under unknown tickets', ledger.unknownTickets);
    row('duplicate answers / resent batches / logged retries', `${ledger.duplicateAnswers} / ${resends} / ${retries}`);
    row(`longest gap without a submission (bound ${bound} s)`, `${gap.s.toFixed(1)} s (${gap.fam || '-'})`);
    for (const [name, p] of points) {
      row(`RSS KiB / threads / fds / CPU % at ${name} (t=${p.t} s)`, `${p.rssKiB} / ${p.threads} / ${p.fds} / ${p.cpuPct.toFixed(1)}`);
    }
    process.stdout.write('\n');
  } catch (e) {
    failures.push(String(e.stack || e));
  } finally {
    if (agent && agent.exitCode === null && agent.signalCode === null) agent.kill('SIGKILL');
    await broker.stop().catch(() => {});
    await collector.stop().catch(() => {});
    if (fake) fake.child.kill('SIGTERM');
    if (!o.keepLog && failures.length === 0) fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failures.length) {
    process.stdout.write(`soak: FAILED\n  ${failures.join('\n  ')}\n  (agent log: ${logPath}, run directory ${dir})\n`);
    process.exit(1);
  }
  process.stdout.write('soak: passed\n');
}

main();
