// Loads both built pages in Debian's Chromium (headless, never a downloaded
// browser), served from dist/ on loopback, outside the desktop runtime.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

const dist = join(import.meta.dirname, '..', 'dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

let server;
let browser;
let origin;

before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), 'dist/ is missing: run `npm run build` first');
  server = http.createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    try {
      const body = await readFile(join(dist, path === '/' ? 'index.html' : path));
      res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-default-apps', '--disable-sync', '--no-first-run',
      '--metrics-recording-only', '--disable-dev-shm-usage',
    ],
    timeout: 30000,
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function load(path) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // The browser's own favicon request is not the pages' business.
  page.on('response', (response) => {
    if (response.status() >= 400 && !response.url().endsWith('/favicon.ico')) errors.push(`${response.status()} ${response.url()}`);
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) errors.push(message.text());
  });
  page.on('requestfailed', (request) => errors.push(`failed: ${request.url()}`));
  await page.goto(origin + path, { waitUntil: 'load', timeout: 20000 });
  return { page, errors };
}

test('the main page lays out its window with the sheet and the logo', async () => {
  const { page, errors } = await load('/index.html');
  const facts = await page.evaluate(() => {
    const shell = document.querySelector('#app > .app-shell');
    const mark = document.querySelector('.brand-mark');
    return {
      title: document.title,
      // Outside the desktop runtime the page shows its mock state.
      device: document.querySelector('.device-name')?.textContent,
      theme: document.documentElement.className,
      columns: shell && getComputedStyle(shell).gridTemplateColumns.split(' ')[0],
      background: shell && getComputedStyle(shell).backgroundColor,
      markWidth: mark?.naturalWidth,
      dragHeight: document.querySelector('.window-drag-region')?.getBoundingClientRect().height,
    };
  });
  assert.deepEqual(facts, {
    title: 'Mirava',
    device: 'Mirava-6762',
    theme: 'theme-dark',
    columns: '268px',
    background: 'rgb(26, 24, 22)',
    markWidth: 1024,
    dragHeight: 40,
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the light theme changes the variables the sheet uses', async () => {
  const { page } = await load('/index.html');
  const background = await page.evaluate(() => {
    document.documentElement.className = 'theme-light';
    return getComputedStyle(document.querySelector('.app-shell')).backgroundColor;
  });
  assert.equal(background, 'rgb(246, 242, 233)');
  await page.close();
});

test('the player page loads its script and stays dark', async () => {
  // "x" is no URL the embedded player can open: the page shows its card.
  const { page, errors } = await load('/player.html?id=1&url=x');
  const facts = await page.evaluate(() => ({
    title: document.title,
    bodyClass: document.body.className,
    state: document.querySelector('#player > .standalone-player')?.dataset.playerState,
    hls: MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E,mp4a.40.2"') ? 'supported' : 'unsupported',
    background: getComputedStyle(document.documentElement).backgroundColor,
  }));
  assert.deepEqual(facts, {
    title: 'Mirava Player',
    bodyClass: 'player-body',
    state: 'error',
    hls: 'supported',
    background: 'rgb(26, 24, 22)',
  });
  assert.deepEqual(errors, []);
  await page.close();
});
