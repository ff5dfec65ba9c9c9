// Shared set-up of the player page tests: the built pages and the test media
// served on loopback, Debian's Chromium (headless), and a stand-in for the
// shell's bridge that records every call and answers as a test tells it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

import { chromium } from 'playwright-core';

const dist = join(import.meta.dirname, '..', 'dist');
const makeMedia = join(import.meta.dirname, '..', '..', 'tests', 'fixtures', 'make_media.sh');
const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.mp4': 'video/mp4',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
};

async function sendFile(req, res, file) {
  const info = await stat(file);
  const headers = {
    'content-type': types[extname(file)] ?? 'application/octet-stream',
    'access-control-allow-origin': '*',
    'accept-ranges': 'bytes',
  };
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
  const body = await readFile(file);
  if (range) {
    const start = range[1] === '' ? 0 : Number(range[1]);
    const end = range[2] === '' ? info.size - 1 : Math.min(Number(range[2]), info.size - 1);
    res.writeHead(206, { ...headers, 'content-range': `bytes ${start}-${end}/${info.size}`, 'content-length': end - start + 1 });
    res.end(body.subarray(start, end + 1));
    return;
  }
  res.writeHead(200, { ...headers, 'content-length': info.size });
  res.end(body);
}

// The stand-in for the shell's global object, run in the page before its
// scripts. config.replies maps a command to {ok}, {err}, {hold: true} (the
// call waits until the test releases it) or {sequence: [...]} of those, the
// last one repeating. config.desktop false leaves the bridge out.
// config.playFailures makes the first n play requests fail.
function installStub(config) {
  const calls = [];
  const callbacks = new Map();
  const listeners = [];
  const held = [];
  const used = new Map();
  let nextCallback = 1;

  function replyFor(cmd) {
    const reply = config.replies?.[cmd];
    if (!reply || !reply.sequence) return reply;
    const index = used.get(cmd) ?? 0;
    used.set(cmd, index + 1);
    return reply.sequence[Math.min(index, reply.sequence.length - 1)];
  }

  window.__stub = {
    calls,
    playCalls: 0,
    commands: (name) => calls.filter((c) => c.cmd === name).map((c) => c.args),
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    release(cmd, value, failure) {
      const index = held.findIndex((h) => h.cmd === cmd);
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      const [entry] = held.splice(index, 1);
      if (failure === undefined) entry.resolve(value);
      else entry.reject(failure);
    },
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) callbacks.get(l.handler)?.({ event, id: 1, payload });
    },
  };

  if (config.playFailures) {
    const original = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function play() {
      window.__stub.playCalls += 1;
      const n = window.__stub.playCalls;
      if (n <= config.playFailures) return Promise.reject(new DOMException(`play refused ${n}`, 'NotAllowedError'));
      return original.call(this);
    };
  }

  if (config.desktop === false) return;
  const label = 'player_test_1';
  window.__LUMEX_INTERNALS__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === 'plugin:event|listen') {
        listeners.push(args);
        return Promise.resolve(listeners.length);
      }
      const reply = replyFor(cmd);
      if (reply?.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      if (reply && 'err' in reply) return Promise.reject(reply.err);
      return Promise.resolve(reply ? reply.ok : null);
    },
    transformCallback(callback) {
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    metadata: { currentWindow: { label }, currentWebview: { label, windowLabel: label } },
  };
}

// A live playlist (no end tag) of the on-demand clip's four 1 s segments
// played ten times over. Its target duration of 10 s puts the live sync
// position (two target durations from the end) at 20 s, and keeps hls.js's
// own jump (five target durations behind the end) out of reach, so only
// the page's catch-up moves a paused video to the edge.
// /open/ is the on-demand clip's playlist before its end marker, as a
// playlist still being remuxed looks.
// /live-once/ is a short one (1 s target) that answers only once, so its
// first reload fails.
// /live-one/ is a live playlist as a stream session first answers: one 1 s
// segment, a 1 s target and no end tag; it never grows.
function livePlaylist(targetDuration = 10, rounds = 10) {
  const lines = ['#EXTM3U', '#EXT-X-VERSION:3', `#EXT-X-TARGETDURATION:${targetDuration}`, '#EXT-X-MEDIA-SEQUENCE:0'];
  for (let round = 0; round < rounds; round += 1) {
    if (round > 0) lines.push('#EXT-X-DISCONTINUITY');
    for (let n = 0; n < 4; n += 1) lines.push('#EXTINF:1.000000,', `/media/vod/seg00${n}.ts`);
  }
  return `${lines.join('\n')}\n`;
}

// /ending/ is /open/ for ENDING_OPEN_MS after its first request, then the
// whole playlist: a remux that ends.
const ENDING_OPEN_MS = 4000;

export async function startHarness({ media = false } = {}) {
  let liveOnceServed = false;
  let endingSince = null;
  // Every path asked for, in order.
  const requests = [];
  assert.ok(existsSync(join(dist, 'player.html')), 'dist/ is missing: run `npm run build` first');
  let mediaDir = null;
  if (media) {
    mediaDir = mkdtempSync(join(tmpdir(), 'mirava-player-media-'));
    execFileSync('bash', [makeMedia, mediaDir], { stdio: 'inherit', timeout: 60000 });
  }
  const server = http.createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    requests.push(path);
    // A request that is never answered: a load that waits for ever.
    if (path.startsWith('/hang/')) return;
    if (path === '/live/index.m3u8' || path === '/live-once/index.m3u8') {
      const again = path === '/live-once/index.m3u8' && liveOnceServed;
      liveOnceServed ||= path === '/live-once/index.m3u8';
      if (again) {
        res.writeHead(404, { 'access-control-allow-origin': '*' }).end();
        return;
      }
      res.writeHead(200, { 'content-type': types['.m3u8'], 'access-control-allow-origin': '*', 'cache-control': 'no-store' });
      res.end(path === '/live/index.m3u8' ? livePlaylist() : livePlaylist(1, 2));
      return;
    }
    if (path === '/live-one/index.m3u8') {
      res.writeHead(200, { 'content-type': types['.m3u8'], 'access-control-allow-origin': '*', 'cache-control': 'no-store' });
      res.end('#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.000000,\n/media/vod/seg000.ts\n');
      return;
    }
    if ((path === '/open/index.m3u8' || path === '/ending/index.m3u8') && mediaDir) {
      endingSince ??= path === '/ending/index.m3u8' ? Date.now() : null;
      const ended = path === '/ending/index.m3u8' && Date.now() - endingSince > ENDING_OPEN_MS;
      const playlist = readFileSync(join(mediaDir, 'vod', 'index.m3u8'), 'utf8')
        .replace('#EXT-X-ENDLIST\n', ended ? '#EXT-X-ENDLIST\n' : '')
        .replace(/^#EXT-X-PLAYLIST-TYPE:.*\n/m, '')
        .replace(/^seg/gm, '/media/vod/seg');
      res.writeHead(200, { 'content-type': types['.m3u8'], 'access-control-allow-origin': '*', 'cache-control': 'no-store' });
      res.end(playlist);
      return;
    }
    try {
      if (path.startsWith('/media/') && mediaDir) await sendFile(req, res, join(mediaDir, path.slice('/media/'.length)));
      else await sendFile(req, res, join(dist, path === '/' ? 'index.html' : path));
    } catch {
      res.writeHead(404, { 'access-control-allow-origin': '*' }).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-default-apps', '--disable-sync', '--no-first-run',
      '--metrics-recording-only', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required',
      '--mute-audio',
    ],
    timeout: 30000,
  });

  // Opens player.html with the given query (an object) and stub config.
  // clock: install the fake clock before the page's scripts run.
  // beforeLoad(page): runs before the page is opened (to route its requests).
  async function openPlayer(query, config = {}, { clock = false, viewport = { width: 800, height: 600 }, beforeLoad } = {}) {
    const page = await browser.newPage({ viewport });
    await beforeLoad?.(page);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    if (clock) {
      // Installed and paused before the page loads: the page's time moves
      // only when the test runs the clock. hls.js runs on these timers too.
      const start = new Date('2026-01-01T00:00:00Z').getTime();
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 60000);
    }
    await page.addInitScript(installStub, config);
    const search = new URLSearchParams(query).toString();
    await page.goto(`${origin}/player.html?${search}`, { waitUntil: 'load', timeout: 20000 });
    return { page, errors };
  }

  async function close() {
    await browser.close();
    server.closeAllConnections();
    server.close();
    if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
  }

  return { origin, openPlayer, close, requests };
}

// Facts about the page that most tests look at.
export function playerFacts(page) {
  return page.evaluate(() => {
    const main = document.querySelector('.standalone-player');
    return {
      state: main?.dataset.playerState,
      error: document.querySelector('[data-player-error-message]')?.textContent,
      calls: window.__stub?.calls.map((c) => c.cmd) ?? [],
    };
  });
}

// Polls from node: the page's own timers may be the fake clock's.
export async function waitFor(page, fn, arg, { timeout = 15000, what = 'the condition' } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function waitForState(page, state, timeout = 15000) {
  return waitFor(page, (wanted) => document.querySelector('.standalone-player')?.dataset.playerState === wanted, state, {
    timeout,
    what: `state ${state}`,
  });
}

export function commands(page, name) {
  return page.evaluate((n) => window.__stub.commands(n), name);
}
