import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  classifyStreamKind,
  isFlvUrl,
  isHlsUrl,
  isHttpUrl,
  isIqiyiPreviewClip,
  isIqiyiPreviewUrl,
  shouldAnalyzeStreamKind,
} from '../assets/url_rules.js';

function table(rule, cases) {
  for (const [url, expected] of cases) {
    assert.equal(rule(url), expected, `${rule.name}(${JSON.stringify(url)})`);
  }
}

test('isHttpUrl reads the scheme in any case but not after a blank', () => {
  table(isHttpUrl, [
    ['HTTPS://example.com/a.mp4', true],
    ['http://example.com/', true],
    [' http://example.com/', false],
    ['ftp://example.com/', false],
    ['', false],
  ]);
});

test('isHlsUrl finds m3u8 anywhere and .m3u only at the end', () => {
  table(isHlsUrl, [
    ['http://example.com/LIST.M3U', true],
    ['http://example.com/list.m3u?x=1', false],
    ['http://example.com/play?format=m3u8', true],
    ['http://example.com/index.m3u8', true],
    ['http://example.com/a.mp4', false],
  ]);
});

test('isFlvUrl knows the three markers', () => {
  table(isFlvUrl, [
    ['http://example.com/a.FLV?token=1', true],
    ['http://example.com/get?type=flv', true],
    ['http://example.com/get?format=flv', true],
    ['http://example.com/a.mp4', false],
  ]);
});

test('shouldAnalyzeStreamKind asks for HLS and for http(s) that is not FLV', () => {
  table(shouldAnalyzeStreamKind, [
    ['https://example.com/live.flv', false],
    ['rtmp://example.com/app/stream', false],
    ['file:///home/me/video.mp4', false],
    ['https://example.com/video.mp4', true],
    ['file:///home/me/index.m3u8', true],
  ]);
});

test('classifyStreamKind applies its steps in order', () => {
  table(classifyStreamKind, [
    ['rtmp://example.com/app/stream', 'live'],
    ['https://example.com/hls/clip.mp4', 'live'],
    ['https://example.com/path/index.m3u8', 'live'],
    ['https://example.com/vod/index.m3u8', 'vod'],
    ['https://example.com/clip.mp4?live=1', 'vod'],
    ['https://example.com/deliver/abc', 'live'],
    ['FILE:///home/me/clip.mkv', 'vod'],
    ['ftp://example.com/clip', 'unknown'],
    ['', 'unknown'],
    ['http://sns-live.xhscdn.com/live/123.flv', 'live'],
    ['http://sns.xhscdn.com/room-live-7/123.flv', 'live'],
    ['http://sns.xhscdn.com/room/123.flv', 'vod'],
    ['https://www.twitch.tv/somebody', 'live'],
    ['https://www.youtube.com/watch?v=abc', 'vod'],
    ['https://www.iqiyi.com/v_abc.html', 'vod'],
    ['https://example.com/stream/abc', 'live'],
    ['https://example.com/直播/abc.mp4', 'live'],
    ['https://example.com/page', 'vod'],
  ]);
});

test('isIqiyiPreviewUrl reads the first query or fragment piece only', () => {
  const base = 'https://cache.video.iqiyi.com/dash/index.m3u8';
  table(isIqiyiPreviewUrl, [
    [`${base}?previewtime`, true],
    [`${base}?previewtype=1`, true],
    [`${base}?previewtype=10`, false],
    [`${base}?qd_index=prv=1`, true],
    [`${base}?a=1&amp;ad265=2`, true],
    [`${base}?PreviewTime=5`, true],
    [`${base}?a=1?ad265=1`, false],
    [`${base}#preidall=1`, true],
    [`${base}?a=1#preidall=1`, false],
    [`${base}?`, false],
    [base, false],
    ['https://cache.video.iqiyi.com/dash/video.mp4?previewtime=1', false],
    ['https://example.com/index.m3u8?previewtime=1', false],
  ]);
});

test('isIqiyiPreviewClip bounds the duration at 90 seconds', () => {
  const preview = 'https://cache.video.iqiyi.com/dash/index.m3u8?previewtime=1';
  const cases = [
    [preview, Number.NaN, true],
    [preview, Number.POSITIVE_INFINITY, true],
    [preview, 90, true],
    [preview, 90.5, false],
    ['https://example.com/index.m3u8', Number.NaN, false],
    ['https://example.com/index.m3u8', 10, false],
  ];
  for (const [url, duration, expected] of cases) {
    assert.equal(isIqiyiPreviewClip(url, duration), expected, `${url} ${duration}`);
  }
});
