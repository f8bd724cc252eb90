'use strict';
// Self-test of the fake service: starts server.js on loopback with a test PKI
// and talks to it with the reference Connect client, plain HTTPS and the
// control plane.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { createClient, ConnectError, Code } = require('@connectrpc/connect');
const { createConnectTransport } = require('@connectrpc/connect-node');
const { loadSchema } = require('../lib/schema');
const { makeTestPki } = require('./pki');

const schema = loadSchema();
let pki, proc, ports;

function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'server.js'), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill(); reject(new Error(`no readiness line; stderr: ${stderr}`)); }, 10000);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve({ child, ports: JSON.parse(line), stderr: () => stderr });
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`exited ${code}: ${stderr}`)); });
  });
}

async function control(method, route, body) {
  const res = await fetch(`http://127.0.0.1:${ports.control}${route}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  assert.equal(res.status, 200, JSON.stringify(json));
  return json;
}

function rpcClient({ cert = 'client', key, host = '127.0.0.1' } = {}) {
  const tls = { ca: fs.readFileSync(path.join(pki, 'ca.pem')) };
  if (cert) {
    tls.cert = fs.readFileSync(path.join(pki, `${cert}.pem`));
    tls.key = fs.readFileSync(path.join(pki, `${cert}.key`));
  }
  const url = host.includes(':') ? `https://[${host}]:${ports.rpc}` : `https://${host}:${ports.rpc}`;
  return createClient(schema.service, createConnectTransport({
    baseUrl: url, httpVersion: '1.1', nodeOptions: { ...tls, agent: false },
    interceptors: [(next) => async (req) => {
      req.header.set('user-agent', 'quorvel-agent/selftest');
      if (key) req.header.set('authorization', `Bearer ${key}`);
      return next(req);
    }],
  }));
}

function apiRequest(method, route, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: ports.api, method, path: route, headers, servername: 'localhost',
      ca: fs.readFileSync(path.join(pki, 'ca.pem')), agent: false,
    }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function rejectsWithCode(promise, code) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof ConnectError, String(e));
    assert.equal(e.code, code, e.message);
    return true;
  });
}

let apiKey;

test.before(async () => {
  pki = makeTestPki();
  ({ child: proc, ports } = await startServer(['--pki', pki, '--listen', '127.0.0.1,::1', '--quiet']));
  apiKey = (await control('GET', '/control/monitor')).apiKey;
});

test.after(() => {
  if (proc) proc.kill('SIGTERM');
  fs.rmSync(pki, { recursive: true, force: true });
});

test.beforeEach(async () => { await control('POST', '/control/reset'); });

test('readiness line names three ports', () => {
  for (const k of ['rpc', 'api', 'control']) assert.ok(Number.isInteger(ports[k]) && ports[k] > 0, k);
});

test('GetConfig answers per protocol and the call is recorded', async () => {
  const c = rpcClient({ key: apiKey });
  const v4 = await c.getConfig({ monId: '198.51.100.1' });
  assert.equal(v4.samples, 3);
  assert.deepEqual([...v4.ipBytes], [198, 51, 100, 1]);
  assert.deepEqual(v4.baseChecks.map((b) => Buffer.from(b).toString()), ['198.51.100.11', '198.51.100.12', '198.51.100.13']);
  assert.equal(v4.mqttConfig, undefined);
  const v6 = await rpcClient({ key: apiKey, host: '::1' }).getConfig({ monId: '2001:db8:1::1' });
  assert.equal(v6.ipBytes.length, 16);
  assert.equal(Buffer.from(v6.baseChecks[0]).toString(), '2001:db8:1::11');

  const { calls } = await control('GET', '/control/calls?method=GetConfig');
  assert.equal(calls.length, 2);
  assert.equal(calls[0].clientCert.cn, 'mon1.test.mon.quorvel.example');
  assert.match(calls[0].clientCert.serial, /^[0-9A-F]+$/);
  assert.equal(calls[0].headers.authorization, `Bearer ${apiKey}`);
  assert.equal(calls[0].headers['user-agent'], 'quorvel-agent/selftest');
  assert.equal(calls[0].headers['connect-protocol-version'], '1');
  assert.equal(calls[0].headers['content-type'], 'application/proto');
  assert.deepEqual(calls[0].request, { monId: '198.51.100.1' });
  assert.equal(calls[0].status, 200);
  assert.equal(calls[1].remoteFamily, 'v6');
});

test('GetServers batch is answered by SubmitResults and checked', async () => {
  const c = rpcClient({ key: apiKey });
  const batch = await c.getServers({ monId: '198.51.100.1' });
  const batchId = Buffer.from(batch.batchId).toString();
  assert.match(batchId, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
  assert.deepEqual(batch.servers.map((s) => [...s.ipBytes].join('.')), ['198.51.100.10', '198.51.100.11']);
  const res = await c.submitResults({
    version: 4, monId: '198.51.100.1', batchId: batch.batchId,
    list: [
      { ticket: batch.servers[0].ticket, ipBytes: batch.servers[0].ipBytes, stratum: 2, offset: { nanos: 12000 } },
      { ticket: batch.servers[1].ticket, ipBytes: new Uint8Array(16), noResponse: true, error: 'network: timeout' },
    ],
  });
  assert.equal(res.ok, true);
  const [rec] = (await control('GET', '/control/calls?method=SubmitResults')).calls;
  assert.deepEqual(rec.batch, { batchId, known: true, missingTickets: [], unknownTickets: [] });
  assert.deepEqual(rec.ipFields['list[0].ipBytes'], { hex: 'c633640a', len: 4, ip: '198.51.100.10' });
  assert.equal(rec.ipFields['list[1].ipBytes'].len, 16);
  assert.equal(rec.results[0].ip, '198.51.100.10');
  assert.equal(rec.results[0].offset, '0.000012s');
  assert.equal(rec.results[1].error, 'network: timeout');
});

test('a reset SubmitResults is processed, then the connection is reset', async () => {
  const c = rpcClient({ key: apiKey });
  const batch = await c.getServers({ monId: '198.51.100.1' });
  await control('POST', '/control/script', { SubmitResults: [{ reset: true }] });
  await assert.rejects(c.submitResults({ version: 4, monId: '198.51.100.1', batchId: batch.batchId, list: [] }),
    (e) => /ECONNRESET|socket hang up|reset/i.test(String(e.message) + String(e.cause && e.cause.code)));
  const [rec] = (await control('GET', '/control/calls?method=SubmitResults')).calls;
  assert.equal(rec.status, 'reset');
  assert.equal(rec.batch.batchId, Buffer.from(batch.batchId).toString());
  assert.equal(rec.batch.known, true);
  assert.deepEqual(rec.response, { ok: true });
});

test('TLS refuses a missing or untrusted client certificate', async () => {
  await assert.rejects(rpcClient({ cert: null, key: apiKey }).getConfig({}));
  await assert.rejects(rpcClient({ cert: 'other-client', key: apiKey }).getConfig({}));
  assert.equal((await control('GET', '/control/calls')).calls.length, 0);
});

test('a wrong API key is unauthenticated', async () => {
  await rejectsWithCode(rpcClient({ key: 'wrong' }).getServers({}), Code.Unauthenticated);
  await rejectsWithCode(rpcClient({}).getServers({}), Code.Unauthenticated);
});

test('scripted RPC answers come back in order, then the default', async () => {
  await control('POST', '/control/script', {
    GetConfig: {
      queue: [
        { connectError: 'permission_denied', message: 'not active' },
        { httpStatus: 503, body: '' },
        { response: { samples: 9 } },
        { drop: true },
        { delayMs: 3000 },
      ],
      default: { response: { samples: 5 } },
    },
  });
  const c = rpcClient({ key: apiKey });
  await rejectsWithCode(c.getConfig({}), Code.PermissionDenied);
  await rejectsWithCode(c.getConfig({}), Code.Unavailable);
  assert.equal((await c.getConfig({})).samples, 9);
  await assert.rejects(c.getConfig({}));
  await rejectsWithCode(c.getConfig({}, { timeoutMs: 200 }), Code.DeadlineExceeded);
  assert.equal((await c.getConfig({})).samples, 5);
  const statuses = (await control('GET', '/control/calls')).calls.map((r) => r.status);
  // The client gives up at its own deadline, the server at the same time: either may win.
  assert.ok([504, 'aborted'].includes(statuses[4]), String(statuses[4]));
  statuses[4] = 504;
  assert.deepEqual(statuses, [403, 503, 200, 'dropped', 504, 200]);
});

test('monitor config over HTTPS: key check and certificate on request', async () => {
  assert.equal((await apiRequest('GET', '/monitor/api/config', { headers: { authorization: 'Bearer nope' } })).status, 401);
  const auth = { authorization: `Bearer ${apiKey}` };
  const plain = await apiRequest('GET', '/monitor/api/config', { headers: auth });
  assert.equal(plain.status, 200);
  assert.ok(plain.headers.traceid);
  const doc = JSON.parse(plain.body);
  assert.deepEqual(doc, {
    name: 'mon1', tls_name: 'mon1.test.mon.quorvel.example',
    ipv4: { status: 'active', ip: '198.51.100.1' }, ipv6: { status: 'active', ip: '2001:db8:1::1' },
  });
  await control('POST', '/control/monitor', { certificate: 'client-renewed', ipv6: { status: 'pending' } });
  const issued = JSON.parse((await apiRequest('GET', '/monitor/api/config?request_certificate=true', { headers: auth })).body);
  assert.equal(issued.tls.cert, fs.readFileSync(path.join(pki, 'client-renewed.pem'), 'utf8'));
  assert.equal(issued.ipv6.status, 'pending');
  const { calls } = await control('GET', '/control/calls?method=config');
  assert.deepEqual(calls.map((r) => r.certificateIssued), [undefined, null, 'client-renewed']);
});

test('registration: pending, URL, accepted with the key, completed; scripted text', async () => {
  await control('POST', '/control/monitor', { registration: { urlAfter: 1, acceptAfter: 2 } });
  const post = () => apiRequest('POST', '/monitor/api/registration', {
    headers: { 'registration-id': 'REG1', 'content-type': 'application/x-www-form-urlencoded' },
    body: 'a=acct&hostname=h1',
  });
  const answers = [];
  for (let i = 0; i < 4; i++) answers.push(JSON.parse((await post()).body));
  assert.deepEqual(answers.map((a) => [a.Status, !!a.URL]),
    [['pending', false], ['pending', true], ['accepted', true], ['completed', true]]);
  assert.equal(answers[2].APIToken, apiKey);
  const rec = (await control('GET', '/control/calls?method=registration')).calls[0];
  assert.deepEqual(rec.form, { a: 'acct', hostname: 'h1' });
  assert.equal(rec.headers['registration-id'], 'REG1');

  await control('POST', '/control/script', { registration: [{ httpStatus: 200, contentType: 'text/plain', body: 'closed' }] });
  const text = await post();
  assert.equal(text.headers['content-type'], 'text/plain');
  assert.equal(text.body, 'closed');
});

test('control plane rejects unknown endpoints in scripts', async () => {
  const res = await fetch(`http://127.0.0.1:${ports.control}/control/script`, {
    method: 'POST', body: JSON.stringify({ Nope: [] }),
  });
  assert.equal(res.status, 400);
});

test('wire faults: a processed answer cut short, a hang, a stall, a trickle, an oversized body', async () => {
  const c = rpcClient({ key: apiKey });
  await control('POST', '/control/script', {
    GetServers: [{ truncate: 5 }, { hang: true }, { stall: true }, { trickleMs: 20 },
      { httpStatus: 200, contentType: 'application/proto', bodyBytes: 70000 }],
  });
  await assert.rejects(c.getServers({ monId: '198.51.100.1' }));
  await assert.rejects(c.getServers({ monId: '198.51.100.1' }, { timeoutMs: 300 }));
  await assert.rejects(c.getServers({ monId: '198.51.100.1' }, { timeoutMs: 300 }));
  const trickled = await c.getServers({ monId: '198.51.100.1' });
  assert.ok(trickled.servers.length > 0);
  await assert.rejects(c.getServers({ monId: '198.51.100.1' }));
  const calls = (await control('GET', '/control/calls?method=GetServers')).calls;
  const statuses = calls.map((r) => r.status);
  // The trickled answer's record turns 200 once the server has seen it end,
  // which may be just after the client has.
  assert.ok(['trickled', 200].includes(statuses[3]), String(statuses[3]));
  statuses[3] = 200;
  assert.deepEqual(statuses, ['truncated', 'hang', 'stalled', 200, 200]);
  // The cut answer was processed: its batch was handed out.
  assert.ok(calls[0].batchId);
  assert.equal(calls[1].batchId, undefined);
});

test('a service taken off the network refuses connections and comes back on its port', async () => {
  const c = rpcClient({ key: apiKey });
  await control('POST', '/control/listen', { rpc: false });
  await assert.rejects(c.getConfig({}), (e) => /ECONNREFUSED|unavailable/i.test(String(e.message) + String(e.cause && e.cause.code)));
  await control('POST', '/control/listen', { rpc: true });
  assert.equal((await c.getConfig({ monId: '198.51.100.1' })).samples, 3);
});

test('short-lived certificates: minted per request, a refusal first, presented ones counted in the ledger', async () => {
  const auth = { authorization: `Bearer ${apiKey}` };
  await control('POST', '/control/monitor', { certificateLifetimeSeconds: 90, certificateRefusals: 1 });
  const refused = await apiRequest('GET', '/monitor/api/config?request_certificate=true', { headers: auth });
  assert.equal(refused.status, 500);
  const plain = JSON.parse((await apiRequest('GET', '/monitor/api/config', { headers: auth })).body);
  assert.equal(plain.tls, undefined);
  const issued = JSON.parse((await apiRequest('GET', '/monitor/api/config?request_certificate=true', { headers: auth })).body);
  const x = new (require('node:crypto').X509Certificate)(issued.tls.cert);
  assert.equal(Date.parse(x.validTo) - Date.parse(x.validFrom), 90000);
  assert.ok(Math.abs(Date.parse(x.validFrom) - Date.now()) < 5000, x.validFrom);
  assert.match(x.subject, /CN=mon1\.test\.mon\.quorvel\.example/);
  assert.ok(x.verify(new (require('node:crypto').X509Certificate)(fs.readFileSync(path.join(pki, 'ca.pem'))).publicKey));

  // The minted pair is accepted by the RPC service, and its use is booked.
  fs.writeFileSync(path.join(pki, 'minted.pem'), issued.tls.cert);
  fs.writeFileSync(path.join(pki, 'minted.key'), issued.tls.key, { mode: 0o600 });
  await rpcClient({ cert: 'minted', key: apiKey }).getConfig({ monId: '198.51.100.1' });
  await rpcClient({ cert: 'minted', key: apiKey }).getConfig({ monId: '198.51.100.1' });
  const ledger = await control('GET', '/control/ledger');
  assert.equal(ledger.certificateRefusals, 1);
  assert.equal(ledger.certificates.length, 1);
  assert.equal(ledger.certificates[0].serial, x.serialNumber.toUpperCase().replace(/^0+/, ''));
  assert.equal(ledger.certificates[0].uses, 2); // one per connection (the clients keep none)
});

test('ledger: tickets issued, answered, answered twice, under unknown batches, refused submissions', async () => {
  const c = rpcClient({ key: apiKey });
  const answered = await c.getServers({ monId: '198.51.100.1' });
  const twice = await c.getServers({ monId: '198.51.100.1' });
  const refused = await c.getServers({ monId: '198.51.100.1' });
  await c.getServers({ monId: '198.51.100.1' }); // never answered
  const submit = (b) => c.submitResults({
    version: 4, monId: '198.51.100.1', batchId: b.batchId,
    list: b.servers.map((s) => ({ ticket: s.ticket, ipBytes: s.ipBytes, stratum: 2 })),
  });
  await submit(answered);
  await submit(twice);
  await submit(twice);
  await control('POST', '/control/script', { SubmitResults: [{ httpStatus: 503, body: '' }] });
  await assert.rejects(submit(refused));
  await c.submitResults({ version: 4, monId: '198.51.100.1', batchId: Buffer.from('01NOSUCHBATCH'),
    list: [{ ticket: Buffer.from('x'), ipBytes: new Uint8Array(4) }] });

  const ledger = await control('GET', '/control/ledger');
  assert.equal(ledger.ticketsIssued, 8);
  assert.equal(ledger.ticketsAnswered, 4);
  assert.equal(ledger.duplicateAnswers, 2);
  assert.equal(ledger.unknownTickets, 1);
  assert.deepEqual(ledger.unknownBatches.map((u) => u.batchId), ['01NOSUCHBATCH']);
  const byId = Object.fromEntries(ledger.batches.map((b) => [b.batchId, b]));
  const id = (b) => Buffer.from(b.batchId).toString();
  assert.deepEqual([byId[id(answered)].answered, byId[id(answered)].submits.length], [2, 1]);
  assert.deepEqual([byId[id(twice)].duplicates, byId[id(twice)].submits.length], [2, 2]);
  assert.deepEqual([byId[id(refused)].answered, byId[id(refused)].refusals.length], [0, 1]);
  assert.ok(ledger.batches.every((b) => b.delivered));
});
