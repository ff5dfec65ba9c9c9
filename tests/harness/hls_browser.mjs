// Plays an HLS playback URL with the front end's hls.js in headless
// Chromium, from a page served on another loopback origin, so that the
// loopback server's CORS lines are what makes it work. Prints the video
// element's first "playing" or the reason it did not get there; exit 0 only
// for "playing".
//
//   node hls_browser.mjs PLAYBACK_URL FRONTEND_DIR
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playbackUrl, frontend] = process.argv.slice(2);
const modules = join(frontend, 'node_modules');
const { chromium } = await import(pathToFileURL(join(modules, 'playwright-core', 'index.mjs')).href);
const hls = await readFile(join(modules, 'hls.js', 'dist', 'hls.min.js'));

const page = `<!doctype html><html><body><video id="v" muted autoplay playsinline></video>
<script src="/hls.min.js"></script>
<script>
  const video = document.getElementById('v');
  window.outcome = new Promise((resolve) => {
    video.addEventListener('playing', () => resolve('playing'), { once: true });
    const player = new Hls();
    player.on(Hls.Events.ERROR, (_, data) => { if (data.fatal) resolve('hls error: ' + data.details); });
    player.loadSource(${JSON.stringify(playbackUrl)});
    player.attachMedia(video);
    player.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch((e) => resolve('play(): ' + e)));
  });
</script></body></html>`;

const server = http.createServer((req, res) => {
  if (req.url === '/hls.min.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end(hls);
  } else {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

let outcome = 'no outcome';
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required',
    '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  timeout: 30000,
});
try {
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  outcome = await Promise.race([
    tab.evaluate(() => window.outcome),
    new Promise((resolve) => setTimeout(() => resolve('timed out'), 30000)),
  ]);
} catch (error) {
  outcome = String(error);
} finally {
  await browser.close();
  server.close();
}
console.log(outcome);
process.exit(outcome === 'playing' ? 0 : 1);
