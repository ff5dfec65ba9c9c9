// The main page's pure rules, in node: formats, URL keys, file addresses,
// window labels, the player address, download texts and thumbnail keys.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  buildPlayerUrl,
  clampProgress,
  downloadAsMediaItem,
  downloadMetaLine,
  escapeHtml,
  findRelatedDownload,
  formatBytes,
  formatTaskTime,
  isThumbnailCandidate,
  labelPart,
  mediaUrlKey,
  pathToFileUrl,
  playerWindowLabel,
  relatedDownloadText,
  statusTone,
  thumbnailKey,
  toJpegDataUrl,
} from '../assets/main_rules.js';

function table(rule, cases) {
  for (const [input, expected] of cases) {
    assert.deepEqual(rule(input), expected, `${rule.name}(${JSON.stringify(input)})`);
  }
}

test('escapeHtml escapes the five characters, the ampersand first', () => {
  table(escapeHtml, [
    [`&<>"'`, '&amp;&lt;&gt;&quot;&#039;'],
    ['&lt;', '&amp;lt;'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ]);
});

test('formatBytes divides while at least 1024 and rounds the tenth afterwards', () => {
  table(formatBytes, [
    [0, '0 B'],
    [undefined, '0 B'],
    [Number.NaN, '0 B'],
    ['1536', '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.0 GB'],
    [5 * 1024 ** 4, '5120.0 GB'],
  ]);
});

test('statusTone and clampProgress', () => {
  table(statusTone, [
    ['pending', 'status-good'], ['downloading', 'status-good'], ['completed', 'status-good'],
    ['failed', 'status-warning'], ['stopped', 'status-muted'], ['paused', 'status-muted'], [undefined, 'status-muted'],
  ]);
  table(clampProgress, [[undefined, 0], [Number.NaN, 0], ['0.5', 0], [-1, 0], [0.25, 0.25], [7, 1], [Infinity, 1]]);
});

test('mediaUrlKey lower-cases scheme and host, sorts the query and keeps path and fragment', () => {
  // The cases the core's normalize_url is tested with too.
  const shared = JSON.parse(readFileSync(new URL('../../tests/fixtures/url_cases.json', import.meta.url), 'utf8'));
  assert.ok(shared.media_key?.length > 0);
  table(mediaUrlKey, shared.media_key.map(([url, key]) => [url, key]));
  // Where the core answers otherwise: an empty userinfo goes, and query keys
  // sort without case.
  table(mediaUrlKey, [
    ['http://h/p?B=1&a=1', 'http://h/p?a=1&B=1'],
    ['http://@Example.com/x', 'http://example.com/x'],
  ]);
});

test('pathToFileUrl makes file addresses of drive, share, absolute and relative paths', () => {
  table(pathToFileUrl, [
    ['C:\\Video\\My Clip #1.mp4', 'file:///C:/Video/My%20Clip%20%231.mp4'],
    ['\\\\nas\\media\\a b.flv', 'file://nas/media/a%20b.flv'],
    ['/home/user/x&y.mp4', 'file:///home/user/x%26y.mp4'],
    ['clips\\a.mp4', 'file:///clips/a.mp4'],
    ['/d/100%.mp4', 'file:///d/100%25.mp4'],
    ['/d/é (1)!.mp4', 'file:///d/%C3%A9%20(1)!.mp4'],
    ['/d/\ud800.mp4', 'file:///d/%EF%BF%BD.mp4'],
  ]);
});

test('player window labels keep allowed characters, collapse runs and count in base 36', () => {
  const uuid = '3f2a9c1e-8b7d-4e6f-a5b4-c3d2e1f0a9b8';
  table(labelPart, [
    [uuid, uuid],
    [`download_${uuid}`, `download_${uuid}`],
    ['a b.c', 'a_b_c'],
    ['a__b', 'a_b'],
    ['x'.repeat(60), 'x'.repeat(48)],
    ['!!!', '_'],
    ['影片', '_'],
    ['', 'media'],
    [undefined, 'media'],
  ]);
  assert.equal(playerWindowLabel('a.b', 1700000000000, 1), `player_a_b_${(1700000000000).toString(36)}_1`);
  assert.match(playerWindowLabel('x', 0, 10), /_a$/);
  assert.match(playerWindowLabel('x', 0, 36), /_10$/);
});

test('the player address carries the launch parameters in order, form-encoded', () => {
  const item = { id: 'i-1', url: 'http://h/a b.m3u8?x=1&y=2', title: 'My Clip & more', source: 'DLNA', streamKind: 'live', variants: [] };
  assert.equal(buildPlayerUrl(item, true),
    '/player.html?id=i-1&url=http%3A%2F%2Fh%2Fa+b.m3u8%3Fx%3D1%26y%3D2&title=My+Clip+%26+more&source=DLNA&streamKind=live&autoPlay=1');
  const variants = [{ label: '720p', url: 'http://h/720.m3u8', bandwidth: null, width: 1280, height: null }];
  const url = new URL(buildPlayerUrl({ ...item, variants }, false, { id: 'abc', playbackUrl: 'http://127.0.0.1:5/stream.m3u8' }), 'http://x');
  assert.deepEqual([...url.searchParams.keys()],
    ['id', 'url', 'title', 'source', 'streamKind', 'autoPlay', 'variants', 'preparedStreamId', 'preparedStreamUrl']);
  assert.equal(url.searchParams.get('autoPlay'), '0');
  assert.deepEqual(JSON.parse(url.searchParams.get('variants')), variants);
  assert.equal(url.searchParams.get('preparedStreamUrl'), 'http://127.0.0.1:5/stream.m3u8');
  const bare = new URL(buildPlayerUrl({ id: 'x' }, true), 'http://x');
  assert.equal(bare.search, '?id=x&url=&title=&source=&streamKind=&autoPlay=1');
});

test('a finished download is handed over as a vod file of source Download', () => {
  const item = { id: 'i', url: 'http://h/a.mp4', title: 'T', source: 'DLNA', streamKind: 'live', variants: [{ label: 'v' }], receivedAt: 'r' };
  const played = downloadAsMediaItem({ id: 't1', item, outputPath: 'C:\\D\\Clip 1.mp4', downloadedSize: 5, status: 'completed' });
  assert.deepEqual(played, { ...item, id: 'download_t1', url: 'file:///C:/D/Clip%201.mp4', title: 'Clip 1.mp4', source: 'Download', streamKind: 'vod' });
  assert.equal(downloadAsMediaItem({ id: 't', item, outputPath: '  /// ', downloadedSize: 1 }).title, 'T');
});

test('the related download is the item\'s own task first, else an active one of the same URL key', () => {
  const item = { id: 'a', url: 'HTTP://Host/v.m3u8?b=1&a=2' };
  const activeSameKey = { id: 'active', status: 'downloading', item: { id: 'other', url: 'http://host/v.m3u8?a=2&b=1' } };
  const ownFinished = { id: 'own', status: 'completed', item: { id: 'a', url: 'x' } };
  const finishedSameKey = { id: 'old', status: 'failed', item: { id: 'z', url: item.url } };
  assert.equal(findRelatedDownload({ downloads: [activeSameKey, ownFinished] }, item).id, 'own');
  assert.equal(findRelatedDownload({ downloads: [finishedSameKey, activeSameKey] }, item).id, 'active');
  assert.equal(findRelatedDownload({ downloads: [finishedSameKey] }, item), null);
  assert.equal(findRelatedDownload(null, item), null);
});

test('the received row\'s download text for each status', () => {
  const base = { progress: 0.5, downloadedSize: 7608320, speed: '2.1 MB/s', streamKind: 'vod', message: '' };
  table((task) => relatedDownloadText({ ...base, ...task }), [
    [{ status: 'downloading' }, 'Downloading · 50% · 7.3 MB · 2.1 MB/s'],
    [{ status: 'downloading', streamKind: 'live' }, 'Downloading · 7.3 MB · 2.1 MB/s'],
    [{ status: 'downloading', progress: 0, speed: '' }, 'Downloading · 7.3 MB'],
    [{ status: 'completed', downloadedSize: 1572864 }, 'Saved · 1.5 MB'],
    [{ status: 'failed' }, 'Failed'],
    [{ status: 'failed', message: 'Connection lost.' }, 'Failed · Connection lost.'],
    [{ status: 'stopped' }, 'Stopped'],
    [{ status: 'pending' }, 'Preparing'],
    [{ status: 'mystery' }, 'Preparing'],
  ]);
});

test('the download line and its time: HH:MM today, MM-DD HH:MM otherwise, unreadable text unchanged', () => {
  const now = new Date(2026, 2, 5, 18, 0);
  const at = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}T${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}:00`;
  assert.equal(downloadMetaLine({ status: 'downloading', progress: 0, downloadedSize: 18742640, speed: '2.1 MB/s', streamKind: 'vod', createdAt: at(new Date(2026, 2, 5, 9, 5)) }, now),
    'Downloading · 17.9 MB · 2.1 MB/s · 09:05');
  assert.equal(downloadMetaLine({ status: 'completed', progress: 1, downloadedSize: 84934420, speed: '9 MB/s', streamKind: 'vod', createdAt: at(new Date(2025, 2, 2, 21, 7)) }, now),
    'Completed · 81.0 MB · 03-02 21:07');
  assert.equal(downloadMetaLine({ status: 'downloading', progress: 0.125, downloadedSize: 0, streamKind: 'vod', createdAt: 'soon<b>' }, now),
    'Downloading · 13% · 0 B · soon&lt;b&gt;');
  table((text) => formatTaskTime(text, now), [[undefined, ''], ['', ''], ['not a date', 'not a date']]);
});

test('thumbnail keys follow the status and the file, and candidates need a known scheme', () => {
  const running = { status: 'downloading', outputPath: '/d/a.mp4', downloadedSize: 100, item: { url: 'http://h/a.mp4' } };
  assert.equal(thumbnailKey(running), 'downloading\u0000http://h/a.mp4');
  assert.equal(thumbnailKey({ ...running, downloadedSize: 999 }), thumbnailKey(running));
  assert.equal(thumbnailKey({ ...running, status: 'completed' }), 'completed\u0000/d/a.mp4\u0000100');
  assert.equal(thumbnailKey({ ...running, status: 'failed', downloadedSize: 0 }), 'failed\u0000http://h/a.mp4');
  table((url) => isThumbnailCandidate({ status: 'failed', outputPath: '', downloadedSize: 0, item: { url } }), [
    ['http://h/a.mp4', true],
    ['file:///d/a.mp4', true],
    ['HTTP://h/a.mp4', false],
    ['rtmp://h/live', false],
    ['https://www.iqiyi.com/a.m3u8?previewtime=5', false],
    [undefined, false],
  ]);
  assert.equal(isThumbnailCandidate({ status: 'stopped', outputPath: '/d/p.mp4', downloadedSize: 5, item: { url: 'rtmp://h/x' } }), true);
});

test('thumbnail bytes become a JPEG data URL, also past one 32768-byte slice', () => {
  const bytes = Array.from({ length: 70000 }, (_, i) => (i * 7) % 256);
  const expected = `data:image/jpeg;base64,${Buffer.from(bytes).toString('base64')}`;
  assert.equal(toJpegDataUrl(bytes), expected);
  assert.equal(toJpegDataUrl(Uint8Array.from(bytes)), expected);
  for (const bad of [null, 'abc', { length: 3 }, []]) assert.throws(() => toJpegDataUrl(bad));
});
