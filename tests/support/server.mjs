// Starts the development server (studora-server) for a test and reads its ready line.
//
//   const server = await startServer();            // free ports, HTTPS on
//   fetch(`${server.url}/server.json`); new WebSocket(server.wsUrl);
//   await server.stop();
//
// Options (all optional):
//   port        HTTP/WebSocket port, 0 (default) picks a free one; 3000 for pages served from localhost
//   httpsPort   HTTPS port, 0 (default) picks a free one; -1 or false turns HTTPS off
//   host        address to listen on (default 127.0.0.1)
//   games, logins, releases, content, three, publicUrl   the server's flags of the same meaning
//   state       certificate folder (default: <build>/server-state, shared by every test)
//   args        further command-line arguments
//   nats        a NATS server address: the server joins the other nodes on it
//   limitFiles  run under this descriptor limit (ulimit -n)
//   binary      the executable (default: $STUDORA_BUILD/server/studora-server)
//   timeoutMs   how long to wait for the ready line (default 20000)
// Resolves to {httpPort, httpsPort, ca, spki, spkiList, url, wsUrl, httpsUrl, process, stderr(), stop()}.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = process.env.STUDORA_ROOT || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function serverBinary() {
  const build = process.env.STUDORA_BUILD;
  const candidates = build
    ? [path.join(build, 'server', 'studora-server')]
    : ['ci', 'dev'].map((preset) => path.join(root, 'build', preset, 'server', 'studora-server'));
  const found = candidates.find((file) => existsSync(file));
  if (!found) throw new Error(`studora-server not found (looked at ${candidates.join(', ')}); set STUDORA_BUILD`);
  return found;
}

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export function startServer(options = {}) {
  const binary = options.binary || serverBinary();
  const build = process.env.STUDORA_BUILD || path.dirname(path.dirname(binary));
  const httpsPort = options.httpsPort === false ? -1 : options.httpsPort ?? 0;
  const args = ['--host', options.host || '127.0.0.1', '--port', String(options.port ?? 0), '--https-port', String(httpsPort)];
  if (httpsPort !== -1) args.push('--state', options.state || path.join(build, 'server-state'));
  for (const [key, flag] of [
    ['games', '--games'], ['logins', '--logins'], ['releases', '--releases'], ['content', '--content'],
    ['three', '--three'], ['publicUrl', '--public-url'], ['nats', '--nats'],
  ]) {
    if (options[key] !== undefined) args.push(flag, String(options[key]));
  }
  args.push(...(options.args || []));

  // Under a descriptor limit the shell sets it and then becomes the server, so the pid is the server's.
  const child = options.limitFiles
    ? spawn('/bin/sh', ['-c', `ulimit -n ${Number(options.limitFiles)} && exec "$0" "$@"`, binary, ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    }
    return exited;
  };

  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`studora-server gave no ready line within ${options.timeoutMs || 20000} ms\n${stderr}`));
    }, options.timeoutMs || 20000);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let newline;
      while ((newline = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, newline);
        buffered = buffered.slice(newline + 1);
        let ready;
        try { ready = JSON.parse(line); } catch { continue; }
        if (!ready || ready.ready !== true) continue;
        clearTimeout(timer);
        const host = options.host && options.host !== '0.0.0.0' ? options.host : '127.0.0.1';
        resolve({
          httpPort: ready.http,
          httpsPort: ready.https ?? null,
          ca: ready.ca ?? null,
          spki: ready.spki ?? null,
          spkiList: ready.spkiList ?? null,
          url: `http://${host}:${ready.http}`,
          wsUrl: `ws://${host}:${ready.http}`,
          httpsUrl: ready.https ? `https://${host}:${ready.https}` : null,
          process: child,
          exited,
          stderr: () => stderr,
          stop,
        });
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`studora-server ended before it was ready (${signal || code})\n${stderr}`));
    });
  });
}
