'use strict';
// In-memory state of the fake service: the monitor as the service sees it,
// the recorded calls, the scripted answers per endpoint, registrations in
// progress and the batches handed out. One instance per server process; all
// access happens on Node's single event loop.

const { randomHex } = require('./util');
const { Ledger } = require('./ledger');

const ENDPOINTS = ['GetConfig', 'GetServers', 'SubmitResults', 'config', 'registration'];

const CHRONYD_V4 = ['198.51.100.11', '198.51.100.12', '198.51.100.13'];
const CHRONYD_V6 = ['2001:db8:1::11', '2001:db8:1::12', '2001:db8:1::13'];

function defaultMonitor() {
  return {
    apiKey: randomHex(16),
    name: 'mon1',
    tlsName: 'mon1.test.mon.quorvel.example',
    ipv4: { status: 'active', ip: '198.51.100.1', natIp: '' },
    ipv6: { status: 'active', ip: '2001:db8:1::1', natIp: '' },
    certificate: 'client',
    certificateWhen: 'requested',
    certificateLifetimeSeconds: 0,
    certificateRefusals: 0,
    samples: 3,
    baseChecks: { v4: [...CHRONYD_V4], v6: [...CHRONYD_V6] },
    mqtt: null,
    servers: [
      { ip: '198.51.100.10' }, { ip: '198.51.100.11' },
      { ip: '2001:db8:1::10' }, { ip: '2001:db8:1::11' },
    ],
    batchConfig: false,
    batchIntervalMs: 0,
    rpcRequireKey: true,
    registration: {
      url: 'https://manage.test.quorvel.example/monitors/register/{id}',
      urlAfter: 0,
      acceptAfter: 2,
    },
  };
}

function demoMonitor(apiKey) {
  const m = defaultMonitor();
  m.apiKey = apiKey;
  m.servers = [
    ...['10', '11', '12', '13'].map((x) => ({ ip: `198.51.100.${x}` })),
    { ip: '198.51.100.20' },           // kiss RATE
    { ip: '198.51.100.28' },           // silent
    { ip: '198.51.100.200', trace: true },
    ...['10', '11', '12', '13'].map((x) => ({ ip: `2001:db8:1::${x}` })),
    { ip: '2001:db8:1::20' },
    { ip: '2001:db8:1::28' },
    { ip: '2001:db8:3::200', trace: true },
  ];
  m.batchIntervalMs = 5000;
  m.registration.acceptAfter = 1;
  return m;
}

// Merges a partial monitor document: top-level keys replace, the nested
// objects ipv4, ipv6, baseChecks and registration merge one level deep.
function mergeMonitor(current, patch) {
  const next = { ...current };
  for (const [k, v] of Object.entries(patch || {})) {
    if (['ipv4', 'ipv6', 'baseChecks', 'registration'].includes(k) && v && typeof v === 'object') {
      next[k] = { ...current[k], ...v };
    } else {
      next[k] = v;
    }
  }
  return next;
}

class Store {
  // `maxCalls`: the call records kept (the oldest go first); 0 keeps all.
  constructor(initialMonitor, { maxCalls = 0 } = {}) {
    this.initialMonitor = JSON.parse(JSON.stringify(initialMonitor));
    this.maxCalls = maxCalls;
    this.ledger = new Ledger();
    this.reset();
  }

  reset() {
    this.monitor = JSON.parse(JSON.stringify(this.initialMonitor));
    this.calls = [];
    this.seq = 0;
    this.scripts = {};
    for (const e of ENDPOINTS) this.scripts[e] = { queue: [], default: null };
    this.registrations = new Map(); // Registration-ID -> { count, state }
    this.batches = new Map();       // batch id text -> { tickets: [base64], monId }
    this.lastBatchAt = { v4: 0, v6: 0, '': 0 };
    this.serverCerts = { rpc: 'server', api: 'server' };
    this.ledger.clear();
    if (!this.listening) this.listening = { rpc: true, api: true };
  }

  record(entry) {
    const rec = { seq: ++this.seq, time: new Date().toISOString(), ...entry };
    this.calls.push(rec);
    if (this.maxCalls > 0 && this.calls.length > this.maxCalls) this.calls.splice(0, this.calls.length - this.maxCalls);
    return rec;
  }

  // Next action for an endpoint: the head of its queue, else its default, else null
  // (built-in behaviour).
  nextAction(endpoint) {
    const s = this.scripts[endpoint];
    if (!s) return null;
    if (s.queue.length > 0) return s.queue.shift();
    return s.default;
  }

  setScript(body) {
    for (const [endpoint, entry] of Object.entries(body || {})) {
      if (!this.scripts[endpoint]) throw new Error(`unknown endpoint "${endpoint}" (known: ${ENDPOINTS.join(', ')})`);
      const s = this.scripts[endpoint];
      if (Array.isArray(entry)) {
        s.queue = [...entry];
      } else if (entry && typeof entry === 'object') {
        if ('queue' in entry) s.queue = [...(entry.queue || [])];
        if ('default' in entry) s.default = entry.default;
      } else {
        throw new Error(`script for "${endpoint}" must be a list or {queue, default}`);
      }
    }
  }
}

module.exports = { Store, defaultMonitor, demoMonitor, mergeMonitor, ENDPOINTS, CHRONYD_V4, CHRONYD_V6 };
