// Runs the built main page in Debian's Chromium with a stand-in for the
// shell's bridge: it records every call, answers from a table the test sets,
// can hold a reply until the test lets it go, and delivers events to the
// page's listeners. Timers and dates run on Playwright's fake clock;
// animation frames come when the test runs them (settle runs them all).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';

import { chromium } from 'playwright-core';

const dist = join(import.meta.dirname, '..', '..', 'dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// The pages' clock stands still at this local time; only runFor moves it.
export const START = new Date(2026, 2, 5, 10, 0, 0);

// Runs in the page before its scripts, after the fake clock: a frame is a
// turn the test asks for, and the clock does not move for it.
function installFrames() {
  const frames = { queue: [], next: 1 };
  window.requestAnimationFrame = (callback) => {
    const id = frames.next++;
    frames.queue.push({ id, callback });
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    frames.queue = frames.queue.filter((f) => f.id !== id);
  };
  frames.run = () => {
    const due = frames.queue;
    frames.queue = [];
    for (const { callback } of due) callback(performance.now());
    return due.length;
  };
  window.__frames = frames;
}

// Runs in the page before its scripts.
function installBridge() {
  const stub = {
    calls: [], handlers: {}, callbacks: new Map(), next: 1, replies: {}, held: [], state: null, opened: [],
  };
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const DEFAULTS = {
    get_app_state: { state: true },
    start_receiver: { state: true },
    restart_receiver: { state: true },
    'plugin:webview|create_webview_window': { ok: null },
    'plugin:window|start_dragging': { ok: null },
  };
  const answer = (canned) => {
    if (canned.state) return Promise.resolve(copy(stub.state));
    if ('err' in canned) return Promise.reject(canned.err);
    return Promise.resolve(copy(canned.ok));
  };
  stub.reply = (cmd) => {
    let canned = stub.replies[cmd] ?? DEFAULTS[cmd];
    if (Array.isArray(canned)) canned = canned.length > 1 ? canned.shift() : canned[0];
    if (!canned) return Promise.reject(`Command ${cmd} not found`);
    if (canned.hold) return new Promise((resolve) => stub.held.push({ cmd, resolve }));
    return answer(canned);
  };
  stub.release = (cmd, canned) => {
    const index = stub.held.findIndex((h) => h.cmd === cmd);
    if (index < 0) throw new Error(`no held call of ${cmd}`);
    const [held] = stub.held.splice(index, 1);
    held.resolve(answer(canned));
  };
  stub.emit = (event, payload) => {
    for (const id of stub.handlers[event] ?? []) stub.callbacks.get(id)({ event, id, payload: copy(payload) });
  };
  window.__stub = stub;
  window.__LUMEX_INTERNALS__ = {
    invoke(cmd, args) {
      stub.calls.push({ cmd, args: copy(args) });
      if (cmd === 'plugin:event|listen') {
        (stub.handlers[args.event] ??= []).push(args.handler);
        return Promise.resolve(stub.next++);
      }
      return stub.reply(cmd);
    },
    transformCallback(callback) {
      const id = stub.next++;
      stub.callbacks.set(id, callback);
      return id;
    },
    metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main', windowLabel: 'main' } },
  };
}

export function snap({ settings = {}, service = {}, receivedItems = [], downloads = [] } = {}) {
  return {
    settings: { deviceName: 'Mirava-TEST', udn: 'uuid:x', autoPlay: false, darkMode: true, downloadsEnabled: false, ...settings },
    service: { isRunning: true, deviceIp: '10.0.0.1', httpPort: 8199, message: 'Service Running', ...service },
    receivedItems,
    downloads,
    downloadDirectory: '/home/u/Downloads/Mirava',
  };
}

export function mediaItem(id, fields = {}) {
  return {
    id, url: `http://10.0.0.2/${id}.mp4`, dedupeKey: null, title: `Title ${id}`, receivedAt: '2026-03-05T09:00:00+00:00',
    source: 'DLNA', streamKind: 'vod', variants: [], ...fields,
  };
}

export function downloadTask(id, item, fields = {}) {
  return {
    id, item, streamKind: item.streamKind, outputPath: `/home/u/Downloads/Mirava/${id}.mp4`, status: 'downloading',
    progress: 0, downloadedSize: 1000, speed: '', message: '', createdAt: '2026-03-05T09:30:00', ...fields,
  };
}

export class MainPages {
  async start() {
    assert.ok(existsSync(join(dist, 'index.html')), 'dist/ is missing: run `npm run build` first');
    this.server = http.createServer(async (req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
      try {
        const body = await readFile(join(dist, path === '/' ? 'index.html' : path));
        res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-default-apps', '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
      timeout: 30000,
    });
    // A context per kind of page: with the bridge stand-in and without it.
    // Making a context costs seconds on a loaded machine; a page in one does not.
    this.contexts = {};
    for (const bridge of [true, false]) {
      const context = await this.browser.newContext();
      await context.clock.install({ time: new Date(START.getTime() - 60000) });
      await context.clock.pauseAt(START);
      await context.addInitScript(installFrames);
      if (bridge) await context.addInitScript(installBridge);
      this.contexts[bridge] = context;
    }
  }

  async stop() {
    await this.browser?.close();
    this.server?.close();
  }

  // Opens the main page. `state` is what get_app_state and the receiver
  // commands answer; `replies` maps a command to {ok}, {err}, {hold} or
  // {state}, or a list of them used in turn (the last one stays).
  async open({ state = snap(), replies = {}, bridge = true, query = '', width = 900, height = 560 } = {}) {
    const page = await this.contexts[bridge].newPage();
    await page.setViewportSize({ width, height });
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    if (bridge) await page.addInitScript(({ s, r }) => { window.__stub.state = s; window.__stub.replies = r; }, { s: state, r: replies });
    await page.goto(`${this.origin}/index.html${query}`, { waitUntil: 'load', timeout: 20000 });
    const view = new MainPage(page, errors);
    await view.settle();
    return view;
  }
}

export class MainPage {
  constructor(page, errors) {
    this.page = page;
    this.errors = errors;
  }

  // Lets every pending reply and the work after it run, then the animation
  // frame asked for meanwhile, until the page asks for no more frames:
  // a few macrotask turns and frames inside the page, in one round trip.
  async settle({ frames = true } = {}) {
    await this.page.evaluate(async (withFrames) => {
      const turns = async () => {
        for (let i = 0; i < 3; i++) {
          await new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          });
        }
      };
      await turns();
      for (let i = 0; withFrames && i < 10 && window.__frames.run() > 0; i++) await turns();
    }, frames);
  }

  // Runs the animation frames the page has asked for; the number run.
  async frame() {
    const run = await this.page.evaluate(() => window.__frames.run());
    await this.settle({ frames: false });
    return run;
  }

  pendingFrames() {
    return this.page.evaluate(() => window.__frames.queue.length);
  }

  async calls(filter = () => true) {
    const calls = await this.page.evaluate(() => window.__stub.calls);
    return calls.filter(filter);
  }

  async commands() {
    return (await this.calls((c) => !c.cmd.startsWith('plugin:event'))).map((c) => c.cmd);
  }

  async clearCalls() {
    await this.page.evaluate(() => { window.__stub.calls = []; });
  }

  async setState(state) {
    await this.page.evaluate((s) => { window.__stub.state = s; }, state);
  }

  async setReplies(replies) {
    await this.page.evaluate((r) => Object.assign(window.__stub.replies, r), replies);
  }

  async release(cmd, canned) {
    await this.page.evaluate(([c, s]) => window.__stub.release(c, s), [cmd, canned]);
    await this.settle();
  }

  async emit(event, payload, { frames = true } = {}) {
    await this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
    await this.settle({ frames });
  }

  // A plain DOM click: the page's own clock stands still, so nothing here
  // may wait for its animation frames.
  async click(selector) {
    await this.page.$eval(selector, (element) => element.click());
    await this.settle();
  }

  async runFor(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  text(selector) {
    return this.page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  }

  count(selector) {
    return this.page.evaluate((s) => document.querySelectorAll(s).length, selector);
  }

  attr(selector, name) {
    return this.page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
  }

  async close() {
    await this.page.close();
  }
}
