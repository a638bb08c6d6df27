// Certificates and HTTPS sites for the Windows client's tests: a throwaway CA that
// the tests add to the Wine prefix's root store, a second CA that nobody trusts, and
// the sites whose answers the tests check.
//
// As a program: node tls.mjs <folder> makes the certificates there when missing,
// starts the sites and prints one line of JSON with their addresses; it ends when its
// standard input closes.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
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

// A server certificate for `names` signed by the authority `ca`; `days` -1 makes one
// whose validity ended a day ago.
function leaf(dir, name, ca, names, days = 2) {
  openssl(dir, 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${names[0]}`);
  writeFileSync(path.join(dir, `${name}.cnf`),
    `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\nextendedKeyUsage=serverAuth\n`);
  openssl(dir, 'x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`, '-CAcreateserial',
    '-out', `${name}.pem`, '-days', String(days), '-extfile', `${name}.cnf`);
}

// Makes the CA the tests trust ("ca"), one they do not ("other-ca"), and server
// certificates: "localhost" and "site" (studora.example) from the trusted CA,
// "stranger" (localhost, untrusted CA), "expired" (localhost, trusted CA). They are
// valid for two days and made anew when a day old.
export function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const done = path.join(dir, 'done');
  if (existsSync(done) && Date.now() - statSync(done).mtimeMs < 24 * 3600 * 1000) return dir;
  authority(dir, 'ca', 'Studora Test Root');
  authority(dir, 'other-ca', 'Nobody Trusts This Root');
  leaf(dir, 'localhost', 'ca', ['localhost']);
  leaf(dir, 'site', 'ca', ['studora.example']);
  leaf(dir, 'stranger', 'other-ca', ['localhost']);
  leaf(dir, 'expired', 'ca', ['localhost'], -1);
  writeFileSync(done, '');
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
// studora.example certificate at localhost), "expired", and "plain" (http).
export async function startSites(dir) {
  const plain = http.createServer((req, res) => res.end('plain http'));
  const plainUrl = `http://127.0.0.1:${await listen(plain)}`;
  const servers = [plain];
  const urls = { plain: plainUrl };
  for (const [key, cert] of [['trusted', 'localhost'], ['stranger', 'stranger'], ['wrongHost', 'site'], ['expired', 'expired']]) {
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
