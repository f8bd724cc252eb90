'use strict';
// Test PKI for the self-test: the project's tests/pki/make-pki.sh when it
// exists, otherwise a minimal one made here with the openssl CLI in the same
// layout (ca, server, client, client-renewed, other-ca/other-client).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const MAKE_PKI = path.join(__dirname, '..', '..', 'tests', 'pki', 'make-pki.sh');

function openssl(dir, args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

function issue(dir, name, caName, subj, ext) {
  fs.writeFileSync(path.join(dir, `${name}.ext`), ext);
  openssl(dir, ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', subj]);
  openssl(dir, ['x509', '-req', '-in', `${name}.csr`, '-CA', `${caName}.pem`, '-CAkey', `${caName}.key`,
    '-CAcreateserial', '-days', '90', '-out', `${name}.pem`, '-extfile', `${name}.ext`]);
}

function makeRoot(dir, name, cn) {
  openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '365', '-subj', `/CN=${cn}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
}

function makeTestPki() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fakeservice-pki-'));
  if (fs.existsSync(MAKE_PKI)) {
    let executable = true;
    try { fs.accessSync(MAKE_PKI, fs.constants.X_OK); } catch { executable = false; }
    const [cmd, args] = executable ? [MAKE_PKI, [dir]] : ['bash', [MAKE_PKI, dir]];
    execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'] });
    return dir;
  }
  makeRoot(dir, 'ca', 'quorvel test root');
  makeRoot(dir, 'other-ca', 'untrusted test root');
  issue(dir, 'server', 'ca', '/CN=localhost',
    'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:api.test.quorvel.example,' +
    'DNS:api.test.mon.quorvel.example,DNS:mqtt.test.quorvel.example\nextendedKeyUsage=serverAuth\n');
  const clientExt = 'extendedKeyUsage=clientAuth\nsubjectAltName=DNS:mon1.test.mon.quorvel.example\n';
  issue(dir, 'client', 'ca', '/CN=mon1.test.mon.quorvel.example', clientExt);
  issue(dir, 'client-renewed', 'ca', '/CN=mon1.test.mon.quorvel.example', clientExt);
  issue(dir, 'other-client', 'other-ca', '/CN=mon1.test.mon.quorvel.example', clientExt);
  return dir;
}

module.exports = { makeTestPki };
