// The updater tests' HTTPS server. Serves <root>/routes.json (re-read on every
// request, so a test can change the answers between calls) and otherwise the files
// of <root>; appends each request as one JSON line to <root>/requests.log.
// Appends the path of every answer sent whole to <root>/finished.log, and of every
// answer the client went away from before its end to <root>/aborted.log. Prints
// "listening <port>" once ready.
//
// A route: { "status": 200, "headers": {...}, "body": "text" | "file": "name",
//            "chunkBytes": n, "chunkDelayMs": ms, "noLength": true,
//            "length": n, "cutAfter": n, "endless": n }
// "length" claims a Content-Length other than the body's; "cutAfter" sends that
// many bytes of the body and then drops the connection; "endless" repeats the body
// without a length until the client goes away or n bytes have been sent, a bound
// that only keeps a client that never stops from filling the machine.
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

const [cert, key, root] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const path = new URL(req.url, 'https://x').pathname;
  appendFileSync(join(root, 'requests.log'), JSON.stringify({ path, url: req.url, headers: req.headers }) + '\n');
  res.on('finish', () => appendFileSync(join(root, 'finished.log'), path + '\n'));
  res.on('close', () => {
    if (!res.writableFinished) appendFileSync(join(root, 'aborted.log'), path + '\n');
  });
  let routes = {};
  const routesFile = join(root, 'routes.json');
  if (existsSync(routesFile)) routes = JSON.parse(readFileSync(routesFile, 'utf8'));
  const route = routes[path];
  let status = 200;
  let headers = {};
  let body;
  if (route && route.file !== undefined && !existsSync(join(root, route.file))) {
    status = 404;
    body = Buffer.from('not found');
  } else if (route) {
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
  if (!(route && (route.noLength || route.endless)) && status !== 204 && status !== 304) {
    headers['Content-Length'] = route?.length ?? body.length;
  }
  res.writeHead(status, headers);
  if (status === 204 || status === 304) return res.end();
  if (route?.cutAfter !== undefined) {
    res.write(body.subarray(0, route.cutAfter), () => res.destroy());
    return;
  }
  if (route?.endless) {
    // The body over and over, as fast as the client reads it.
    const piece = Buffer.concat(Array(Math.ceil(65536 / Math.max(body.length, 1))).fill(body.length ? body : Buffer.from(' ')));
    let sent = 0;
    const pump = () => {
      while (!res.destroyed && sent < route.endless) {
        sent += piece.length;
        if (!res.write(piece)) return res.once('drain', pump);
      }
      if (!res.destroyed) res.end();
    };
    res.on('close', () => { sent = Infinity; });
    return pump();
  }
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
