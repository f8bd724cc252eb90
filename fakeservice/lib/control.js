'use strict';
// Control plane for tests: plain HTTP on 127.0.0.1 only. Reads the recorded
// calls, scripts answers, changes the monitor as the service sees it and
// swaps the server certificates.

const { readBody } = require('./util');
const { mergeMonitor } = require('./store');

function createControl({ store, setServerCert, setListening }) {
  function sendJson(res, status, obj) {
    const buf = Buffer.from(JSON.stringify(obj));
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': buf.length });
    res.end(buf);
  }

  async function parse(req) {
    const body = (await readBody(req)).toString('utf8').trim();
    return body ? JSON.parse(body) : {};
  }

  return async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = `${req.method} ${url.pathname}`;
    try {
      switch (route) {
        case 'GET /control/calls': {
          const method = url.searchParams.get('method');
          const since = Number(url.searchParams.get('since') || 0);
          const calls = store.calls.filter((c) => (!method || c.method === method) && c.seq > since);
          return sendJson(res, 200, { calls });
        }
        case 'POST /control/reset':
          await parse(req);
          store.reset();
          return sendJson(res, 200, { ok: true });
        case 'GET /control/script':
          return sendJson(res, 200, store.scripts);
        case 'POST /control/script':
          store.setScript(await parse(req));
          return sendJson(res, 200, store.scripts);
        case 'GET /control/monitor':
          return sendJson(res, 200, store.monitor);
        case 'POST /control/monitor':
          store.monitor = mergeMonitor(store.monitor, await parse(req));
          return sendJson(res, 200, store.monitor);
        case 'GET /control/ledger':
          return sendJson(res, 200, store.ledger.toJSON());
        case 'GET /control/registrations':
          return sendJson(res, 200, { registrations: [...store.registrations.values()] });
        case 'POST /control/tls': {
          const { closeConnections, ...certs } = await parse(req);
          for (const [service, name] of Object.entries(certs)) setServerCert(service, name, !!closeConnections);
          return sendJson(res, 200, store.serverCerts);
        }
        case 'POST /control/listen': {
          const body = await parse(req);
          for (const [service, on] of Object.entries(body)) await setListening(service, !!on);
          return sendJson(res, 200, store.listening);
        }
        default:
          return sendJson(res, 404, { error: `no route ${route}` });
      }
    } catch (e) {
      return sendJson(res, 400, { error: String(e.message || e) });
    }
  };
}

module.exports = { createControl };
