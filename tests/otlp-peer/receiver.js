// OTLP/HTTP receiver for the agent's telemetry tests. It shares no code with
// the agent: requests are decoded with the protobuf root of the OpenTelemetry
// JS packages. Mutual TLS with the test PKI (client certificates required).
//
//   node receiver.js --pki DIR [--status CODE [--fail-first N] [--retry-after V]] [--hang] [--port N]
//                    [--keep-alive [--idle-timeout-ms MS]] [--quiet]
//
// Prints {"port":N} once listening, then one JSON line per export request:
// {"path", "encoding", "clientCN", "clientSerial", "request": <decoded>}.
// --status answers every request with CODE (an empty body), or only the
// first N requests with --fail-first N (the later ones succeed);
// --retry-after adds that Retry-After header to the failures; --hang prints
// the request and never answers; --port listens on N (default: a free
// port), so a receiver stopped and started again comes back where it was.
// Every answer closes its connection, so each export makes a new TLS
// handshake (and shows the client certificate of that moment), unless
// --keep-alive keeps connections open as a collector does (idle ones for
// Node's default 5 s, or MS with --idle-timeout-ms); --quiet prints
// no request lines (for benchmarks). The process ends on SIGTERM.
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');
const zlib = require('zlib');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const args = process.argv.slice(2);
function opt(name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}
const pki = opt('--pki');
const status = opt('--status') ? Number(opt('--status')) : 200;
const hang = args.includes('--hang');
const keepAlive = args.includes('--keep-alive');
const quiet = args.includes('--quiet');
const failFirst = opt('--fail-first') !== undefined ? Number(opt('--fail-first')) : Infinity;
const retryAfter = opt('--retry-after');
let answered = 0;

const proto = root.opentelemetry.proto.collector;
const kinds = {
  '/v1/traces': [proto.trace.v1.ExportTraceServiceRequest, proto.trace.v1.ExportTraceServiceResponse],
  '/v1/logs': [proto.logs.v1.ExportLogsServiceRequest, proto.logs.v1.ExportLogsServiceResponse],
};

function plain(value) {
  if (value === null || value === undefined) return value;
  if (Buffer.isBuffer(value) || value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (typeof value === 'object' && typeof value.low === 'number' && typeof value.high === 'number') {
    return value.toString();
  }
  if (Array.isArray(value)) return value.map(plain);
  if (typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = plain(v);
    return out;
  }
  return value;
}

const server = https.createServer({
  key: fs.readFileSync(path.join(pki, 'server.key')),
  cert: fs.readFileSync(path.join(pki, 'server.pem')),
  ca: fs.readFileSync(path.join(pki, 'ca.pem')),
  requestCert: true,
  rejectUnauthorized: true,
}, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (!keepAlive) res.setHeader('connection', 'close');
    const kind = kinds[req.url];
    if (req.method !== 'POST' || !kind) {
      res.writeHead(404);
      res.end();
      return;
    }
    let body = Buffer.concat(chunks);
    const encoding = req.headers['content-encoding'] || '';
    const peer = req.socket.getPeerCertificate();
    const line = { path: req.url, encoding, contentType: req.headers['content-type'] || '',
      clientCN: peer && peer.subject ? peer.subject.CN : '', clientSerial: peer ? peer.serialNumber : '' };
    try {
      if (encoding === 'gzip') body = zlib.gunzipSync(body);
      const decoded = kind[0].decode(body);
      line.request = plain(kind[0].toObject(decoded, { longs: String, bytes: Buffer, defaults: false }));
    } catch (e) {
      line.error = String(e);
    }
    if (!quiet) process.stdout.write(JSON.stringify(line) + '\n');
    if (hang) return;
    if (status !== 200 && answered++ < failFirst) {
      res.writeHead(status, retryAfter !== undefined ? { 'retry-after': retryAfter } : {});
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/x-protobuf' });
    res.end(Buffer.from(kind[1].encode(kind[1].create({})).finish()));
  });
});

if (opt('--idle-timeout-ms') !== undefined) server.keepAliveTimeout = Number(opt('--idle-timeout-ms'));

server.listen(opt('--port') ? Number(opt('--port')) : 0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
