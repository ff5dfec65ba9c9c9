// The player window's rules in the style sheet, measured in Chromium on the
// page as the player script writes it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startHarness, waitFor, waitForState } from './player_harness.js';

let h;

before(async () => {
  h = await startHarness({ media: true });
});

after(() => h?.close());

const vodPage = (extra = {}) => ({ url: 'https://phone.example/a.mp4', streamKind: 'vod', ...extra });
const localClip = () => ({ replies: { prepare_local_media_playback: { ok: { id: 'l1', playbackUrl: `${h.origin}/media/clip.mp4` } } } });

function setState(page, state) {
  return page.evaluate((s) => document.querySelector('.standalone-player').setAttribute('data-player-state', s), state);
}

// MIRAVA_SHOTS=folder keeps screenshots of the states for a look by eye.
async function shot(page, name) {
  if (process.env.MIRAVA_SHOTS) await page.screenshot({ path: `${process.env.MIRAVA_SHOTS}/${name}.png` });
}

// Waits out the .16s fade: the opacity reaches its end value.
function opacityOf(page, selector, value) {
  return waitFor(page, ([s, v]) => getComputedStyle(document.querySelector(s)).opacity === v, [selector, value], {
    timeout: 5000,
    what: `${selector} at opacity ${value}`,
  });
}

test('the error state centres the card, dims the video and takes the controls away; Retry brings it back', async () => {
  const { page, errors } = await h.openPlayer(vodPage(), { replies: { prepare_local_media_playback: { err: 'The selected download is not a playable file.' } } });
  await waitForState(page, 'error');
  await opacityOf(page, '.player-bottom-controls', '0');
  const look = () => page.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const card = document.querySelector('.player-error-card');
    const stage = document.querySelector('.standalone-player-stage');
    const controls = document.querySelector('.player-bottom-controls');
    const style = (e) => getComputedStyle(e);
    return {
      cardDisplay: style(card).display,
      cardCentre: [Math.round(box(card).x + box(card).width / 2), Math.round(box(card).y + box(card).height / 2)],
      stageCentre: [Math.round(box(stage).width / 2), Math.round(box(stage).height / 2)],
      cardWidth: box(card).width,
      videoOpacity: style(document.querySelector('video')).opacity,
      statusDisplay: style(document.querySelector('.player-center-status')).display,
      controlsOpacity: style(controls).opacity,
      controlsPointer: style(controls).pointerEvents,
    };
  });
  const shown = await look();
  assert.equal(shown.cardDisplay, 'grid');
  assert.ok(Math.abs(shown.cardCentre[0] - shown.stageCentre[0]) <= 1 && Math.abs(shown.cardCentre[1] - shown.stageCentre[1]) <= 1, JSON.stringify(shown));
  assert.deepEqual(
    [shown.cardWidth, shown.videoOpacity, shown.statusDisplay, shown.controlsOpacity, shown.controlsPointer],
    [520, '0.35', 'none', '0', 'none'],
  );
  await shot(page, 'player-error');
  await page.click('[data-action="retry-player"]');
  await waitForState(page, 'error');
  await page.evaluate(() => document.querySelector('.standalone-player').setAttribute('data-player-state', 'loading'));
  await opacityOf(page, '.player-bottom-controls', '1');
  const back = await look();
  assert.deepEqual([back.cardDisplay, back.videoOpacity, back.controlsOpacity], ['none', '1', '1']);
  await page.setViewportSize({ width: 500, height: 400 });
  await setState(page, 'error');
  assert.equal((await look()).cardWidth, 452, 'the card is 48px narrower than a small stage');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the centre disc: hidden while playing whatever its attribute, turning while loading, still when paused', async () => {
  const { page } = await h.openPlayer(vodPage(), localClip());
  await waitForState(page, 'paused');
  const disc = () => page.evaluate(() => ({
    display: getComputedStyle(document.querySelector('.player-center-status')).display,
    animation: (({ animationName, animationDuration, animationTimingFunction, animationIterationCount }) =>
      animationName === 'none' ? 'none' : `${animationName} ${animationDuration} ${animationTimingFunction} ${animationIterationCount}`)(
      getComputedStyle(document.querySelector('.player-status-disc svg')),
    ),
  }));
  await page.evaluate(() => { document.querySelector('[data-player-status]').hidden = false; });
  const cases = [
    { state: 'loading', value: 'loading', display: 'grid', animation: 'player-spin 1s linear infinite' },
    { state: 'paused', value: 'paused', display: 'grid', animation: 'none' },
    { state: 'playing', value: 'loading', display: 'none' },
  ];
  for (const c of cases) {
    await page.evaluate(({ state, value }) => {
      document.querySelector('.standalone-player').setAttribute('data-player-state', state);
      document.querySelector('[data-player-status-disc]').setAttribute('data-player-status-disc', value);
    }, c);
    const got = await disc();
    assert.equal(got.display, c.display, c.state);
    if (c.animation) assert.equal(got.animation, c.animation, c.state);
  }
  await page.close();
});

test('hidden controls fade out and take no clicks, and fade back in', async () => {
  const { page } = await h.openPlayer(vodPage(), localClip());
  await waitForState(page, 'paused');
  // A copy of the controls that the player script does not drive, so the
  // test alone sets data-controls-hidden.
  await page.evaluate(() => {
    const copy = document.createElement('main');
    copy.className = 'standalone-player';
    copy.id = 'copy';
    copy.innerHTML = '<div class="player-bottom-controls"></div>';
    document.body.append(copy);
  });
  const controls = () => page.evaluate(() => {
    const style = getComputedStyle(document.querySelector('#copy .player-bottom-controls'));
    return [style.opacity, style.pointerEvents, style.transition];
  });
  assert.deepEqual(await controls(), ['1', 'auto', 'opacity 0.16s']);
  await page.evaluate(() => document.querySelector('#copy').setAttribute('data-controls-hidden', 'true'));
  await opacityOf(page, '#copy .player-bottom-controls', '0');
  assert.deepEqual(await controls(), ['0', 'none', 'opacity 0.16s']);
  await page.evaluate(() => document.querySelector('#copy').removeAttribute('data-controls-hidden'));
  await opacityOf(page, '#copy .player-bottom-controls', '1');
  await page.close();
});

test('the chrome: an invisible close spot, a one-line title clear of the right edge, top controls that take clicks', async () => {
  const long = 'A very long programme title '.repeat(12);
  const { page } = await h.openPlayer(
    { url: 'https://phone.example/live/a.flv', streamKind: 'live', title: long, variants: JSON.stringify([{ label: 'High', url: 'https://x/h.m3u8' }]) },
    { replies: { prepare_stream_playback: { ok: { id: 's1', playbackUrl: `${h.origin}/media/vod/index.m3u8` } } } },
  );
  await waitForState(page, 'paused');
  const facts = await page.evaluate(() => {
    const rect = (s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right };
    };
    const at = (s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest(s) !== null;
    };
    const close = getComputedStyle(document.querySelector('.player-window-close-hit-area'));
    const title = document.querySelector('.player-window-title');
    return {
      close: rect('.player-window-close-hit-area'),
      closeLook: [close.backgroundColor, close.cursor, close.borderStyle],
      closeTakesClick: document.elementFromPoint(10, 10)?.matches('.player-window-close-hit-area'),
      chrome: rect('.player-window-chrome'),
      titleRight: rect('.player-window-title').right,
      titleLines: [title.scrollWidth > title.clientWidth, rect('.player-window-title').h < 20, getComputedStyle(title).textOverflow],
      selectTakesClick: at('.player-quality-select'),
      refreshTakesClick: at('[data-action="refresh-player"]'),
      chromeRegion: getComputedStyle(document.querySelector('.player-window-chrome')).webkitAppRegion ?? null,
    };
  });
  assert.deepEqual(facts.close, { x: 5, y: 5, w: 26, h: 26, right: 31 });
  assert.deepEqual(facts.closeLook, ['rgba(0, 0, 0, 0)', 'default', 'none']);
  assert.equal(facts.closeTakesClick, true);
  assert.deepEqual([facts.chrome.x, facts.chrome.y, facts.chrome.h, facts.chrome.right], [88, 0, 64, 800]);
  assert.ok(facts.titleRight <= 800 - 92, `title ends at ${facts.titleRight}`);
  assert.deepEqual(facts.titleLines, [true, true, 'ellipsis']);
  assert.equal(facts.selectTakesClick, true);
  assert.equal(facts.refreshTakesClick, true);
  await shot(page, 'player-live');
  await page.close();
});

test('a paused on-demand clip shows its controls and the pause disc after a start', async () => {
  const { page, errors } = await h.openPlayer(vodPage({ title: 'Clip', autoPlay: '1' }), localClip());
  await waitForState(page, 'playing');
  await page.keyboard.press('Space');
  await waitForState(page, 'paused');
  await waitFor(page, () => document.querySelector('[data-player-status-disc]').dataset.playerStatusDisc === 'paused');
  const facts = await page.evaluate(() => ({
    statusHidden: document.querySelector('[data-player-status]').hidden,
    discIcon: document.querySelectorAll('.player-status-disc path.filled').length,
    seekAccent: getComputedStyle(document.querySelector('.player-seek')).accentColor,
    time: getComputedStyle(document.querySelector('.player-time')).width,
  }));
  assert.deepEqual(facts, { statusHidden: false, discIcon: 2, seekAccent: 'rgb(102, 179, 138)', time: '44px' });
  await shot(page, 'player-paused');
  assert.deepEqual(errors, []);
  await page.close();
});
