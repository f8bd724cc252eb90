'use strict';
// Small helpers shared by the fake service's modules: ULIDs, address bytes,
// secret masking, body reading and bounded sleeps.

const crypto = require('node:crypto');
const net = require('node:net');

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

// Canonical 26-character text of a ULID: 48-bit millisecond time, 80 random bits.
function makeULID(nowMs = Date.now()) {
  let out = '';
  let t = BigInt(nowMs);
  const timeChars = [];
  for (let i = 0; i < 10; i++) {
    timeChars.push(CROCKFORD[Number(t & 31n)]);
    t >>= 5n;
  }
  out += timeChars.reverse().join('');
  let r = BigInt('0x' + crypto.randomBytes(10).toString('hex'));
  const randChars = [];
  for (let i = 0; i < 16; i++) {
    randChars.push(CROCKFORD[Number(r & 31n)]);
    r >>= 5n;
  }
  return out + randChars.reverse().join('');
}

// Raw network-order bytes of an address text (4 for IPv4, 16 for IPv6).
function ipToBytes(text) {
  const kind = net.isIP(text);
  if (kind === 4) return Uint8Array.from(text.split('.').map(Number));
  if (kind === 6) {
    let [head, tail] = text.split('::');
    const parse = (s) => {
      if (!s) return [];
      const parts = s.split(':');
      const words = [];
      for (const p of parts) {
        if (p.includes('.')) {
          const b = p.split('.').map(Number);
          words.push((b[0] << 8) | b[1], (b[2] << 8) | b[3]);
        } else {
          words.push(parseInt(p, 16));
        }
      }
      return words;
    };
    const h = parse(head);
    const t = tail === undefined ? [] : parse(tail);
    const fill = tail === undefined ? 0 : 8 - h.length - t.length;
    const words = [...h, ...new Array(fill).fill(0), ...t];
    const out = new Uint8Array(16);
    words.forEach((w, i) => { out[2 * i] = w >> 8; out[2 * i + 1] = w & 255; });
    return out;
  }
  throw new Error(`not an IP address: ${text}`);
}

// Text form of address bytes the way the agent reads them: exactly 4 bytes is
// IPv4, anything else is zero-padded or cut to 16 bytes of IPv6.
function bytesToIPText(bytes) {
  const b = Buffer.from(bytes || []);
  if (b.length === 4) return Array.from(b).join('.');
  const buf = Buffer.alloc(16);
  b.copy(buf, 0, 0, Math.min(16, b.length));
  const words = [];
  for (let i = 0; i < 16; i += 2) words.push(buf.readUInt16BE(i));
  // Longest run of zero words becomes "::".
  let best = -1, bestLen = 0;
  for (let i = 0; i < 8;) {
    if (words[i] !== 0) { i++; continue; }
    let j = i;
    while (j < 8 && words[j] === 0) j++;
    if (j - i > bestLen && j - i >= 2) { best = i; bestLen = j - i; }
    i = j;
  }
  const hex = words.map((w) => w.toString(16));
  if (best < 0) return hex.join(':');
  return hex.slice(0, best).join(':') + '::' + hex.slice(best + bestLen).join(':');
}

function ipFamily(text) {
  const kind = net.isIP(text || '');
  return kind === 4 ? 'v4' : kind === 6 ? 'v6' : '';
}

// Secrets never reach the console: show only their length.
function mask(secret) {
  if (!secret) return '(none)';
  return `***(${String(secret).length} chars)`;
}

function maskAuthorization(value) {
  if (!value) return '(none)';
  const m = /^(Bearer\s+)(.*)$/i.exec(value);
  return m ? m[1] + mask(m[2]) : mask(value);
}

function readBody(req, limit = 4 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Resolves after ms, or rejects with the signal's reason once it aborts.
function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) { reject(signal.reason); return; }
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    function onAbort() { clearTimeout(timer); reject(signal.reason); }
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

function randomHex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

module.exports = {
  makeULID, ipToBytes, bytesToIPText, ipFamily, mask, maskAuthorization, readBody, sleep, randomHex,
};
