// The player's state steps in node, with a media element, a source and a
// clock of the test's own: the wait at the end of what is listed so far,
// the live edge's catch-up and the seeks. The browser tests in
// player_controller.test.js cover the page around them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mediaEvents, openPlayer } from '../assets/player_events.js';
import { reloadPlayback, startPlayer, togglePlayback } from '../assets/player_load.js';
import { dragSeek, endSeekDrag, seekBy } from '../assets/player_seek.js';

// Lets the promise jobs that a step started run to their end.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// Time moves only in runFor, which runs each timer that falls due on the
// way, in order, and the promise jobs each one starts.
function fakeClock() {
  let now = 1_000_000;
  let nextId = 1;
  const timers = new Map();
  const add = (run, ms, every) => {
    timers.set(nextId, { run, at: now + ms, every });
    return nextId++;
  };
  const remove = (id) => timers.delete(id);
  return {
    now: () => now,
    setTimeout: (run, ms) => add(run, ms, null),
    setInterval: (run, ms) => add(run, ms, ms),
    clearTimeout: remove,
    clearInterval: remove,
    async runFor(ms) {
      const until = now + ms;
      for (;;) {
        await settle();
        const due = [...timers].filter(([, t]) => t.at <= until).sort(([a, x], [b, y]) => x.at - y.at || a - b);
        if (due.length === 0) break;
        const [id, timer] = due[0];
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else timers.delete(id);
        timer.run();
      }
      now = until;
      await settle();
    },
  };
}

// The media element's fields that the state reads, and a count of plays.
function fakeMedia() {
  return {
    currentTime: 0, duration: NaN, paused: true, ended: false, seeking: false, readyState: 4, error: null, plays: 0,
    play() {
      this.plays += 1;
      this.paused = false;
      return Promise.resolve();
    },
    pause() {
      this.paused = true;
    },
    removeAttribute() {},
    load() {},
  };
}

function makePlayer({ kind = 'vod' } = {}) {
  const clock = fakeClock();
  const media = fakeMedia();
  const reports = [];
  const sent = [];
  let hooks;
  let source;
  const openSource = (given) => {
    hooks = given;
    const state = { currentSourceUrl: 'https://phone.example/show/index.m3u8', loaded: false, hls: null };
    source = {
      state,
      preparePlayback: async () => { state.loaded = true; },
      invalidate: () => { state.loaded = false; },
      destroyHls: () => hooks.onDestroyHls(),
      stopStreamSession: async () => {},
      stopLocalMediaSession: async () => {},
    };
    return source;
  };
  const view = { showState() {}, showError() {}, showPlayButton() {}, showControlsHidden() {}, showTime() {} };
  const player = openPlayer({
    params: { url: 'https://phone.example/show/index.m3u8', streamKind: kind, autoPlay: false, variants: [] },
    embeddable: true,
    media,
    openSource,
    view,
    report: (payload) => {
      reports.push(payload.playbackState);
      sent.push(payload);
    },
    clock,
  });
  return { player, media, clock, hooks, source, reports, sent };
}

// Playing at 2 s of the 2 s listed so far, on a page whose hls.js level
// is still live (growing) or has its end marker. The reports and plays of
// the start are cleared.
async function playingAtListedEnd({ kind = 'vod', growing = true } = {}) {
  const p = makePlayer({ kind });
  startPlayer(p.player);
  await settle();
  togglePlayback(p.player);
  await settle();
  assert.equal(p.player.playerState, 'playing');
  p.hooks.onLevelLoaded({ details: { live: growing } });
  Object.assign(p.media, { currentTime: 2, duration: 2 });
  p.reports.length = 0;
  p.media.plays = 0;
  return p;
}

// WebKit's element stopping at the duration it knows.
function stopAtListedEnd({ player, media }, events = ['pause', 'ended']) {
  media.paused = true;
  media.ended = true;
  for (const name of events) mediaEvents[name](player);
}

function grow({ player, media }, duration) {
  media.duration = duration;
  mediaEvents.durationchange(player);
}

test('a stop nobody asked for while the playlist grows is a wait; with an end marker it is the end', async () => {
  const cases = [
    { name: 'pause and end', events: ['pause', 'ended'], state: 'loading', reports: [] },
    { name: 'pause alone', events: ['pause'], state: 'loading', reports: [] },
    { name: 'end alone', events: ['ended'], state: 'loading', reports: [] },
    { name: 'the playlist is whole', growing: false, state: 'ended', reports: ['ended', 'ended'] },
    // A live page whose playlist listed one segment when it started.
    { name: 'a live page', kind: 'live', state: 'loading', reports: [] },
    { name: 'a live page whose stream ended', kind: 'live', growing: false, state: 'ended', reports: ['ended', 'ended'] },
  ];
  for (const c of cases) {
    const p = await playingAtListedEnd(c);
    stopAtListedEnd(p, c.events);
    assert.equal(p.player.playerState, c.state, c.name);
    assert.deepEqual(p.reports, c.reports, c.name);
  }
});

test('a wait plays on once, when the media reaches more than 0.1 s past the position', async () => {
  for (const kind of ['vod', 'live']) {
    const p = await playingAtListedEnd({ kind });
    stopAtListedEnd(p);
    const steps = [
      { duration: 2.0625, plays: 0 },
      { duration: 2.125, plays: 1 },
      { duration: 4, plays: 1 },
    ];
    for (const step of steps) {
      grow(p, step.duration);
      assert.equal(p.media.plays, step.plays, `${kind}: duration ${step.duration}`);
    }
    assert.equal(p.player.playerState, 'loading', `${kind}: loading until the element says it plays`);
    mediaEvents.playing(p.player);
    assert.equal(p.player.playerState, 'playing', kind);
    assert.deepEqual(p.reports, ['playing'], `${kind}: no stop was reported`);
  }

  // The list grew just before the element's pause came in: no later change
  // will come, so the wait plays on at once.
  const early = await playingAtListedEnd();
  early.media.duration = 3;
  stopAtListedEnd(early, ['pause']);
  assert.equal(early.media.plays, 1);
  assert.deepEqual(early.reports, []);
});

test('the playlist ending during a wait shows and reports "ended" 500 ms later, unless the final list reaches past the position', async () => {
  const cases = [
    { name: 'nothing more', state: 'ended', reports: ['ended'], plays: 0 },
    { name: 'more, with its duration change', more: 'event', state: 'loading', reports: [], plays: 1 },
    { name: 'more, its duration change not yet seen', more: 'silent', state: 'loading', reports: [], plays: 1 },
    { name: 'the marker comes while playing', waiting: false, state: 'playing', reports: [], plays: 0 },
  ];
  for (const c of cases) {
    const p = await playingAtListedEnd();
    if (c.waiting !== false) stopAtListedEnd(p);
    p.hooks.onLevelLoaded({ details: { live: false } });
    if (c.more === 'event') grow(p, 3);
    if (c.more === 'silent') p.media.duration = 3;
    await p.clock.runFor(499);
    assert.deepEqual(p.reports, [], `${c.name}: nothing before 500 ms`);
    await p.clock.runFor(1);
    assert.equal(p.player.playerState, c.state, c.name);
    assert.deepEqual(p.reports, c.reports, c.name);
    assert.equal(p.media.plays, c.plays, c.name);
  }
});

// Space reaches the same step as the toggle button (the browser tests
// check the key).
test('the user\'s own pause and a reload are no wait, and growing media does not play them on', async () => {
  const cases = [
    { name: 'toggle', act: (player) => togglePlayback(player), plays: 0 },
    // Its one play is its own new load's.
    { name: 'reload', act: (player) => reloadPlayback(player), plays: 1 },
  ];
  for (const c of cases) {
    const p = await playingAtListedEnd();
    c.act(p.player);
    mediaEvents.pause(p.player);
    assert.equal(p.player.playerState, 'paused', c.name);
    assert.deepEqual(p.reports, ['paused'], c.name);
    grow(p, 4);
    await p.clock.runFor(1000);
    assert.equal(p.media.plays, c.plays, c.name);
  }
});

test('a live page far enough behind its sync position jumps to it, sooner after a stall, and plays on', async () => {
  const level = (p) => p.hooks.onLevelLoaded({ details: { live: true } });
  const stall = (p) => mediaEvents.waiting(p.player);
  const hlsError = (details) => (p) => p.hooks.onHlsError({ details });
  const cases = [
    { name: 'level check, 8 s behind', trigger: level, delay: 100, lag: 8, jumps: false },
    { name: 'level check, 8.5 s behind', trigger: level, delay: 100, lag: 8.5, jumps: true },
    { name: 'stall, 1.5 s behind', trigger: stall, delay: 900, lag: 1.5, jumps: false },
    { name: 'stall, 2 s behind', trigger: stall, delay: 900, lag: 2, jumps: true },
    { name: 'buffer error, 2 s behind', trigger: hlsError('bufferStalledError'), delay: 300, lag: 2, jumps: true },
    { name: 'other error, 2 s behind', trigger: hlsError('levelLoadError'), delay: 300, lag: 2, jumps: false },
  ];
  const sync = 20;
  for (const c of cases) {
    const p = await playingAtListedEnd({ kind: 'live', growing: false });
    p.source.state.hls = { liveSyncPosition: sync };
    Object.assign(p.media, { currentTime: sync - c.lag, duration: Infinity, paused: false });
    c.trigger(p);
    await p.clock.runFor(c.delay - 1);
    assert.equal(p.media.currentTime, sync - c.lag, `${c.name}: nothing before ${c.delay} ms`);
    await p.clock.runFor(1);
    assert.equal(p.media.currentTime, c.jumps ? sync : sync - c.lag, c.name);
    assert.equal(p.media.plays, c.jumps ? 1 : 0, c.name);
  }
});

// A seek on the element: each position set on it starts a seek, with its
// "seeking" event, as WebKit does; the setter counts them. playOn(s) moves
// the time as playback does.
function seekable(p) {
  let time = p.media.currentTime;
  p.media.seeks = 0;
  Object.defineProperty(p.media, 'currentTime', {
    get: () => time,
    set: (value) => {
      time = value;
      p.media.seeks += 1;
      p.media.seeking = true;
      mediaEvents.seeking(p.player);
    },
  });
  p.media.playOn = (seconds) => {
    time += seconds;
  };
  return p;
}

function land({ player, media }) {
  media.seeking = false;
  mediaEvents.seeked(player);
}

test('a seek still pending is asked for again after 1.5 s and 3 s, then no more; the next seek gets its own two', async () => {
  const p = seekable(await playingAtListedEnd({ growing: false }));
  Object.assign(p.media, { duration: 20, paused: false });
  dragSeek(p.player, 500);
  endSeekDrag(p.player);
  assert.equal(p.media.seeks, 1);
  await p.clock.runFor(1499);
  assert.equal(p.media.seeks, 1, 'nothing before 1.5 s');
  await p.clock.runFor(1);
  assert.equal(p.media.seeks, 2, 'again at 1.5 s');
  assert.equal(p.media.currentTime, 10, 'the same position');
  await p.clock.runFor(1500);
  assert.equal(p.media.seeks, 3, 'again at 3 s');
  await p.clock.runFor(30_000);
  assert.equal(p.media.seeks, 3, 'no more while it needs longer');
  land(p);

  seekBy(p.player, 5);
  await p.clock.runFor(30_000);
  assert.equal(p.media.seeks, 6, 'the next seek: its own and two more');
  land(p);
  seekBy(p.player, 5);
  land(p);
  await p.clock.runFor(30_000);
  assert.equal(p.media.seeks, 7, 'a seek that lands is not asked for again');
});

test('after a seek lands the page shows and reports what plays, spinner or not, at the new position', async () => {
  const cases = [
    { name: 'playing, its "waiting" with no "playing" after', paused: false, waiting: true, state: 'playing' },
    { name: 'playing, no "waiting"', paused: false, waiting: false, state: 'playing' },
    { name: 'playing, its ready state still low', paused: false, waiting: true, lowAfter: true, state: 'playing' },
    { name: 'paused, its "waiting"', paused: true, waiting: true, state: 'paused' },
    { name: 'paused, no "waiting"', paused: true, waiting: false, state: 'paused' },
  ];
  for (const c of cases) {
    const p = seekable(await playingAtListedEnd({ growing: false }));
    Object.assign(p.media, { duration: 20, currentTime: 2 });
    if (c.paused) {
      togglePlayback(p.player);
      mediaEvents.pause(p.player);
    } else {
      p.media.paused = false;
    }
    p.reports.length = 0;
    p.sent.length = 0;
    dragSeek(p.player, 700);
    endSeekDrag(p.player);
    if (c.waiting) {
      p.media.readyState = 1;
      mediaEvents.waiting(p.player);
      assert.equal(p.player.playerState, 'loading', c.name);
      if (!c.lowAfter) p.media.readyState = 4;
    }
    land(p);
    if (c.lowAfter) {
      // WebKit's MP4: "have current data" while it plays on.
      assert.equal(p.player.playerState, 'loading', `${c.name}: not before it plays on`);
      mediaEvents.timeupdate(p.player);
      assert.equal(p.player.playerState, 'loading', `${c.name}: not at the position it landed on`);
      p.media.playOn(0.25);
      mediaEvents.timeupdate(p.player);
    }
    assert.equal(p.player.playerState, c.state, c.name);
    assert.deepEqual(p.sent.map((r) => [r.playbackState, r.positionSeconds]), [[c.state, c.lowAfter ? 14.25 : 14]], c.name);
  }
});
