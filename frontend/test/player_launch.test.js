// The player window's launch: markup, routes to the video element and the
// sessions it holds in the core, in Chromium with a stand-in bridge and
// media served on loopback.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { commands, playerFacts, startHarness, waitFor, waitForState } from './player_harness.js';

let h;
let vod;
let mp4;

before(async () => {
  h = await startHarness({ media: true });
  vod = `${h.origin}/media/vod/index.m3u8`;
  mp4 = `${h.origin}/media/clip.mp4`;
});

after(() => h?.close());

const prepared = (id, playbackUrl) => ({ ok: { id, playbackUrl } });

test('an on-demand page with variants writes the full markup, escaping every text', async () => {
  const variants = [
    { label: 'High <1>', url: 'https://x/hi.m3u8', bandwidth: 1, width: 2, height: 3 },
    { label: 7, url: 'https://x/bad.m3u8' },
    { label: "Low 'q'", url: 'https://x/lo.m3u8' },
  ];
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/a.mp4', title: '<b>A & B</b>', streamKind: 'vod', variants: JSON.stringify(variants) },
    { replies: { prepare_local_media_playback: prepared('l1', mp4) } },
  );
  await waitForState(page, 'paused');
  const facts = await page.evaluate(() => {
    const stage = document.querySelector('#player > main.standalone-player > section.standalone-player-stage');
    const video = document.querySelector('video');
    const seek = document.querySelector('[data-player-seek]');
    return {
      rows: [...stage.children].map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
      title: document.querySelector('.player-window-title').textContent,
      titleHasMarkup: document.querySelector('.player-window-title').children.length > 0,
      options: [...document.querySelectorAll('[data-player-quality] option')].map((o) => [o.value, o.textContent]),
      videoAttributes: video.getAttributeNames().sort(),
      seek: [seek.min, seek.max, seek.value],
      cardHidden: document.querySelector('[data-player-error]').hidden,
      refresh: document.querySelector('[data-action="refresh-player"]') !== null,
      close: ['data-action', 'type', 'aria-label', 'title'].map((n) => document.querySelector('.player-window-close-hit-area').getAttribute(n)),
      icons: [...document.querySelectorAll('svg')].every((s) => s.getAttribute('viewBox') === '0 0 16 16' && s.getAttribute('aria-hidden') === 'true'),
    };
  });
  assert.deepEqual(facts, {
    rows: [
      'button.player-window-close-hit-area',
      'div.player-window-chrome',
      'div.standalone-video-frame',
      'div.player-center-status',
      'div.player-error-card',
      'div.player-top-controls',
      'div.player-bottom-controls',
    ],
    title: '<b>A & B</b>',
    titleHasMarkup: false,
    options: [['auto', 'Auto'], ['0', 'High <1>'], ['1', "Low 'q'"]],
    videoAttributes: ['class', 'id', 'playsinline', 'preload', 'src'],
    seek: ['0', '1000', '0'],
    cardHidden: true,
    refresh: false,
    close: ['close-player', 'button', 'Close player', 'Close'],
    icons: true,
  });
  const title = (await commands(page, 'plugin:window|set_title'))[0];
  assert.deepEqual(title, { label: 'player_test_1', value: '<b>A & B</b>' });
  assert.deepEqual(await commands(page, 'prepare_local_media_playback'), [{ url: 'https://phone.example/a.mp4' }]);
  assert.equal(await page.evaluate(() => document.querySelector('video').src), mp4);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a URL the page cannot embed shows the card at once and still closes from its close spot', async () => {
  for (const url of ['HTTP://phone.example/a.mp4', '', 'rtsp://cam/1']) {
    const { page, errors } = await h.openPlayer({ url, title: '', autoPlay: '1' });
    await waitForState(page, 'error');
    const facts = await playerFacts(page);
    assert.equal(facts.error, 'This media URL cannot be opened by the embedded player.', url);
    assert.equal(await page.evaluate(() => document.querySelector('video')), null);
    assert.equal(await page.evaluate(() => document.querySelector('.player-window-title').textContent), 'Mirava Player');
    assert.deepEqual(await commands(page, 'plugin:window|set_title'), [{ label: 'player_test_1', value: 'Mirava Player' }]);
    await page.click('.player-window-close-hit-area');
    const after = await playerFacts(page);
    assert.deepEqual(after.calls.filter((c) => c !== 'plugin:event|listen' && c !== 'plugin:window|set_title'), ['plugin:window|destroy'], url);
    // The window's own close reaches the page too.
    assert.deepEqual((await commands(page, 'plugin:event|listen')).map((a) => a.event), ['lumex://close-requested']);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('each launch URL takes its route in the desktop runtime', async () => {
  const cases = [
    { url: 'https://phone.example/live/a.flv', kind: 'live', command: 'prepare_stream_playback', args: { url: 'https://phone.example/live/a.flv', streamKind: 'live' }, reply: vod },
    { url: 'https://phone.example/a.m3u8', kind: 'vod', command: 'prepare_stream_playback', args: { url: 'https://phone.example/a.m3u8', streamKind: 'vod' }, reply: vod },
    { url: 'file:///home/u/Downloads/a%20b.mp4', kind: 'vod', command: 'prepare_local_media_playback', args: { url: 'file:///home/u/Downloads/a%20b.mp4' }, reply: mp4 },
  ];
  for (const c of cases) {
    const { page, errors } = await h.openPlayer(
      { url: c.url, streamKind: c.kind },
      { replies: { [c.command]: prepared('s1', c.reply) } },
    );
    await waitForState(page, 'paused');
    assert.deepEqual(await commands(page, c.command), [c.args], c.url);
    // Asked in the page's first script run, before the title that follows
    // the markup: nothing is awaited before the first request.
    const order = (await playerFacts(page)).calls.filter((cmd) => cmd === c.command || cmd === 'plugin:window|set_title');
    assert.deepEqual(order, [c.command, 'plugin:window|set_title'], c.url);
    assert.deepEqual(errors, [], c.url);
    await page.close();
  }
});

test('hls.js is loaded only by a page that plays through it, while its session is prepared', async () => {
  const isHlsChunk = (path) => /^\/assets\/hls-[\w-]+\.js$/.test(path);
  const seen = h.requests.length;
  const { page: local } = await h.openPlayer(
    { url: 'https://phone.example/a.mp4', streamKind: 'vod', autoPlay: '1' },
    { replies: { prepare_local_media_playback: prepared('l1', mp4) } },
  );
  await waitForState(local, 'playing');
  assert.deepEqual(h.requests.slice(seen).filter(isHlsChunk), []);
  await local.close();

  // The chunk is held back: the page asks for its session all the same, and
  // plays once the chunk comes.
  let releaseChunk;
  const chunkHeld = new Promise((resolve) => {
    releaseChunk = resolve;
  });
  let chunkAsked = false;
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/a.m3u8', streamKind: 'vod', autoPlay: '1' },
    { replies: { prepare_stream_playback: prepared('s1', vod) } },
    {
      beforeLoad: (p) => p.route(/\/assets\/hls-[\w-]+\.js$/, async (route) => {
        chunkAsked = true;
        await chunkHeld;
        await route.continue();
      }),
    },
  );
  await waitFor(page, () => window.__stub.commands('prepare_stream_playback').length === 1, undefined, { what: 'the session request' });
  for (let i = 0; i < 100 && !chunkAsked; i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(chunkAsked, 'the page asks for the chunk');
  assert.equal((await playerFacts(page)).state, 'loading');
  releaseChunk();
  await waitForState(page, 'playing');
  assert.deepEqual(errors, []);
  await page.close();
});

test('outside the desktop runtime only HLS plays, directly through hls.js', async () => {
  const cases = [
    { url: vod, state: 'paused', error: null },
    { url: 'https://phone.example/a.flv', state: 'error', error: 'Stream playback requires the desktop app runtime.' },
    { url: 'http://phone.example/a.mp4', state: 'error', error: 'Desktop playback preparation requires the app runtime.' },
    { url: 'file:///a.mp4', state: 'error', error: 'Desktop playback preparation requires the app runtime.' },
  ];
  for (const c of cases) {
    const { page, errors } = await h.openPlayer({ url: c.url, streamKind: 'vod' }, { desktop: false });
    await waitForState(page, c.state);
    if (c.error) assert.equal((await playerFacts(page)).error, c.error);
    else assert.match(await page.evaluate(() => document.querySelector('video').src), /^blob:/);
    assert.deepEqual(errors, [], c.url);
    await page.close();
  }
});

test('the prepared stream serves the first load only, and only with both of its parameters', async () => {
  const launch = { url: 'https://phone.example/a.m3u8', streamKind: 'vod', preparedStreamId: 'prep1', preparedStreamUrl: vod };
  const { page } = await h.openPlayer(launch, { replies: { prepare_stream_playback: prepared('fresh2', vod) } });
  await waitForState(page, 'paused');
  assert.deepEqual(await commands(page, 'prepare_stream_playback'), []);
  await page.evaluate(() => document.querySelector('[data-action="retry-player"]').click());
  await waitForState(page, 'playing');
  const sent = await page.evaluate(() => window.__stub.calls.map((c) => c.cmd).filter((c) => c.includes('stream')));
  assert.deepEqual(sent, ['stop_stream_playback', 'prepare_stream_playback']);
  assert.deepEqual(await commands(page, 'stop_stream_playback'), [{ id: 'prep1' }]);
  await page.close();

  for (const half of [{ preparedStreamId: 'prep1' }, { preparedStreamUrl: vod }]) {
    const { page: other } = await h.openPlayer(
      { url: launch.url, streamKind: 'vod', ...half },
      { replies: { prepare_stream_playback: prepared('fresh', vod) } },
    );
    await waitForState(other, 'paused');
    assert.equal((await commands(other, 'prepare_stream_playback')).length, 1, JSON.stringify(half));
    await other.close();
  }
});

test('a start while the first load waits for its session joins that load', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/live.flv', streamKind: 'live' },
    { replies: { prepare_stream_playback: { hold: true } } },
  );
  await waitFor(page, () => window.__stub.heldCount('prepare_stream_playback') === 1);
  await page.keyboard.press('Space');
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => window.__stub.heldCount('prepare_stream_playback')), 1);
  await page.evaluate((url) => window.__stub.release('prepare_stream_playback', { id: 's1', playbackUrl: url }), vod);
  await waitForState(page, 'playing');
  assert.equal((await commands(page, 'prepare_stream_playback')).length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a reload ends the load under way, and a session that load gets later is given back', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/live.flv', streamKind: 'live' },
    { replies: { prepare_stream_playback: { hold: true } } },
  );
  await waitFor(page, () => window.__stub.heldCount('prepare_stream_playback') === 1);
  await page.click('[data-action="refresh-player"]');
  await waitFor(page, () => window.__stub.heldCount('prepare_stream_playback') === 2);
  await page.evaluate((url) => window.__stub.release('prepare_stream_playback', { id: 'old', playbackUrl: url }), vod);
  await waitFor(page, () => window.__stub.commands('stop_stream_playback').length === 1);
  assert.deepEqual(await commands(page, 'stop_stream_playback'), [{ id: 'old' }]);
  assert.equal((await playerFacts(page)).state, 'loading');
  await page.evaluate((url) => window.__stub.release('prepare_stream_playback', { id: 'new', playbackUrl: url }), vod);
  await waitForState(page, 'playing');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a reload while hls.js still waits for the playlist does not leave the page loading', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/live.flv', streamKind: 'live', preparedStreamId: 'p1', preparedStreamUrl: `${h.origin}/hang/index.m3u8` },
    { replies: { prepare_stream_playback: prepared('s2', vod) } },
  );
  await page.waitForTimeout(300);
  assert.equal((await playerFacts(page)).state, 'loading');
  await page.click('[data-action="refresh-player"]');
  await waitForState(page, 'playing');
  assert.deepEqual(await commands(page, 'stop_stream_playback'), [{ id: 'p1' }]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('failed loads show their text unchanged, and a session held before a failed attach is stopped at teardown', async () => {
  const cases = [
    { name: 'core error', reply: { err: 'Timed out while preparing stream playback.' }, text: 'Timed out while preparing stream playback.', held: null },
    { name: 'core error with markup', reply: { err: '<img src=x> failed.' }, text: '<img src=x> failed.', held: null },
    { name: 'playlist missing', reply: prepared('s9', `${h.origin}/media/missing.m3u8`), text: 'HLS playback failed: manifestLoadError', held: 's9' },
  ];
  for (const c of cases) {
    const { page, errors } = await h.openPlayer(
      { url: 'https://phone.example/a.m3u8', streamKind: 'vod', autoPlay: '1' },
      { replies: { prepare_stream_playback: c.reply } },
    );
    await waitForState(page, 'error');
    const facts = await page.evaluate(() => ({
      text: document.querySelector('[data-player-error-message]').textContent,
      elements: document.querySelector('[data-player-error-message]').children.length,
    }));
    assert.deepEqual(facts, { text: c.text, elements: 0 }, c.name);
    await page.evaluate(() => window.dispatchEvent(new Event('beforeunload')));
    assert.deepEqual(await commands(page, 'stop_stream_playback'), c.held ? [{ id: c.held }] : [], c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('a stream whose playlist has no end marker yet starts at 0 on an on-demand page, at its live edge on a live one', async () => {
  // The clip's four 1 s segments without the end tag, as a playlist looks
  // while the core is still remuxing it.
  const open = `${h.origin}/open/index.m3u8`;
  const cases = [
    { streamKind: 'vod', first: '/media/vod/seg000.ts', startsAt: [0, 0.5] },
    // Two target durations from the end: the third of four segments.
    { streamKind: 'live', first: '/media/vod/seg002.ts', startsAt: [1.5, 2.5] },
  ];
  for (const c of cases) {
    const seen = h.requests.length;
    const { page, errors } = await h.openPlayer(
      { url: 'https://phone.example/show/index.m3u8', streamKind: c.streamKind, autoPlay: '1' },
      { replies: { prepare_stream_playback: prepared('s1', open) } },
    );
    await waitForState(page, 'playing');
    const start = await page.evaluate(() => document.querySelector('video').currentTime);
    const segments = h.requests.slice(seen).filter((p) => p.endsWith('.ts'));
    assert.equal(segments[0], c.first, `${c.streamKind}: segments asked for ${segments.join(' ')}`);
    assert.ok(start >= c.startsAt[0] && start <= c.startsAt[1], `${c.streamKind}: starts at ${start}`);
    if (c.streamKind === 'vod') {
      const inOrder = ['000', '001', '002', '003'].map((n) => `/media/vod/seg${n}.ts`).slice(0, segments.length);
      assert.deepEqual(segments, inOrder, 'one after another from the first');
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
});
