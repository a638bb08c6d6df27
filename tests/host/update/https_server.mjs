// The updater tests' HTTPS server. Serves <root>/routes.json (re-read on every
// request, so a test can change the answers between calls) and otherwise the files
// of <root>; appends each request as one JSON line to <root>/requests.log.
// Appends the path of every answer sent whole to <root>/finished.log. Prints
// "listening <port>" once ready.
//
// A route: { "status": 200, "headers": {...}, "body": "text" | "file": "name",
//            "chunkBytes": n, "chunkDelayMs": ms, "noLength": true }
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

const [cert, key, root] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const path = new URL(req.url, 'https://x').pathname;
  appendFileSync(join(root, 'requests.log'), JSON.stringify({ path, url: req.url, headers: req.headers }) + '\n');
  res.on('finish', () => appendFileSync(join(root, 'finished.log'), path + '\n'));
  let routes = {};
  const routesFile = join(root, 'routes.json');
  if (existsSync(routesFile)) routes = JSON.parse(readFileSync(routesFile, 'utf8'));
  const route = routes[path];
  let status = 200;
  let headers = {};
  let body;
  if (route) {
    status = route.status ?? 200;
    headers = route.headers ?? {};
    if (route.file !== undefined) body = readFileSync(join(root, route.file));
    else body = Buffer.from(route.body ?? '');
  } else if (existsSync(join(root, path)) && !path.includes('..')) {
    body = readFileSync(join(root, path));
  } else {
    status = 404;
    body = Buffer.from('not found');
  }
  if (!(route && route.noLength) && status !== 204 && status !== 304) headers['Content-Length'] = body.length;
  res.writeHead(status, headers);
  if (status === 204 || status === 304) return res.end();
  const step = route?.chunkBytes ?? 0;
  if (!step) return res.end(body);
  // Slow answers: the body in pieces with a pause between them.
  let offset = 0;
  const next = () => {
    if (res.destroyed) return;
    if (offset >= body.length) return res.end();
    res.write(body.subarray(offset, offset + step));
    offset += step;
    setTimeout(next, route.chunkDelayMs ?? 0);
  };
  next();
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
// The test owns this process: end with it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
