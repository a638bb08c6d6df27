// Certificates and HTTPS sites for the Windows client's tests: a throwaway CA that
// the tests add to the Wine prefix's root store, a second CA that nobody trusts, the
// trusted CA's revocation list, and the sites whose answers the tests check.
//
// The client checks revocation, so every certificate names where its CA's list is: a
// file URL of the Wine prefix's Z: drive, readable without a server of its own.
//
// As a program: node tls.mjs <folder> makes the certificates there when missing,
// starts the sites and prints one line of JSON with their addresses; it ends when its
// standard input closes.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

function openssl(dir, ...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

function authority(dir, name, subject) {
  openssl(dir, 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '2', '-subj', `/CN=${subject}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
}

// The revocation list's file name and the server certificates are new on every call:
// Wine keeps what it learnt of a certificate's revocation across processes, and once
// a list has been read it answers "not revoked" for that certificate from then on.
let listName = '';

// Where Wine's client finds the revocation list of `ca` in `dir`.
const listUrl = (dir, ca) => `file:///Z:${path.resolve(dir, `${ca}-${listName}.crl`)}`;

// A server certificate for `names` signed by the authority `ca`; `days` -1 makes one
// whose validity ended a day ago.
function leaf(dir, name, ca, names, days = 2) {
  openssl(dir, 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${names[0]}`);
  writeFileSync(path.join(dir, `${name}.cnf`),
    `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\nextendedKeyUsage=serverAuth\n` +
    `crlDistributionPoints=URI:${listUrl(dir, ca)}\n`);
  openssl(dir, 'x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`, '-CAcreateserial',
    '-out', `${name}.pem`, '-days', String(days), '-extfile', `${name}.cnf`);
}

// The revocation list of `ca` (DER, at listUrl), revoking the certificates `revoked`.
function revocationList(dir, ca, revoked) {
  for (const old of readdirSync(dir).filter((n) => n.startsWith(`${ca}-`) && n.endsWith('.crl'))) {
    rmSync(path.join(dir, old));
  }
  writeFileSync(path.join(dir, `${ca}-index.txt`), '');
  writeFileSync(path.join(dir, `${ca}-crlnumber`), '01\n');
  writeFileSync(path.join(dir, `${ca}-list.cnf`), `[ca]\ndefault_ca = list\n[list]\n` +
    `database = ${ca}-index.txt\ncrlnumber = ${ca}-crlnumber\ndefault_md = sha256\ndefault_crl_days = 2\n`);
  const signer = ['-config', `${ca}-list.cnf`, '-keyfile', `${ca}.key`, '-cert', `${ca}.pem`];
  for (const name of revoked) openssl(dir, 'ca', ...signer, '-revoke', `${name}.pem`);
  openssl(dir, 'ca', ...signer, '-gencrl', '-out', `${ca}-list.pem`);
  openssl(dir, 'crl', '-in', `${ca}-list.pem`, '-outform', 'DER', '-out', `${ca}-${listName}.crl`);
}

// Makes the CA the tests trust ("ca") and one they do not ("other-ca"), both valid for
// two days and made anew when a day old (the test step adds the first to the prefix's
// root store), and on every call the server certificates: "localhost" and "site"
// (studora.example) from the trusted CA, "stranger" (localhost, untrusted CA),
// "expired" and "revoked" (localhost, trusted CA, the last on its revocation list).
export function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const done = path.join(dir, 'done');
  if (!existsSync(done) || Date.now() - statSync(done).mtimeMs >= 24 * 3600 * 1000) {
    authority(dir, 'ca', 'Studora Test Root');
    authority(dir, 'other-ca', 'Nobody Trusts This Root');
    writeFileSync(done, '');
  }
  listName = String(Date.now());
  leaf(dir, 'localhost', 'ca', ['localhost']);
  leaf(dir, 'site', 'ca', ['studora.example']);
  leaf(dir, 'stranger', 'other-ca', ['localhost']);
  leaf(dir, 'expired', 'ca', ['localhost'], -1);
  leaf(dir, 'revoked', 'ca', ['localhost']);
  revocationList(dir, 'ca', ['revoked']);
  return dir;
}

export const tlsOptions = (dir, name) => ({
  cert: readFileSync(path.join(dir, `${name}.pem`)),
  key: readFileSync(path.join(dir, `${name}.key`)),
});

function listen(server, host = '127.0.0.1', port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

// The answers of the client's tests, by path.
function answer(plainUrl) {
  return (req, res) => {
    const url = new URL(req.url, 'https://localhost');
    switch (url.pathname) {
      case '/hello':
        res.writeHead(200, { 'Content-Type': 'text/plain', 'X-Agent': req.headers['user-agent'] ?? '' });
        return res.end('hello over tls');
      case '/redirect':
        res.writeHead(302, { Location: '/moved?from=redirect' });
        return res.end();
      case '/moved':
        res.writeHead(200, { 'X-Final': url.search });
        return res.end('moved here');
      case '/to-plain':
        res.writeHead(302, { Location: `${plainUrl}/plain` });
        return res.end();
      case '/empty':
        res.writeHead(204);
        return res.end();
      case '/cut':
        // Promises more than it sends, then drops the connection.
        res.writeHead(200, { 'Content-Length': '100000' });
        res.write('x'.repeat(1000));
        return setTimeout(() => req.socket.destroy(), 100);
      default:
        res.writeHead(404);
        return res.end('not found');
    }
  };
}

// Starts the sites: "trusted" (localhost, trusted CA), "stranger", "wrongHost" (a
// studora.example certificate at localhost), "expired", "revoked", and "plain" (http).
export async function startSites(dir) {
  const plain = http.createServer((req, res) => res.end('plain http'));
  const plainUrl = `http://127.0.0.1:${await listen(plain)}`;
  const servers = [plain];
  const urls = { plain: plainUrl };
  for (const [key, cert] of [['trusted', 'localhost'], ['stranger', 'stranger'], ['wrongHost', 'site'], ['expired', 'expired'],
    ['revoked', 'revoked']]) {
    const server = https.createServer(tlsOptions(dir, cert), answer(plainUrl));
    servers.push(server);
    urls[key] = `https://localhost:${await listen(server)}`;
  }
  return { urls, close: () => servers.forEach((s) => { s.closeAllConnections?.(); s.close(); }) };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = makeCertificates(process.argv[2]);
  const sites = await startSites(dir);
  process.stdout.write(JSON.stringify(sites.urls) + '\n');
  process.stdin.on('end', () => { sites.close(); process.exit(0); });
  process.stdin.resume();
}
