// The shift that keeps B-frame media's first decode times at or above 0.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { decodeLeadOf, keepDecodeTimesAtOrAboveZero } from '../assets/hls_decode_start.js';

class FakeSourceBuffer {
  #offset = 0;
  get timestampOffset() { return this.#offset; }
  set timestampOffset(value) { this.#offset = value; }
  get stored() { return this.#offset; }
}

const Hls = { Events: { FRAG_LOADING: 'loading', BUFFER_CREATED: 'created' } };

function fakeHls() {
  const handlers = {};
  return {
    on(event, handler) { handlers[event] = handler; },
    emit(event, data) { handlers[event]?.(event, data); },
  };
}

const fragment = (startDTS) => ({ type: 'main', elementaryStreams: startDTS === undefined ? {} : { video: { startDTS } } });

test('the lead is how far the first decode time lies below 0, with a small margin, at most half a second', () => {
  for (const [startDTS, lead] of [[-0.0587, 0.0597], [0, 0], [0.2, 0], [undefined, 0], [-3, 0.5]]) {
    assert.ok(Math.abs(decodeLeadOf(fragment(startDTS)) - lead) < 1e-9, `startDTS ${startDTS}`);
  }
  assert.equal(decodeLeadOf(null), 0);
});

test('both buffers take the lead of the first fragment, and hls.js reads back what it set', () => {
  const hls = fakeHls();
  keepDecodeTimesAtOrAboveZero(hls, Hls);
  const video = new FakeSourceBuffer();
  const audio = new FakeSourceBuffer();
  const first = fragment(undefined);
  hls.emit('loading', { frag: first });
  hls.emit('created', { tracks: { video: { buffer: video }, audio: { buffer: audio } } });
  first.elementaryStreams.video = { startDTS: -0.0587 };
  video.timestampOffset = -1.4587;
  hls.emit('loading', { frag: fragment(-5) });
  audio.timestampOffset = -1.4587;
  assert.ok(Math.abs(video.stored - (-1.4587 + 0.0597)) < 1e-9);
  assert.ok(Math.abs(audio.stored - video.stored) < 1e-9);
  assert.ok(Math.abs(video.timestampOffset - -1.4587) < 1e-9);
});
