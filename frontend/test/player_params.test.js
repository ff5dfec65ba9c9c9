// The player's launch parameters and its pure helpers, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  describePlayerError,
  fitFrameSize,
  formatPlaybackTime,
  hlsConfigFor,
  isReportDue,
  mediaErrorText,
  playbackRoute,
  playerFlags,
  readPlayerParams,
} from '../assets/player_params.js';

const q = (fields) => `?${new URLSearchParams(fields)}`;

test('the stream kind comes from streamKind, then type, then the URL', () => {
  const live = 'https://cdn.example/live/a.m3u8';
  const cases = [
    { name: 'VIDEO with blanks', query: { url: 'https://x/a.m3u8', streamKind: '  VIDEO ' }, kind: 'vod' },
    { name: 'type LIVE when streamKind is absent', query: { url: 'https://x/a.mp4', type: 'LIVE' }, kind: 'live' },
    { name: 'empty streamKind does not fall back to type', query: { url: 'https://x/a.mp4', streamKind: '', type: 'live' }, kind: 'vod' },
    { name: 'unknown is worked out from the URL', query: { url: live, streamKind: 'unknown' }, kind: 'live' },
    { name: 'no kind at all: the URL decides', query: { url: 'ftp://x/a' }, kind: 'unknown' },
    { name: 'a word it does not know', query: { url: 'https://x/vod/a.m3u8', streamKind: 'movie' }, kind: 'vod' },
  ];
  for (const c of cases) assert.equal(readPlayerParams(q(c.query)).streamKind, c.kind, c.name);
});

test('autoPlay, title and the defaults of absent keys', () => {
  const cases = [
    { query: { autoPlay: '1' }, autoPlay: true },
    { query: { autoPlay: 'true' }, autoPlay: false },
    { query: { autoPlay: 'yes' }, autoPlay: false },
    { query: {}, autoPlay: false },
  ];
  for (const c of cases) assert.equal(readPlayerParams(q(c.query)).autoPlay, c.autoPlay, JSON.stringify(c.query));
  const bare = readPlayerParams('');
  assert.deepEqual(
    { id: bare.id, url: bare.url, title: bare.title, source: bare.source, variants: bare.variants },
    { id: '', url: '', title: 'Mirava Player', source: 'DLNA', variants: [] },
  );
  // The first of a repeated key wins; an empty title stays empty here (the
  // chrome and the window title show the default for it).
  assert.equal(readPlayerParams('?url=a&url=b').url, 'a');
  assert.equal(readPlayerParams('?title=').title, '');
});

test('variants keep only objects with a text label and url, in order', () => {
  const cases = [
    { name: 'not JSON', text: '[{', labels: [] },
    { name: 'an object', text: '{"label":"a","url":"b"}', labels: [] },
    { name: 'empty', text: '', labels: [] },
    {
      name: 'mixed entries',
      text: JSON.stringify([
        { label: 720, url: 'u0' },
        { label: 'High', url: 'u1', bandwidth: 3000000, width: 1280, height: 720 },
        null,
        'text',
        { label: 'Low', url: 'u2' },
        { url: 'u3' },
      ]),
      labels: ['High', 'Low'],
    },
  ];
  for (const c of cases) {
    assert.deepEqual(readPlayerParams(q({ variants: c.text })).variants.map((v) => v.label), c.labels, c.name);
  }
  const [high, low] = readPlayerParams(q({ variants: cases[3].text })).variants;
  assert.deepEqual(high, { label: 'High', url: 'u1', bandwidth: 3000000, width: 1280, height: 720 });
  assert.deepEqual(low, { label: 'Low', url: 'u2', bandwidth: null, width: null, height: null });
});

test('which launch URLs the page can embed and which controls it shows', () => {
  const cases = [
    { url: 'https://x/a.mp4', kind: 'vod', embeddable: true, refresh: false, vod: true },
    { url: 'HTTP://x/a.mp4', kind: 'vod', embeddable: false, refresh: false, vod: true },
    { url: '', kind: 'unknown', embeddable: false, refresh: false, vod: false },
    { url: 'rtmp://x/live/a.flv', kind: 'live', embeddable: true, refresh: true, vod: false },
    { url: 'RTMP://x/a.M3U8', kind: 'live', embeddable: true, refresh: true, vod: false },
    { url: 'file:///home/u/a.mp4', kind: 'vod', embeddable: true, refresh: false, vod: true },
    { url: 'https://x/a.flv', kind: 'vod', embeddable: true, refresh: true, vod: true },
    { url: 'rtsp://x/cam', kind: 'live', embeddable: false, refresh: true, vod: false },
  ];
  for (const c of cases) {
    const flags = playerFlags({ url: c.url, streamKind: c.kind, variants: [] });
    assert.deepEqual(
      { embeddable: flags.embeddable, refresh: flags.liveRefresh, vod: flags.vodControls, top: flags.topControls },
      { embeddable: c.embeddable, refresh: c.refresh, vod: c.vod, top: c.refresh },
      c.url,
    );
  }
  assert.equal(playerFlags({ url: 'https://x/a.mp4', streamKind: 'vod', variants: [{}] }).topControls, true);
});

test('the route of a URL inside and outside the desktop runtime', () => {
  const cases = [
    { url: 'https://x/a.flv', desktop: true, route: 'stream' },
    { url: 'https://x/a.flv', desktop: false, route: 'stream' },
    { url: 'https://x/a.m3u8', desktop: true, route: 'stream' },
    { url: 'https://x/a.m3u8', desktop: false, route: 'direct' },
    { url: 'HTTPS://x/a.mp4', desktop: true, route: 'local' },
    { url: 'file:///a.mp4', desktop: true, route: 'local' },
    { url: 'FILE:///a.mp4', desktop: true, route: 'direct' },
    { url: 'file:///a.m3u8', desktop: false, route: 'local' },
  ];
  for (const c of cases) assert.equal(playbackRoute(c.url, c.desktop), c.route, `${c.url} desktop=${c.desktop}`);
});

test('hls.js options by kind: an on-demand page starts at 0 and keeps hls.js\'s live defaults', () => {
  assert.deepEqual(hlsConfigFor('live'), {
    lowLatencyMode: true,
    liveSyncDurationCount: 2,
    liveMaxLatencyDurationCount: 5,
    maxLiveSyncPlaybackRate: 1.15,
    backBufferLength: 12,
  });
  for (const kind of ['vod', 'unknown']) {
    // A key given as undefined would replace hls.js's default, so none is.
    assert.deepEqual(hlsConfigFor(kind), { lowLatencyMode: false, maxLiveSyncPlaybackRate: 1, startPosition: 0 }, kind);
  }
});

test('playback times', () => {
  const cases = [
    [0, '00:00'], [65, '01:05'], [59.5, '01:00'], [3725, '1:02:05'], [36000, '10:00:00'],
    [-1, '00:00'], [NaN, '00:00'], [Infinity, '00:00'],
  ];
  for (const [seconds, text] of cases) assert.equal(formatPlaybackTime(seconds), text, String(seconds));
});

test('error texts for the card', () => {
  const fallback = 'The media could not be played in the embedded player.';
  const cases = [
    { name: 'a core error text', error: 'Timed out while preparing stream playback.', text: 'Timed out while preparing stream playback.' },
    { name: 'a blank text', error: '   ', text: fallback },
    { name: 'an Error', error: new Error('boom'), text: 'boom' },
    { name: 'an Error without message', error: new Error(''), text: fallback },
    { name: 'a plain object with message', error: { message: 'denied' }, text: 'denied' },
    { name: 'null', error: null, text: fallback },
    { name: 'a number', error: 42, text: fallback },
  ];
  for (const c of cases) assert.equal(describePlayerError(c.error), c.text, c.name);
  assert.deepEqual([1, 2, 3, 4, 5, undefined].map(mediaErrorText), [
    'Playback was aborted.',
    'The media request failed. The URL may have expired or rejected the embedded player.',
    'The media codec is not supported by this WebView.',
    'This media source is not supported by the embedded player.',
    fallback,
    fallback,
  ]);
});

test('the video frame fits the stage', () => {
  const cases = [
    { video: [1920, 1080], stage: [1000, 800], frame: { width: 1000, height: 563 } },
    { video: [1920, 1080], stage: [1600, 600], frame: { width: 1067, height: 600 } },
    { video: [1280, 720], stage: [1600, 900], frame: { width: 1600, height: 900 } },
    { video: [720, 1280], stage: [800, 600], frame: { width: 338, height: 600 } },
    { video: [0, 1080], stage: [800, 600], frame: null },
    { video: [1920, 1080], stage: [800, 0], frame: null },
  ];
  for (const c of cases) assert.deepEqual(fitFrameSize(...c.video, ...c.stage), c.frame, JSON.stringify(c));
});

test('an unforced report goes out on a new state, a moved position or after a second', () => {
  const last = { state: 'playing', position: 10, time: 5000 };
  const cases = [
    { name: 'same, near, soon', state: 'playing', position: 10.7, now: 5999, due: false },
    { name: 'moved 0.75 s', state: 'playing', position: 10.75, now: 5100, due: true },
    { name: 'moved back 0.75 s', state: 'playing', position: 9.25, now: 5100, due: true },
    { name: 'a second later', state: 'playing', position: 10, now: 6000, due: true },
    { name: 'another state', state: 'paused', position: 10, now: 5001, due: true },
  ];
  for (const c of cases) assert.equal(isReportDue(last, c.state, c.position, c.now), c.due, c.name);
  assert.equal(isReportDue({ state: '', position: -1, time: 0 }, 'playing', 0, 0), true, 'the first report');
});
