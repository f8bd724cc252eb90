// OTLP/gRPC receiver for the agent's telemetry tests, on grpc-js with the
// upstream OpenTelemetry .proto files (no code shared with the agent).
// Client certificates from the test PKI are required.
//
//   node grpc_receiver.js --pki DIR [--fail CODE [--fail-first N]]
//
// Prints {"port":N} once listening, then one JSON line per Export call:
// {"path", "encoding", "clientCN", "clientSerial", "request": <decoded>}, in
// the same shape as receiver.js. --fail answers every call with the gRPC
// status CODE and the message "refused by test".
'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const args = process.argv.slice(2);
function opt(name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}
const pki = opt('--pki');
const fail = opt('--fail') ? Number(opt('--fail')) : 0;
// With --fail-first N only the first N calls fail.
const failFirst = opt('--fail-first') !== undefined ? Number(opt('--fail-first')) : Infinity;
let failed = 0;

const protoRoot = path.join(path.dirname(require.resolve('@opentelemetry/otlp-grpc-exporter-base/package.json')),
  'build', 'protos');
const load = (file) => grpc.loadPackageDefinition(loader.loadSync(file, {
  includeDirs: [protoRoot], keepCase: false, longs: String, bytes: Buffer, defaults: false,
}));
const traceDef = load('opentelemetry/proto/collector/trace/v1/trace_service.proto');
const logsDef = load('opentelemetry/proto/collector/logs/v1/logs_service.proto');

function plain(value) {
  if (value === null || value === undefined) return value;
  if (Buffer.isBuffer(value) || value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (Array.isArray(value)) return value.map(plain);
  if (typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      // proto-loader marks the set member of a oneof with the oneof's name.
      if (k === 'value' && typeof v === 'string' && Object.prototype.hasOwnProperty.call(value, v)) continue;
      out[k] = plain(v);
    }
    return out;
  }
  return value;
}

function handler(pathName) {
  return (call, callback) => {
    const peer = call.getAuthContext ? call.getAuthContext() : {};
    const cert = peer && peer.sslPeerCertificate ? peer.sslPeerCertificate : {};
    const line = {
      path: pathName,
      encoding: (call.metadata.get('grpc-encoding')[0] || '').toString(),
      clientCN: cert.subject ? cert.subject.CN : '',
      clientSerial: cert.serialNumber || '',
      request: plain(call.request),
    };
    process.stdout.write(JSON.stringify(line) + '\n');
    if (fail && failed++ < failFirst) {
      callback({ code: fail, details: 'refused by test' });
      return;
    }
    callback(null, {});
  };
}

const server = new grpc.Server();
server.addService(traceDef.opentelemetry.proto.collector.trace.v1.TraceService.service,
  { Export: handler('/v1/traces') });
server.addService(logsDef.opentelemetry.proto.collector.logs.v1.LogsService.service,
  { Export: handler('/v1/logs') });
const credentials = grpc.ServerCredentials.createSsl(fs.readFileSync(path.join(pki, 'ca.pem')), [{
  private_key: fs.readFileSync(path.join(pki, 'server.key')),
  cert_chain: fs.readFileSync(path.join(pki, 'server.pem')),
}], true);
server.bindAsync('127.0.0.1:0', credentials, (err, port) => {
  if (err) {
    process.stderr.write(String(err) + '\n');
    process.exit(1);
  }
  process.stdout.write(JSON.stringify({ port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
