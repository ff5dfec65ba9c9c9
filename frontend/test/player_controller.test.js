// The player's controller in Chromium: autoplay tries, controls and keys,
// reports, the iQIYI preview phase, the error card, teardown and the fit.
// Timing tests run on Playwright's fake clock; the media play in real time.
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
const localClip = () => ({ replies: { prepare_local_media_playback: prepared('l1', mp4) } });
const clipLaunch = { url: 'https://phone.example/a.mp4', streamKind: 'vod' };

async function runClock(page, ms, step = 100) {
  for (let done = 0; done < ms; done += step) await page.clock.runFor(Math.min(step, ms - done));
}

function videoError(page, code) {
  return page.evaluate((c) => {
    const video = document.querySelector('video');
    Object.defineProperty(video, 'error', { configurable: true, get: () => (c ? { code: c } : null) });
    video.dispatchEvent(new Event('error'));
  }, code);
}

test('autoplay: nine refused tries and then a start show no card; ten show the last failure', async () => {
  const cases = [
    { failures: 9, state: 'playing', error: 'The media could not be played in the embedded player.' },
    { failures: 10, state: 'error', error: 'play refused 10' },
  ];
  for (const c of cases) {
    const { page, errors } = await h.openPlayer({ ...clipLaunch, autoPlay: '1' }, { ...localClip(), playFailures: c.failures }, { clock: true });
    await waitFor(page, () => document.querySelector('video')?.getAttribute('src'), undefined, { what: 'the first load' });
    await runClock(page, 499);
    assert.equal(await page.evaluate(() => window.__stub.playCalls), 0, 'no try before 500 ms');
    await runClock(page, 1);
    // A media error during the tries stays off the card but is reported.
    await videoError(page, 2);
    await runClock(page, 8000);
    assert.equal(await page.evaluate(() => window.__stub.playCalls), 9);
    assert.equal((await playerFacts(page)).state, 'loading', 'nine tries in, nothing shown yet');
    await runClock(page, 1000);
    await waitForState(page, c.state);
    await runClock(page, 3000);
    const facts = await playerFacts(page);
    assert.deepEqual({ state: facts.state, error: facts.error }, { state: c.state, error: c.error }, `${c.failures} failures`);
    assert.equal(await page.evaluate(() => window.__stub.playCalls), 10, 'no try after the tenth');
    const reports = (await commands(page, 'report_player_state')).map((r) => r.playbackState);
    assert.equal(reports[0], 'error');
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a failing first load shows its card at once and starts no autoplay try', async () => {
  const { page } = await h.openPlayer(
    { ...clipLaunch, autoPlay: '1' },
    { replies: { prepare_local_media_playback: { err: 'The selected download is not a playable file.' } } },
    { clock: true },
  );
  await waitForState(page, 'error');
  await runClock(page, 3000, 500);
  assert.equal((await playerFacts(page)).error, 'The selected download is not a playable file.');
  assert.equal(await page.evaluate(() => window.__stub.playCalls), 0);
  await page.close();
});

test('the on-demand controls hide only while playing and idle, and come back on movement', async () => {
  const hidden = (page) => page.evaluate(() => document.querySelector('.standalone-player').getAttribute('data-controls-hidden'));
  const { page: paused } = await h.openPlayer(clipLaunch, localClip(), { clock: true });
  await waitForState(paused, 'paused');
  await runClock(paused, 4000, 500);
  assert.equal(await hidden(paused), null, 'paused controls stay');
  assert.equal(await paused.evaluate(() => document.querySelector('[data-player-status]').hidden), true, 'no pause disc before a start');
  await paused.close();

  const { page } = await h.openPlayer({ ...clipLaunch, autoPlay: '1' }, localClip(), { clock: true });
  await waitFor(page, () => document.querySelector('video')?.getAttribute('src'));
  await runClock(page, 500);
  await waitForState(page, 'playing');
  // A quarter speed keeps the 4 s clip playing through the checks on a slow machine.
  await page.evaluate(() => { document.querySelector('video').playbackRate = 0.25; });
  await page.mouse.move(400, 300);
  await runClock(page, 2400);
  assert.equal(await hidden(page), null, 'shown up to 2.5 s');
  await runClock(page, 600);
  assert.equal(await hidden(page), 'true', 'hidden by 3 s');
  await page.mouse.move(410, 310);
  assert.equal(await hidden(page), null, 'back on movement');
  await page.close();
});

test('keys seek within the clip and leave focused controls alone; the seek bar follows and drags', async () => {
  const { page, errors } = await h.openPlayer(clipLaunch, localClip());
  await waitForState(page, 'paused');
  await waitFor(page, () => Number.isFinite(document.querySelector('video').duration));
  const position = () => page.evaluate(() => ({
    time: document.querySelector('video').currentTime,
    text: document.querySelector('[data-current-time]').textContent,
    duration: document.querySelector('[data-duration]').textContent,
    seek: document.querySelector('[data-player-seek]').value,
  }));
  await page.keyboard.press('ArrowRight');
  const end = await position();
  assert.ok(Math.abs(end.time - 4.03) < 0.1, `stops at the duration, got ${end.time}`);
  assert.deepEqual([end.text, end.duration, end.seek], ['00:04', '00:04', '1000']);
  await page.keyboard.press('ArrowLeft');
  assert.equal((await position()).time, 0);

  const prevented = await page.evaluate(() => {
    const send = (target) => {
      const event = new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    return { button: send(document.querySelector('[data-action="toggle-play"]')), seek: send(document.querySelector('[data-player-seek]')) };
  });
  assert.deepEqual(prevented, { button: false, seek: false });
  assert.equal((await playerFacts(page)).state, 'paused');

  await page.evaluate(() => {
    const seek = document.querySelector('[data-player-seek]');
    seek.value = '500';
    seek.dispatchEvent(new Event('input'));
  });
  const dragged = await position();
  assert.ok(Math.abs(dragged.time - 2.016) < 0.1, `dragged to the middle, got ${dragged.time}`);
  assert.equal(dragged.text, '00:02');

  await page.keyboard.press('Space');
  await waitForState(page, 'playing');
  assert.equal(await page.evaluate(() => document.querySelector('[data-action="toggle-play"]').title), 'Pause');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a live page has no toggle button: Space starts it', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/live/a.flv', streamKind: 'live' },
    { replies: { prepare_stream_playback: prepared('s1', vod) } },
  );
  await waitForState(page, 'paused');
  assert.equal(await page.evaluate(() => document.querySelector('[data-action="toggle-play"]')), null);
  await page.keyboard.press('Space');
  await waitForState(page, 'playing');
  assert.deepEqual(errors, []);
  await page.close();
});

test('reports carry the launch URL and are thinned while playing', async () => {
  const { page, errors } = await h.openPlayer({ ...clipLaunch, autoPlay: '1' }, localClip(), { clock: true });
  await waitFor(page, () => document.querySelector('video')?.getAttribute('src'));
  await runClock(page, 500);
  await waitForState(page, 'playing');
  // The page clock stands still: unforced reports need 0.75 s of movement.
  await page.waitForTimeout(2500);
  const reports = await commands(page, 'report_player_state');
  assert.ok(reports.every((r) => r.url === clipLaunch.url));
  assert.deepEqual(reports.slice(0, 2).map((r) => r.playbackState), ['playing', 'playing']);
  const positions = reports.slice(2).filter((r) => r.playbackState === 'playing').map((r) => r.positionSeconds);
  assert.ok(positions.length >= 2, `moving reports: ${positions}`);
  for (let i = 1; i < positions.length; i += 1) assert.ok(positions[i] - positions[i - 1] >= 0.75, `${positions}`);
  assert.ok(reports.every((r) => Math.abs(r.durationSeconds - 4.03) < 0.1));
  // A second on the page's clock lets the next time update through.
  const count = reports.length;
  await page.clock.runFor(1000);
  await waitFor(page, (n) => window.__stub.commands('report_player_state').length > n, count);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a variant plays from a new session; reports and Open keep to what the phone cast', async () => {
  const launch = 'https://phone.example/master.m3u8';
  const low = `${h.origin}/media/v1/index.m3u8`;
  const { page, errors } = await h.openPlayer(
    {
      url: launch, streamKind: 'vod', autoPlay: '1', preparedStreamId: 'p1', preparedStreamUrl: vod,
      variants: JSON.stringify([{ label: 'High', url: `${h.origin}/media/v0/index.m3u8` }, { label: 'Low', url: low }]),
    },
    { replies: { prepare_stream_playback: prepared('s2', low) } },
  );
  await waitForState(page, 'playing');
  await page.selectOption('[data-player-quality]', '1');
  await waitFor(page, () => window.__stub.commands('prepare_stream_playback').length === 1);
  await waitForState(page, 'playing');
  assert.deepEqual(await commands(page, 'stop_stream_playback'), [{ id: 'p1' }]);
  assert.deepEqual(await commands(page, 'prepare_stream_playback'), [{ url: low, streamKind: 'vod' }]);
  await page.evaluate(() => document.querySelector('[data-action="open-external"]').click());
  assert.deepEqual(await commands(page, 'plugin:opener|open_url'), [{ url: low }]);
  assert.ok((await commands(page, 'report_player_state')).every((r) => r.url === launch));
  await page.selectOption('[data-player-quality]', 'auto');
  await waitFor(page, () => window.__stub.commands('prepare_stream_playback').length === 2);
  assert.deepEqual((await commands(page, 'prepare_stream_playback'))[1], { url: launch, streamKind: 'vod' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('an iQIYI preview clip hides its position until a programme longer than 90 s is seen', async () => {
  const launch = 'https://cache.m.iqiyi.com/mus/a.m3u8?qd_index=prv&x=1';
  const { page, errors } = await h.openPlayer(
    { url: launch, streamKind: 'vod', autoPlay: '1', preparedStreamId: 'p1', preparedStreamUrl: vod },
    {},
  );
  await waitForState(page, 'playing');
  await page.waitForTimeout(1500);
  const controls = () => page.evaluate(() => ({
    text: document.querySelector('[data-current-time]').textContent,
    duration: document.querySelector('[data-duration]').textContent,
    seekDisabled: document.querySelector('[data-player-seek]').disabled,
  }));
  assert.deepEqual(await controls(), { text: '00:00', duration: '--:--', seekDisabled: true });
  const reports = await commands(page, 'report_player_state');
  assert.ok(reports.length >= 2);
  assert.ok(reports.every((r) => r.positionSeconds === 0 && r.durationSeconds === null), JSON.stringify(reports));

  const setDuration = (seconds) => page.evaluate((s) => {
    const video = document.querySelector('video');
    Object.defineProperty(video, 'duration', { configurable: true, get: () => s });
    video.dispatchEvent(new Event('durationchange'));
  }, seconds);
  await setDuration(120);
  assert.deepEqual({ ...(await controls()), text: undefined }, { text: undefined, duration: '02:00', seekDisabled: false });
  await setDuration(60);
  assert.deepEqual({ ...(await controls()), text: undefined }, { text: undefined, duration: '01:00', seekDisabled: false });
  assert.deepEqual(errors, []);
  await page.close();
});

test('every media error code has its text on the card and is reported', async () => {
  const { page, errors } = await h.openPlayer(clipLaunch, localClip());
  await waitForState(page, 'paused');
  const cases = [
    [1, 'Playback was aborted.'],
    [2, 'The media request failed. The URL may have expired or rejected the embedded player.'],
    [3, 'The media codec is not supported by this WebView.'],
    [4, 'This media source is not supported by the embedded player.'],
    [0, 'The media could not be played in the embedded player.'],
  ];
  for (const [code, text] of cases) {
    await videoError(page, code);
    const facts = await playerFacts(page);
    assert.deepEqual({ state: facts.state, error: facts.error }, { state: 'error', error: text }, `code ${code}`);
  }
  const reports = (await commands(page, 'report_player_state')).map((r) => r.playbackState);
  assert.deepEqual(reports, ['error', 'error', 'error', 'error', 'error']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('closing sends "stopped" and each held stop once, by the close spot or the window close', async () => {
  const closeSpot = (page) => page.click('.player-window-close-hit-area');
  const windowClose = (page) => page.evaluate(() => window.__stub.emit('lumex://close-requested', null));
  for (const [name, close] of [['close spot', closeSpot], ['window close', windowClose]]) {
    const { page, errors } = await h.openPlayer(
      { url: 'https://phone.example/live/a.flv', streamKind: 'live', autoPlay: '1', preparedStreamId: 'p1', preparedStreamUrl: vod },
      {},
    );
    await waitForState(page, 'playing');
    await close(page);
    await waitFor(page, () => window.__stub.commands('plugin:window|destroy').length === 1, undefined, { what: 'destroy' });
    // From the teardown on (the clip may have ended on a loaded machine before).
    const sent = await page.evaluate(() => {
      const calls = window.__stub.calls;
      return calls.slice(calls.findIndex((c) => c.args.playbackState === 'stopped'));
    });
    assert.deepEqual(
      sent.map((c) => (c.cmd === 'report_player_state' ? `report ${c.args.playbackState}` : c.cmd)),
      ['report stopped', 'stop_stream_playback', 'plugin:window|destroy'],
      name,
    );
    assert.deepEqual(sent[1].args, { id: 'p1' });
    await page.evaluate(() => window.dispatchEvent(new Event('beforeunload')));
    const reports = (await commands(page, 'report_player_state')).filter((r) => r.playbackState === 'stopped');
    assert.equal(reports.length, 2, name);
    assert.equal((await commands(page, 'stop_stream_playback')).length, 1, name);
    assert.equal(await page.evaluate(() => document.querySelector('video').getAttribute('src')), null, 'hls.js is gone');
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('the video frame takes the fitted size of the stage', async () => {
  const { page } = await h.openPlayer(clipLaunch, localClip());
  await waitForState(page, 'paused');
  const frame = () => page.evaluate(() => {
    const f = document.querySelector('[data-video-frame]');
    return [f.style.width, f.style.height];
  });
  await waitFor(page, () => document.querySelector('[data-video-frame]').style.width !== '');
  assert.deepEqual(await frame(), ['800px', '450px']);
  await page.setViewportSize({ width: 1000, height: 300 });
  await waitFor(page, () => document.querySelector('[data-video-frame]').style.height === '300px');
  assert.deepEqual(await frame(), ['533px', '300px']);
  await page.close();
});

test('a paused live stream far behind its live sync position jumps to it and stays paused', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/live/a.flv', streamKind: 'live' },
    { replies: { prepare_stream_playback: prepared('s1', `${h.origin}/live/index.m3u8`) } },
  );
  await waitForState(page, 'paused');
  await waitFor(page, () => document.querySelector('video').readyState > 0, undefined, { what: 'metadata' });
  await page.evaluate(() => { document.querySelector('video').currentTime = 1; });
  const jumped = await waitFor(page, () => {
    const video = document.querySelector('video');
    return video.currentTime > 15 && { time: video.currentTime, paused: video.paused };
  }, undefined, { timeout: 8000, what: 'the jump to the live edge' });
  assert.equal(jumped.paused, true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a playlist without an end tag is asked for again one target duration after its first load, on either kind of page', async () => {
  const path = '/live-one/index.m3u8';
  const loads = () => h.requests.filter((p) => p === path).length;
  for (const streamKind of ['live', 'vod']) {
    const before = loads();
    const { page, errors } = await h.openPlayer(
      { url: 'https://phone.example/live/a.flv', streamKind },
      { replies: { prepare_stream_playback: prepared('s1', `${h.origin}${path}`) } },
      { clock: true },
    );
    await waitForState(page, 'paused');
    assert.equal(loads() - before, 1, streamKind);
    // 1 s target: the reload is due at 1 s; hls.js's own count would put it at 2 s.
    await runClock(page, 1300);
    // The reload's request itself goes out in real time.
    for (let waited = 0; loads() - before < 2 && waited < 3000; waited += 50) await new Promise((r) => setTimeout(r, 50));
    assert.equal(loads() - before, 2, `${streamKind}: one reload within 1.3 s`);
    assert.deepEqual(errors, [], streamKind);
    await page.close();
  }
});

test('a fatal hls.js error after the playlist was parsed shows at once, even during autoplay tries', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/live/a.flv', streamKind: 'live', autoPlay: '1' },
    { replies: { prepare_stream_playback: prepared('s1', `${h.origin}/live-once/index.m3u8`) }, playFailures: 100 },
  );
  await waitForState(page, 'error', 20000);
  const facts = await page.evaluate(() => ({
    text: document.querySelector('[data-player-error-message]').textContent,
    tries: window.__stub.playCalls,
  }));
  assert.equal(facts.text, 'HLS playback failed: levelLoadError');
  assert.ok(facts.tries < 10, `the card came before the last try (${facts.tries} tries)`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('an on-demand seek still pending after 1.5 s is asked for again; a landed one and a live page are left alone', async () => {
  const cases = [
    { name: 'stuck on-demand seek', streamKind: 'vod', seekedAt: null, retries: [3.5, 3.5] },
    { name: 'landed on-demand seek', streamKind: 'vod', seekedAt: 1000, retries: [] },
    { name: 'live page', streamKind: 'live', seekedAt: null, retries: [] },
  ];
  for (const c of cases) {
    const { page, errors } = await h.openPlayer({ ...clipLaunch, streamKind: c.streamKind }, localClip(), { clock: true });
    await waitForState(page, 'paused');
    // A seek to 3.5 s that the media pipeline does not complete by itself.
    await page.evaluate(() => {
      const video = document.querySelector('video');
      window.__seeks = [];
      window.__seeking = true;
      Object.defineProperty(video, 'seeking', { configurable: true, get: () => window.__seeking });
      Object.defineProperty(video, 'currentTime', {
        configurable: true,
        get: () => 3.5,
        set: (value) => {
          window.__seeks.push(value);
          // The new seek starts as a real one does.
          video.dispatchEvent(new Event('seeking'));
        },
      });
      video.dispatchEvent(new Event('seeking'));
    });
    const seeks = () => page.evaluate(() => window.__seeks);
    if (c.seekedAt !== null) {
      await runClock(page, c.seekedAt);
      await page.evaluate(() => {
        window.__seeking = false;
        document.querySelector('video').dispatchEvent(new Event('seeked'));
      });
    }
    await runClock(page, 1499 - (c.seekedAt ?? 0));
    assert.deepEqual(await seeks(), [], `${c.name}: nothing before 1.5 s`);
    await runClock(page, 1501);
    assert.deepEqual(await seeks(), c.retries, c.name);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

// The media element reaches the duration it knows (2 s) and stops there, as
// WebKit's does while the playlist still grows; it then stays at 2 s (the
// real element is paused underneath), and window.__media.resumes counts the
// page's play requests.
function stopAtKnownEnd(page) {
  return page.evaluate(() => {
    const video = document.querySelector('video');
    window.__media = { time: 2, duration: 2, resumes: 0 };
    const fake = (name, get) => Object.defineProperty(video, name, { configurable: true, get });
    fake('currentTime', () => window.__media.time);
    fake('duration', () => window.__media.duration);
    fake('paused', () => true);
    fake('ended', () => window.__media.time >= window.__media.duration);
    video.play = () => {
      window.__media.resumes += 1;
      return Promise.resolve();
    };
    // The real clip must not reach its own end meanwhile.
    HTMLMediaElement.prototype.pause.call(video);
    video.dispatchEvent(new Event('pause'));
    video.dispatchEvent(new Event('ended'));
  });
}

test('an on-demand stream that stops at the end of what is remuxed so far plays on when it grows; a user pause and a real end stay', async () => {
  // The clip without its end tag (a remux under way), and the whole clip.
  const cases = [
    { name: 'stop at the open end', playlist: '/open/index.m3u8', userPause: false, resumes: 1, state: 'loading' },
    { name: 'user pause', playlist: '/open/index.m3u8', userPause: true, resumes: 0, state: 'ended' },
    { name: 'end of a whole playlist', playlist: '/media/vod/index.m3u8', userPause: false, resumes: 0, state: 'ended' },
  ];
  for (const c of cases) {
    const { page, errors } = await h.openPlayer(
      { url: 'https://phone.example/show/index.m3u8', streamKind: 'vod', autoPlay: '1' },
      { replies: { prepare_stream_playback: prepared('s1', `${h.origin}${c.playlist}`) } },
    );
    await waitForState(page, 'playing');
    await waitFor(page, () => document.querySelector('video').currentTime > 0.2, undefined, { what: 'playback' });
    if (c.userPause) {
      await page.click('[data-action="toggle-play"]');
      await waitForState(page, 'paused');
    }
    // After a user's pause this stop is what the user asked for.
    await stopAtKnownEnd(page);
    await waitForState(page, c.state);
    const reported = (await commands(page, 'report_player_state')).map((r) => r.playbackState);
    if (c.state === 'loading') assert.ok(!reported.includes('ended') && !reported.includes('paused'), `${c.name}: ${reported}`);
    else assert.equal(reported.at(-1), c.state, c.name);
    // Then the playlist lists more.
    await page.evaluate(() => {
      window.__media.duration = 4;
      document.querySelector('video').dispatchEvent(new Event('durationchange'));
    });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await page.evaluate(() => window.__media.resumes), c.resumes, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('an on-demand stream waiting at the end of what was listed ends when its playlist ends there', async () => {
  const { page, errors } = await h.openPlayer(
    { url: 'https://phone.example/show/index.m3u8', streamKind: 'vod', autoPlay: '1' },
    { replies: { prepare_stream_playback: prepared('s1', `${h.origin}/ending/index.m3u8`) } },
  );
  await waitForState(page, 'playing');
  await stopAtKnownEnd(page);
  await waitForState(page, 'loading');
  // The final playlist adds nothing past the position: that was the end.
  await waitForState(page, 'ended', 10000);
  const reported = (await commands(page, 'report_player_state')).map((r) => r.playbackState);
  assert.equal(reported.at(-1), 'ended');
  assert.equal(await page.evaluate(() => window.__media.resumes), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
