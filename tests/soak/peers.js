'use strict';
// The soak's peers besides the fake service: mosquitto brokers with TLS
// client certificates and a password file whose one password is the MQTT
// token of the moment, the OTLP receiver (stopped and started on its port),
// and `quorvel-agent setup` run as a separate process. Every child is
// started with a bounded readiness wait and stopped by its own handle.

const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitListening(port, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (ok) return true;
    await sleep(50);
  }
  return false;
}

function stopChild(child, limitMs = 5000) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
    const t = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.once('exit', () => { clearTimeout(t); resolve(); });
    child.kill('SIGTERM');
  });
}

// One mosquitto on a fixed loopback port; restart() keeps the port.
class Broker {
  constructor(dir, pki, user) {
    this.dir = dir;
    this.pki = pki;
    this.user = user;
    this.passwd = path.join(dir, 'passwd');
    this.conf = path.join(dir, 'mosquitto.conf');
    this.logFile = path.join(dir, 'mosquitto.log');
    this.child = null;
    this.starts = 0;
  }

  // The token the broker accepts from now on (re-read on SIGHUP).
  setToken(token) {
    const tmp = `${this.passwd}.new`;
    execFileSync('mosquitto_passwd', ['-b', '-c', tmp, this.user, token], { stdio: 'ignore' });
    fs.renameSync(tmp, this.passwd);
    if (this.child && this.child.exitCode === null) this.child.kill('SIGHUP');
  }

  async start() {
    if (!this.port) this.port = await freePort();
    fs.writeFileSync(this.conf, [
      'per_listener_settings true', 'persistence false', `listener ${this.port} 127.0.0.1`,
      `cafile ${path.join(this.pki, 'ca.pem')}`, `certfile ${path.join(this.pki, 'server.pem')}`,
      `keyfile ${path.join(this.pki, 'server.key')}`, 'require_certificate true',
      `password_file ${this.passwd}`, 'allow_anonymous false', 'user root',
      `log_dest file ${this.logFile}`, 'log_type all', '',
    ].join('\n'));
    this.child = spawn('mosquitto', ['-c', this.conf], { stdio: 'ignore' });
    this.starts++;
    if (!(await waitListening(this.port, 10000))) throw new Error(`mosquitto not listening on ${this.port}`);
  }

  async stop() { await stopChild(this.child); this.child = null; }
  async restart() { await this.stop(); await this.start(); }
}

// The OTLP receiver on a fixed port; counts export requests by path.
class Collector {
  constructor(pki) { this.pki = pki; this.child = null; this.exports = {}; this.downSeconds = 0; }

  async start() {
    const args = [path.join(ROOT, 'tests', 'otlp-peer', 'receiver.js'), '--pki', this.pki];
    if (this.port) args.push('--port', String(this.port));
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    this.child = child;
    const first = await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('OTLP receiver not ready')), 10000);
      const rl = readline.createInterface({ input: child.stdout });
      rl.once('line', (line) => { clearTimeout(t); resolve(JSON.parse(line)); });
      rl.on('line', (line) => {
        const m = /^\{"path":"([^"]+)"/.exec(line);
        if (m) this.exports[m[1]] = (this.exports[m[1]] || 0) + 1;
      });
      child.once('exit', (code) => { clearTimeout(t); reject(new Error(`OTLP receiver exited ${code}`)); });
    });
    this.port = first.port;
  }

  async stop() { await stopChild(this.child); this.child = null; }
  get running() { return !!this.child; }
}

// `quorvel-agent setup` in a process of its own over the agent's state
// directory: registers again and rewrites state.json. Bounded by `limitMs`.
function runSetup(cmd, env, limitMs = 30000) {
  return new Promise((resolve) => {
    const child = spawn(cmd[0], cmd[1], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out = (out + d).slice(-4000); });
    child.stderr.on('data', (d) => { out = (out + d).slice(-4000); });
    const t = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.once('exit', (code, signal) => { clearTimeout(t); resolve({ code, signal, out }); });
  });
}

module.exports = { Broker, Collector, runSetup, freePort, sleep, stopChild };
