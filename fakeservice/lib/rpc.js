'use strict';
// MonitorService over Connect (HTTP/1.1, mutual TLS). A thin front handler
// records every request and applies the transport-level scripted actions
// (delay, drop, reset, raw HTTP status); the Connect handlers apply the rest
// (Connect errors, scripted responses) and the built-in behaviour.

const { ConnectError, Code, createContextKey, createContextValues } = require('@connectrpc/connect');
const { connectNodeAdapter } = require('@connectrpc/connect-node');
const { create, fromBinary, fromJson, toBinary, toJson } = require('@bufbuild/protobuf');
const { makeULID, ipToBytes, bytesToIPText, ipFamily, maskAuthorization, readBody, sleep } = require('./util');

const kCall = createContextKey(null, { description: 'recorded call' });

const PATHS = {
  '/monitor.v2.MonitorService/GetConfig': 'GetConfig',
  '/monitor.v2.MonitorService/GetServers': 'GetServers',
  '/monitor.v2.MonitorService/SubmitResults': 'SubmitResults',
};

// "permission_denied", "PermissionDenied" or 7 -> Code.PermissionDenied.
function parseCode(value) {
  if (typeof value === 'number') return value;
  const pascal = String(value).split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join('');
  if (typeof Code[pascal] === 'number') return Code[pascal];
  const exact = Object.keys(Code).find((k) => k.toLowerCase() === String(value).replace(/_/g, '').toLowerCase());
  if (exact !== undefined && typeof Code[exact] === 'number') return Code[exact];
  throw new Error(`unknown Connect code ${value}`);
}

function certInfo(socket) {
  if (!socket || typeof socket.getPeerCertificate !== 'function') return null;
  const c = socket.getPeerCertificate();
  if (!c || Object.keys(c).length === 0) return null;
  return { cn: c.subject ? c.subject.CN : null, serial: c.serialNumber || null, fingerprint256: c.fingerprint256 || null };
}

// Ends the connection with a TCP reset. A TLS socket's own handle cannot
// reset; the TCP socket under it can.
function resetConnection(socket) {
  for (const s of [socket, socket._parent]) {
    try {
      if (s && typeof s.resetAndDestroy === 'function') { s.resetAndDestroy(); return; }
    } catch (e) { /* not a TCP handle: try the next */ }
  }
  socket.destroy();
}

function remoteOf(req) {
  const a = req.socket.remoteAddress || '';
  const s = req.socket;
  // remotePort tells connections apart; tlsResumed says whether the
  // connection's handshake resumed an earlier TLS session.
  return { remoteAddress: a, remoteFamily: ipFamily(a), remotePort: s.remotePort, localAddress: s.localAddress,
    localPort: s.localPort, tlsResumed: typeof s.isSessionReused === 'function' ? s.isSessionReused() : null };
}

// Every bytes field named like an address (…ip_bytes, ip_nat_bytes), with its
// raw hex, length and the text the agent would read from it.
function ipFieldsOf(desc, msg, prefix = '', out = {}) {
  for (const f of desc.fields) {
    const v = msg[f.localName];
    const p = prefix + f.jsonName;
    if (f.fieldKind === 'scalar' && /ip(_nat)?_bytes$/.test(f.name) && v instanceof Uint8Array) {
      out[p] = { hex: Buffer.from(v).toString('hex'), len: v.length, ip: bytesToIPText(v) };
    } else if (f.fieldKind === 'message' && v) {
      ipFieldsOf(f.message, v, p + '.', out);
    } else if (f.fieldKind === 'list' && f.listKind === 'message' && Array.isArray(v)) {
      v.forEach((item, i) => ipFieldsOf(f.message, item, `${p}[${i}].`, out));
    }
  }
  return out;
}

// Faults on the wire after the request has been read (see README.md):
// no answer at all, a cut answer, headers then silence, a trickle.
function isWireFault(action) {
  return !!(action.hang || action.truncate !== undefined || action.stall || action.trickleMs);
}

// Plays `action` with the encoded answer `body` on the request's socket. The
// status in the record says what the client got: "hang", "truncated",
// "stalled" or "trickled" (then "aborted" when the client left first).
function playWireFault(action, req, res, rec, body) {
  const socket = req.socket;
  if (action.hang) {
    // The socket stays open until the client gives up (or the service stops).
    rec.status = 'hang';
    return;
  }
  res.writeHead(200, { 'content-type': 'application/proto', 'content-length': body.length });
  if (action.truncate !== undefined) {
    // The headers promise the whole answer; the connection ends (FIN) after
    // the first `truncate` bytes.
    rec.status = 'truncated';
    res.write(body.subarray(0, Math.min(action.truncate, Math.max(0, body.length - 1))), () => socket.end());
    return;
  }
  res.flushHeaders();
  if (action.stall) {
    rec.status = 'stalled';
    return;
  }
  // One byte every trickleMs; stops when the client goes away.
  rec.status = 'trickled';
  let at = 0;
  const timer = setInterval(() => {
    if (socket.destroyed) { clearInterval(timer); return; }
    if (at >= body.length) { clearInterval(timer); res.end(); return; }
    res.write(body.subarray(at, at + 1));
    at++;
  }, action.trickleMs);
  socket.on('close', () => clearInterval(timer));
}

const utf8 = (s) => Buffer.from(s || '', 'utf8');
const b64 = (b) => Buffer.from(b || []).toString('base64');

function createRpc({ schema, store, log, demo }) {
  const methods = Object.fromEntries(schema.service.methods.map((m) => [m.name, m]));

  function familyOf(monId) {
    const fam = ipFamily(monId);
    if (fam) return fam;
    return store.monitor.ipv4 && store.monitor.ipv4.ip ? 'v4' : 'v6';
  }

  function configFor(fam) {
    const m = store.monitor;
    const p = (fam === 'v6' ? m.ipv6 : m.ipv4) || {};
    const cfg = {
      samples: m.samples,
      ipBytes: p.ip ? ipToBytes(p.ip) : new Uint8Array(0),
      ipNatBytes: p.natIp ? ipToBytes(p.natIp) : new Uint8Array(0),
      baseChecks: ((m.baseChecks || {})[fam] || []).map(utf8),
    };
    if (m.mqtt) {
      cfg.mqttConfig = { host: utf8(m.mqtt.host), port: m.mqtt.port || 0, jwt: utf8(m.mqtt.jwt), prefix: utf8(m.mqtt.prefix) };
    }
    return create(schema.GetConfigResponse, cfg);
  }

  const builtin = {
    GetConfig(req) {
      return configFor(familyOf(req.monId));
    },
    GetServers(req, rec) {
      const m = store.monitor;
      const fam = ipFamily(req.monId);
      const out = {};
      if (m.batchConfig) out.config = configFor(familyOf(req.monId));
      const now = Date.now();
      if (m.batchIntervalMs > 0 && now - (store.lastBatchAt[fam] || 0) < m.batchIntervalMs) return out;
      const servers = (m.servers || []).filter((s) => !fam || ipFamily(s.ip) === fam);
      if (servers.length === 0) return out;
      store.lastBatchAt[fam] = now;
      const batchId = makeULID(now);
      out.batchId = utf8(batchId);
      out.servers = servers.map((s, i) => ({
        testId: s.testId ? Buffer.from(s.testId, 'base64') : new Uint8Array(0),
        ticket: s.ticket ? Buffer.from(s.ticket, 'base64') : utf8(`${batchId}/${i}`),
        ipBytes: ipToBytes(s.ip),
        trace: !!s.trace,
      }));
      store.batches.set(batchId, {
        monId: req.monId,
        tickets: out.servers.filter((s) => !s.trace).map((s) => b64(s.ticket)),
      });
      store.ledger.issued(batchId, req.monId, store.batches.get(batchId).tickets, rec);
      rec.batchId = batchId;
      return out;
    },
    SubmitResults(req, rec) {
      const batchId = Buffer.from(req.batchId).toString('latin1');
      const issued = store.batches.get(batchId);
      const got = req.list.map((s) => b64(s.ticket));
      rec.batch = {
        batchId,
        known: !!issued,
        missingTickets: issued ? issued.tickets.filter((t) => !got.includes(t)) : [],
        unknownTickets: issued ? got.filter((t) => !issued.tickets.includes(t)) : got,
      };
      rec.results = req.list.map((s) => {
        const j = toJson(schema.registry.getMessage('monitor.v2.ServerStatus'), s, { registry: schema.registry });
        return { ip: bytesToIPText(s.ipBytes), ipLen: s.ipBytes.length, ...j };
      });
      store.ledger.submitted(batchId, got, rec);
      if (demo) log.summary(rec);
      return { ok: true };
    },
  };

  function makeHandler(name) {
    const method = methods[name];
    return async (req, ctx) => {
      const call = ctx.values.get(kCall) || { rec: {}, action: null };
      const { rec, action } = call;
      rec.request = toJson(method.input, req, { registry: schema.registry });
      rec.ipFields = ipFieldsOf(method.input, req);
      if (action && action.delayMs) await sleep(action.delayMs, ctx.signal);
      if (action && action.connectError !== undefined) {
        if (name === 'SubmitResults') store.ledger.refused(Buffer.from(req.batchId).toString('latin1'), rec);
        throw new ConnectError(action.message || 'scripted error', parseCode(action.connectError));
      }
      let res;
      if (action && action.response) {
        res = fromJson(method.output, action.response, { registry: schema.registry });
      } else {
        if (store.monitor.rpcRequireKey) {
          const want = `Bearer ${store.monitor.apiKey}`;
          if (!store.monitor.apiKey || ctx.requestHeader.get('authorization') !== want) {
            throw new ConnectError('invalid api key', Code.Unauthenticated);
          }
        }
        res = create(method.output, builtin[name](req, rec));
      }
      rec.response = toJson(method.output, res, { registry: schema.registry });
      return res;
    };
  }

  const adapter = connectNodeAdapter({
    requireConnectProtocolHeader: true,
    contextValues: (req) => createContextValues().set(kCall, req.fakeCall || null),
    routes: (router) => router.service(schema.service, {
      getConfig: makeHandler('GetConfig'),
      getServers: makeHandler('GetServers'),
      submitResults: makeHandler('SubmitResults'),
    }),
  });

  return async function handle(req, res) {
    const pathname = req.url.split('?')[0];
    const endpoint = PATHS[pathname] || null;
    const rec = store.record({
      kind: 'rpc', method: endpoint, httpMethod: req.method, path: req.url, ...remoteOf(req),
      headers: { ...req.headers }, clientCert: certInfo(req.socket),
      request: null, ipFields: {}, action: null, status: null,
    });
    res.on('finish', () => { rec.status = res.statusCode; });
    // A client that goes away before the answer is complete leaves "aborted".
    res.on('close', () => { rec.closed = true; if (rec.status === null) rec.status = 'aborted'; });
    // Booked once per connection: the certificate of its handshake.
    if (rec.clientCert && !req.socket.fakeCertBooked) {
      req.socket.fakeCertBooked = true;
      store.ledger.certificateUsed(rec.clientCert.serial);
    }
    log.info(`rpc ${endpoint || pathname} from ${rec.remoteAddress} cn=${rec.clientCert ? rec.clientCert.cn : '-'} ` +
      `authorization=${maskAuthorization(req.headers.authorization)}`);
    if (!endpoint || req.method !== 'POST') { adapter(req, res); return; }
    const action = store.nextAction(endpoint);
    rec.action = action || 'default';
    try {
      if (action && (action.drop || action.reset || action.httpStatus || isWireFault(action))) {
        const body = await readBody(req);
        let msg = null;
        try {
          msg = fromBinary(methods[endpoint].input, body);
          rec.request = toJson(methods[endpoint].input, msg, { registry: schema.registry });
          rec.ipFields = ipFieldsOf(methods[endpoint].input, msg);
        } catch (e) {
          rec.request = null;
          rec.decodeError = String(e.message || e);
        }
        if (endpoint === 'SubmitResults' && msg && (action.drop || action.httpStatus || (action.hang && !action.process))) {
          store.ledger.refused(Buffer.from(msg.batchId).toString('latin1'), rec);
        }
        if (action.delayMs) await sleep(action.delayMs);
        if (action.drop) { rec.status = 'dropped'; req.socket.destroy(); return; }
        // Processed like an answered call (a SubmitResults counts as
        // submitted); the encoded answer, or null when the request did not
        // decode.
        const processed = () => {
          if (!msg) return null;
          const method = methods[endpoint];
          const res = action.response ? fromJson(method.output, action.response, { registry: schema.registry })
            : create(method.output, builtin[endpoint](msg, rec));
          rec.response = toJson(method.output, res, { registry: schema.registry });
          return Buffer.from(toBinary(method.output, res));
        };
        if (action.reset) {
          // Processed, then the connection is reset before a byte of the answer.
          processed();
          rec.status = 'reset';
          resetConnection(req.socket);
          return;
        }
        if (isWireFault(action)) {
          const answer = action.hang && !action.process ? null : processed();
          playWireFault(action, req, res, rec, answer || Buffer.alloc(0));
          return;
        }
        const out = action.bodyBytes ? Buffer.alloc(action.bodyBytes, action.fill === undefined ? 0x0a : action.fill)
          : action.bodyBase64 ? Buffer.from(action.bodyBase64, 'base64')
          : Buffer.from(typeof action.body === 'object' && action.body !== null ? JSON.stringify(action.body) : action.body || '', 'utf8');
        res.writeHead(action.httpStatus, {
          'content-type': action.contentType || 'text/plain',
          'content-length': out.length,
          ...(action.headers || {}),
        });
        res.end(out);
        return;
      }
      req.fakeCall = { rec, action };
      adapter(req, res);
    } catch (e) {
      log.info(`rpc ${endpoint}: ${e.message}`);
      if (!res.headersSent) { res.writeHead(500); res.end(); }
    }
  };
}

module.exports = { createRpc, parseCode, certInfo, remoteOf };
