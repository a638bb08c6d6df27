// Local play without a display: runs the development launcher on a play link,
// headless, waits for the game page to start, prints its state, writes a screenshot
// of the window and closes the window through the page's own bridge.
// The launcher runs on a data folder of its own, removed at the end: a headless run
// registers nothing on the user's desktop, and its end (which makes sure that no
// browser of its data folder is left) never touches another launcher of the user's.
// Usage: node scripts/run-headless.mjs <play link> <screenshot.png>
import { startLauncher, realLauncher } from '../tests/e2e/shell_harness.mjs';

const [link, screenshot] = process.argv.slice(2);
const launcher = await startLauncher({ binary: realLauncher, args: [link] });
let status = 1;
try {
  const window = await launcher.waitEvent('window');
  console.log(`launcher: ${window.label} window on ${window.url}`);
  await launcher.until("document.readyState === 'complete'", 60000);
  // Give the game a moment to reach the game server and draw.
  await new Promise((resolve) => setTimeout(resolve, 8000));
  const state = await launcher.eval(`({
    title: document.title,
    size: innerWidth + ' x ' + innerHeight,
    game: window.__GAME,
    three: typeof THREE === 'object' ? THREE.REVISION : 'not loaded',
    net: (document.getElementById('netInfo') || {}).textContent || '',
    players: (document.getElementById('rosterList') || {}).textContent || '',
    chat: (document.getElementById('chatLog') || {}).textContent || '',
  })`);
  for (const [key, value] of Object.entries(state)) console.log(`page ${key}: ${String(value).replace(/\s+/g, ' ').trim()}`);
  await launcher.request('screenshot', { path: screenshot });
  console.log(`screenshot: ${screenshot}`);
  launcher.eval('__HOST__.window.getCurrentWindow().close()').catch(() => {});
  const end = await Promise.race([launcher.exited, new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
  console.log(`launcher ended with status ${end ? end.code : 'none (stopped)'}`);
  status = end && end.code === 0 ? 0 : 1;
} catch (error) {
  console.error(`run failed: ${error.message}`);
  if (launcher.stderr) console.error(launcher.stderr);
} finally {
  const end = await launcher.stop();
  if (end.left.length) console.error(`browser processes were left behind: ${end.left.length}`);
}
process.exit(status);
