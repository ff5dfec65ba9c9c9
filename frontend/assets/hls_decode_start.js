// Media with B-frames decode their first picture before they show it, so
// its decode time lies below its presentation time. hls.js puts the first
// presentation time at 0, which leaves the first pictures with decode times
// below 0, and WebKit's media pipeline drops those, the first keyframe with
// them: the picture stays grey until the next keyframe. Shifting both source
// buffers by that lead (a few frames) keeps every decode time at or above 0;
// hls.js still reads back the offset it set, so its own timeline is as before,
// and the media's timeline lies the lead later on the element.

const MAX_LEAD_S = 0.5;
const MARGIN_S = 0.001;

export function decodeLeadOf(fragment) {
  const startDTS = fragment?.elementaryStreams?.video?.startDTS;
  if (!Number.isFinite(startDTS) || startDTS >= 0) return 0;
  return Math.min(-startDTS + MARGIN_S, MAX_LEAD_S);
}

function shiftedOffsetOf(buffer, lead) {
  const own = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(buffer), 'timestampOffset')
    ?? Object.getOwnPropertyDescriptor(SourceBuffer.prototype, 'timestampOffset');
  if (!own?.get || !own?.set) return;
  Object.defineProperty(buffer, 'timestampOffset', {
    configurable: true,
    get: () => own.get.call(buffer) - lead.value(),
    set: (value) => own.set.call(buffer, value + lead.value()),
  });
}

export function keepDecodeTimesAtOrAboveZero(hls, Hls) {
  let fragment = null;
  let fixed = null;
  const lead = {
    value() {
      if (fixed === null) fixed = decodeLeadOf(fragment);
      return fixed;
    },
  };
  hls.on(Hls.Events.FRAG_LOADING, (_event, data) => {
    if (fixed === null && data?.frag?.type === 'main') fragment = data.frag;
  });
  hls.on(Hls.Events.BUFFER_CREATED, (_event, data) => {
    for (const track of Object.values(data?.tracks ?? {})) {
      if (track?.buffer) shiftedOffsetOf(track.buffer, lead);
    }
  });
}
