'use strict';
// The service's HTTP API (TLS with a server certificate only): the monitor
// configuration fetched with the bearer API key, and the registration
// exchange that ends with an API key.

const fs = require('node:fs');
const path = require('node:path');
const { readBody, sleep, randomHex, maskAuthorization } = require('./util');
const { remoteOf } = require('./rpc');
const { mintClientCertificate } = require('./mint');

const CERT_FILES = {
  client: ['client.pem', 'client.key'],
  'client-renewed': ['client-renewed.pem', 'client-renewed.key'],
};

function createHttpApi({ store, pki, log }) {
  function send(res, status, contentType, body, headers = {}) {
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(body || '', 'utf8');
    res.writeHead(status, { 'content-type': contentType, 'content-length': buf.length, ...headers });
    res.end(buf);
  }
  const sendJson = (res, status, obj, headers) => send(res, status, 'application/json', JSON.stringify(obj), headers);

  function configAnswer(url, rec) {
    const m = store.monitor;
    const answer = {
      name: m.name,
      tls_name: m.tlsName,
      ipv4: { status: (m.ipv4 || {}).status || '', ip: (m.ipv4 || {}).ip || '' },
      ipv6: { status: (m.ipv6 || {}).status || '', ip: (m.ipv6 || {}).ip || '' },
    };
    const requested = url.searchParams.get('request_certificate') === 'true';
    const files = CERT_FILES[m.certificate];
    if (files && (requested || m.certificateWhen === 'always') && m.certificateLifetimeSeconds > 0) {
      // A certificate made for this answer, valid from now for the lifetime.
      const c = mintClientCertificate(pki, m.tlsName, m.certificateLifetimeSeconds);
      answer.tls = { cert: c.cert, key: c.key };
      store.ledger.certificateIssued(c);
      rec.certificateIssued = 'minted';
      rec.certificateSerial = c.serial;
    } else if (files && (requested || m.certificateWhen === 'always')) {
      answer.tls = {
        cert: fs.readFileSync(path.join(pki, files[0]), 'utf8'),
        key: fs.readFileSync(path.join(pki, files[1]), 'utf8'),
      };
      rec.certificateIssued = m.certificate;
    } else {
      rec.certificateIssued = null;
    }
    return answer;
  }

  function registrationAnswer(id, rec) {
    const m = store.monitor;
    const cfg = m.registration || {};
    let reg = store.registrations.get(id);
    if (!reg) { reg = { id, count: 0, state: 'pending' }; store.registrations.set(id, reg); }
    reg.count++;
    const url = String(cfg.url || '').replace('{id}', encodeURIComponent(id));
    let answer;
    if (reg.state === 'accepted' || reg.state === 'completed') {
      reg.state = 'completed';
      answer = { URL: url, Status: 'completed' };
    } else if (typeof cfg.acceptAfter === 'number' && cfg.acceptAfter >= 0 && reg.count > cfg.acceptAfter) {
      reg.state = 'accepted';
      answer = { URL: url, Status: 'accepted', APIToken: m.apiKey };
    } else {
      const withUrl = reg.count > (cfg.urlAfter || 0);
      reg.state = withUrl ? 'url' : 'pending';
      answer = { URL: withUrl ? url : '', Status: 'pending' };
    }
    rec.registrationState = reg.state;
    return answer;
  }

  return async function handle(req, res) {
    const url = new URL(req.url, 'https://fake.invalid');
    const endpoint = url.pathname === '/monitor/api/config' ? 'config'
      : url.pathname === '/monitor/api/registration' ? 'registration' : null;
    let body;
    try { body = await readBody(req); } catch (e) { req.socket.destroy(); return; }
    const rec = store.record({
      kind: 'http', method: endpoint, httpMethod: req.method, path: req.url,
      query: Object.fromEntries(url.searchParams), ...remoteOf(req), headers: { ...req.headers },
      body: body.toString('utf8'), form: null, action: null, status: null, response: null,
    });
    if (/^application\/x-www-form-urlencoded\b/i.test(req.headers['content-type'] || '')) {
      rec.form = Object.fromEntries(new URLSearchParams(rec.body));
    }
    res.on('finish', () => { rec.status = res.statusCode; });
    // A client that goes away before the answer is complete leaves "aborted".
    res.on('close', () => { if (rec.status === null) rec.status = 'aborted'; });
    const traceId = randomHex(16);
    const traceHeader = endpoint === 'registration' ? { TraceID: traceId } : { Traceid: traceId };
    log.info(`http ${req.method} ${url.pathname} from ${rec.remoteAddress} ` +
      `authorization=${maskAuthorization(req.headers.authorization)}`);

    if (!endpoint) { send(res, 404, 'text/plain', 'not found\n'); return; }
    const action = store.nextAction(endpoint);
    rec.action = action || 'default';
    if (action) {
      if (action.delayMs) await sleep(action.delayMs);
      if (action.drop) { rec.status = 'dropped'; req.socket.destroy(); return; }
      if (action.httpStatus) {
        const out = action.bodyBase64 ? Buffer.from(action.bodyBase64, 'base64')
          : typeof action.body === 'object' && action.body !== null ? JSON.stringify(action.body) : action.body;
        send(res, action.httpStatus, action.contentType || 'text/plain', out, { ...traceHeader, ...(action.headers || {}) });
        return;
      }
      if (action.response) {
        rec.response = action.response;
        sendJson(res, 200, action.response, traceHeader);
        return;
      }
    }

    if (endpoint === 'config') {
      if (req.method !== 'GET') { send(res, 405, 'text/plain', 'method not allowed\n'); return; }
      const key = store.monitor.apiKey;
      if (!key || req.headers.authorization !== `Bearer ${key}`) {
        sendJson(res, 401, { error: 'unauthorized' }, traceHeader);
        return;
      }
      if (store.monitor.certificateRefusals > 0 && url.searchParams.get('request_certificate') === 'true') {
        // A certificate request the service fails on purpose: the issue comes late.
        store.monitor.certificateRefusals--;
        store.ledger.certificateRefusals++;
        rec.certificateIssued = null;
        send(res, 500, 'text/plain', 'certificate authority unavailable\n', traceHeader);
        return;
      }
      const answer = configAnswer(url, rec);
      // The record names the files instead of repeating the PEM texts.
      const named = rec.certificateIssued === 'minted' ? ['(minted cert)', '(minted key)']
        : answer.tls ? CERT_FILES[rec.certificateIssued].map((f) => `(${f})`) : null;
      rec.response = named ? { ...answer, tls: { cert: named[0], key: named[1] } } : answer;
      sendJson(res, 200, answer, traceHeader);
      return;
    }

    if (req.method !== 'POST') { send(res, 405, 'text/plain', 'method not allowed\n'); return; }
    const id = req.headers['registration-id'];
    if (!id) { send(res, 400, 'text/plain', 'missing Registration-ID header', traceHeader); return; }
    const answer = registrationAnswer(id, rec);
    rec.response = answer;
    log.info(`registration ${id} over ${rec.remoteFamily || '?'}: ${answer.Status}` +
      (answer.APIToken ? ` (token ${maskAuthorization(answer.APIToken)})` : ''));
    sendJson(res, 200, answer, traceHeader);
  };
}

module.exports = { createHttpApi };
