import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  classifyStreamKind,
  isFlvUrl,
  isHlsUrl,
  isHttpUrl,
  isIqiyiPreviewClip,
  isIqiyiPreviewUrl,
  looksLiveUrl,
  looksVodUrl,
  shouldAnalyzeStreamKind,
} from '../assets/url_rules.js';

// The cases the core's copy of these rules is tested with too.
const shared = JSON.parse(readFileSync(new URL('../../tests/fixtures/url_cases.json', import.meta.url), 'utf8'));

function table(rule, cases) {
  for (const [url, expected, why] of cases) {
    assert.equal(rule(url), expected, `${rule.name}(${JSON.stringify(url)})${why ? ` ${why}` : ''}`);
  }
}

test('the rules the core applies too give the same answers', () => {
  const rules = {
    stream_kind: classifyStreamKind,
    flv: isFlvUrl,
    hls: isHlsUrl,
    http: isHttpUrl,
    live: looksLiveUrl,
    vod_hint: looksVodUrl,
  };
  for (const [group, rule] of Object.entries(rules)) {
    assert.ok(shared[group]?.length > 0, `the shared cases have a group ${group}`);
    table(rule, shared[group]);
  }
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
