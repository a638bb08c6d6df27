// What the server benchmarks share: their command-line options and the load generator
// of the build under test (STUDORA_BUILD, else build/ci).
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.STUDORA_BUILD || path.join(here, '../../build/ci');
export const loadgen = path.join(build, 'bench/server/server_loadgen');

/** The value after `name` on the command line, if any. */
export function arg(name) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

/** True for CTest's short runs (--quick). */
export const quick = process.argv.includes('--quick');
