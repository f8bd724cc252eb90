#!/usr/bin/env node
'use strict';
// Fake central service for quorvel-agent tests and the demo.
//
//   node fakeservice/server.js --pki DIR [--listen 127.0.0.1,::1] [--demo]
//        [--state FILE] [--api-key KEY] [--descriptor FILE] [--keep-calls N]
//        [--quiet|--verbose] [--keep-alive-ms MS]
//
// Prints one JSON line on stdout once every listener is up:
//   {"rpc":PORT,"api":PORT,"control":PORT}
// "rpc" and "api" listen on every --listen address with the same port;
// "control" listens on 127.0.0.1 only. See README.md for the control API.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const { loadSchema } = require('./lib/schema');
const { Store, defaultMonitor, demoMonitor } = require('./lib/store');
const { createRpc } = require('./lib/rpc');
const { createHttpApi } = require('./lib/httpapi');
const { createControl } = require('./lib/control');
const { randomHex } = require('./lib/util');

function usage(msg) {
  if (msg) process.stderr.write(`fakeservice: ${msg}\n`);
  process.stderr.write('usage: server.js --pki DIR [--listen ADDR[,ADDR]] [--demo] [--state FILE] ' +
    '[--api-key KEY] [--descriptor FILE] [--keep-calls N] [--quiet|--verbose] [--keep-alive-ms MS]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { listen: ['127.0.0.1'], demo: false, quiet: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => { if (i + 1 >= argv.length) usage(`${a} needs a value`); return argv[++i]; };
    switch (a) {
      case '--pki': opts.pki = value(); break;
      case '--listen': opts.listen = value().split(',').map((s) => s.trim()).filter(Boolean); break;
      case '--demo': opts.demo = true; break;
      case '--state': opts.state = value(); break;
      case '--api-key': opts.apiKey = value(); break;
      case '--descriptor': opts.descriptor = value(); break;
      case '--keep-calls': opts.keepCalls = Number(value()); break;
      case '--quiet': opts.quiet = true; break;
      case '--keep-alive-ms': opts.keepAliveMs = Number(value()); break;
      case '--verbose': opts.quiet = false; break;
      case '-h': case '--help': usage(); break;
      default: usage(`unknown argument ${a}`);
    }
  }
  if (!opts.pki) usage('--pki is required');
  // The demo shows one summary line per submission; per-call lines only on request.
  if (opts.quiet === null) opts.quiet = opts.demo;
  if (opts.listen.length === 0) usage('--listen needs at least one address');
  return opts;
}

// The API key of the state file: the service's own {"apiKey": ...} or an
// agent state file ({"API": {"APIKey": ...}}, member names in any case).
// A missing file is created with a fresh key, readable by its owner only.
function stateApiKey(file) {
  if (fs.existsSync(file)) {
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    const get = (obj, name) => obj && Object.entries(obj).find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];
    const key = get(doc, 'apiKey') || get(get(doc, 'API'), 'APIKey');
    if (!key) throw new Error(`${file}: no API key in state file`);
    return key;
  }
  const key = randomHex(16);
  fs.writeFileSync(file, JSON.stringify({ apiKey: key }, null, 2), { mode: 0o600 });
  return key;
}

function makeLog(quiet) {
  const fmtDur = (d) => {
    if (!d) return '0';
    const s = parseFloat(d);
    return Math.abs(s) < 1 ? `${(s * 1000).toFixed(3)}ms` : `${s.toFixed(3)}s`;
  };
  return {
    info(msg) { if (!quiet) process.stderr.write(`fakeservice: ${msg}\n`); },
    summary(rec) {
      const parts = (rec.results || []).map((r) => {
        if (r.error || r.noResponse) return `${r.ip} ${r.noResponse ? 'no-response ' : ''}err="${r.error || ''}"`;
        return `${r.ip} off=${fmtDur(r.offset)} rtt=${fmtDur(r.rtt)} st=${r.stratum || 0}`;
      });
      const monId = rec.request && rec.request.monId;
      process.stderr.write(`results mon=${monId || '?'} batch=${rec.batch.batchId}${rec.batch.known ? '' : '(unknown)'} ` +
        `n=${parts.length}: ${parts.join('; ')}\n`);
    },
  };
}

function listenOne(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (e) => { server.off('listening', onListening); reject(e); };
    const onListening = () => { server.off('error', onError); resolve(server.address().port); };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen({ port, host, exclusive: true });
  });
}

// Binds one server per address, all on one port chosen by the OS for the first
// address; a port taken on a later address makes it start over with a new one.
async function listenAll(makeServer, hosts, attempts = 20) {
  let lastErr;
  for (let n = 0; n < attempts; n++) {
    const servers = [];
    try {
      const first = makeServer();
      servers.push(first);
      const port = await listenOne(first, 0, hosts[0]);
      for (const h of hosts.slice(1)) {
        const s = makeServer();
        servers.push(s);
        await listenOne(s, port, h);
      }
      return { port, servers };
    } catch (e) {
      lastErr = e;
      await Promise.all(servers.map((s) => new Promise((r) => (s.listening ? s.close(() => r()) : r()))));
      if (e.code !== 'EADDRINUSE') throw e;
    }
  }
  throw lastErr;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const pki = path.resolve(opts.pki);
  const readPki = (name) => fs.readFileSync(path.join(pki, name));
  const log = makeLog(opts.quiet);
  const schema = loadSchema(opts.descriptor);

  let apiKey = opts.apiKey;
  if (!apiKey && opts.state) apiKey = stateApiKey(opts.state);
  const monitor = opts.demo ? demoMonitor(apiKey || randomHex(16)) : defaultMonitor();
  if (apiKey) monitor.apiKey = apiKey;
  const store = new Store(monitor, { maxCalls: opts.keepCalls || 0 });

  const ca = readPki('ca.pem');
  const certPair = (name) => ({ cert: readPki(`${name}.pem`), key: readPki(`${name}.key`) });
  const rpcHandler = createRpc({ schema, store, log, demo: opts.demo });
  const apiHandler = createHttpApi({ store, pki, log });

  const rpc = await listenAll(() => https.createServer({
    ...certPair('server'), ca, requestCert: true, rejectUnauthorized: true,
  }, rpcHandler), opts.listen);
  // How long an idle client connection stays open (Node's default: 5 s).
  if (opts.keepAliveMs !== undefined) for (const s of rpc.servers) s.keepAliveTimeout = opts.keepAliveMs;
  const api = await listenAll(() => https.createServer({ ...certPair('server') }, apiHandler), opts.listen);

  const setServerCert = (service, name, closeAll = false) => {
    if (!['rpc', 'api'].includes(service)) throw new Error(`unknown service "${service}" (rpc, api)`);
    if (!/^[A-Za-z0-9._-]+$/.test(name)) throw new Error(`bad certificate name "${name}"`);
    const pair = certPair(name);
    const ctx = service === 'rpc' ? { ...pair, ca, requestCert: true, rejectUnauthorized: true } : pair;
    // Idle keep-alive connections go (with closeAll every connection, busy
    // ones too), so the client's next request meets the new certificate in
    // a fresh handshake.
    for (const s of (service === 'rpc' ? rpc : api).servers) {
      s.setSecureContext(ctx);
      if (closeAll) s.closeAllConnections(); else s.closeIdleConnections();
    }
    store.serverCerts[service] = name;
  };
  // Takes a service off the network (listeners closed, every connection
  // ended: new connections are refused) or puts it back on its old port.
  const setListening = async (service, on) => {
    const group = { rpc, api }[service];
    if (!group) throw new Error(`unknown service "${service}" (rpc, api)`);
    if (!on) {
      for (const s of group.servers) { if (s.listening) s.close(); s.closeAllConnections(); }
    } else {
      for (const [i, s] of group.servers.entries()) {
        if (!s.listening) await listenOne(s, group.port, opts.listen[i]);
      }
    }
    store.listening[service] = on;
  };
  const control = await listenAll(() => http.createServer(createControl({ store, setServerCert, setListening })),
    ['127.0.0.1']);

  const all = [...rpc.servers, ...api.servers, ...control.servers];
  const stop = () => {
    for (const s of all) { s.close(); s.closeAllConnections(); }
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);

  if (opts.demo) {
    process.stderr.write(`fakeservice: demo monitor ${store.monitor.tlsName} active on ` +
      `${store.monitor.ipv4.ip} and ${store.monitor.ipv6.ip}; api key ${opts.state ? `in ${opts.state}` : 'random'}\n`);
  }
  process.stdout.write(JSON.stringify({ rpc: rpc.port, api: api.port, control: control.port }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`fakeservice: ${e.stack || e}\n`);
  process.exit(1);
});
