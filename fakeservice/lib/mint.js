'use strict';
// Short-lived client certificates signed by the test root (ca.pem/ca.key of
// the PKI directory) with the openssl command line: a fresh EC P-256 key and
// a certificate for the monitor's TLS name valid from now for `seconds`.
// Each call runs openssl three times (some tens of milliseconds).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// openssl ca's date form: YYYYMMDDHHMMSSZ (UTC).
function caDate(ms) {
  return new Date(ms).toISOString().replace(/[-:T]/g, '').replace(/\.\d+Z$/, 'Z');
}

function mintClientCertificate(pki, cn, seconds, now = Date.now()) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'fakeservice-mint.'));
  try {
    const f = (name) => path.join(work, name);
    const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    run(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', f('key.pem')]);
    run(['req', '-new', '-key', f('key.pem'), '-subj', `/O=Quorvel test/CN=${cn}`, '-out', f('req.csr')]);
    fs.mkdirSync(f('certs'));
    fs.writeFileSync(f('index.txt'), '');
    fs.writeFileSync(f('ca.cnf'), [
      '[ ca ]', 'default_ca = mint',
      '[ mint ]', `database = ${f('index.txt')}`, `new_certs_dir = ${f('certs')}`,
      `certificate = ${path.join(pki, 'ca.pem')}`, `private_key = ${path.join(pki, 'ca.key')}`,
      'rand_serial = yes', 'default_md = sha256', 'policy = any', 'unique_subject = no',
      'copy_extensions = none', 'email_in_dn = no',
      '[ any ]', 'commonName = supplied', 'organizationName = optional',
      '[ leaf ]', 'basicConstraints = critical, CA:FALSE', 'keyUsage = critical, digitalSignature',
      'extendedKeyUsage = clientAuth', `subjectAltName = DNS:${cn}`,
      'subjectKeyIdentifier = hash', 'authorityKeyIdentifier = keyid', '',
    ].join('\n'));
    const notBefore = Math.floor(now / 1000) * 1000;
    const notAfter = notBefore + seconds * 1000;
    run(['ca', '-batch', '-notext', '-preserveDN', '-config', f('ca.cnf'), '-in', f('req.csr'),
      '-out', f('cert.pem'), '-extensions', 'leaf', '-startdate', caDate(notBefore), '-enddate', caDate(notAfter)]);
    const serial = run(['x509', '-in', f('cert.pem'), '-noout', '-serial']).toString().trim().replace(/^serial=/, '');
    return {
      cert: fs.readFileSync(f('cert.pem'), 'utf8'),
      key: fs.readFileSync(f('key.pem'), 'utf8'),
      serial: serial.toUpperCase(),
      notBefore: new Date(notBefore).toISOString(),
      notAfter: new Date(notAfter).toISOString(),
    };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { mintClientCertificate };
