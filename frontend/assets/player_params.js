// The player window's launch parameters and the rules worked out from them
// once, plus the small pure helpers of the player (times, messages, the
// video fit, the report throttle and the error of a replaced load). No DOM
// and no bridge here, so node can test them as they are.
import { classifyStreamKind, isFlvUrl, isHlsUrl, isHttpUrl } from './url_rules.js';

export const DEFAULT_PLAYER_TITLE = 'Mirava Player';

export const EMBED_FAILED_TEXT = 'The media could not be played in the embedded player.';
export const NOT_EMBEDDABLE_TEXT = 'This media URL cannot be opened by the embedded player.';

// The kind is fixed for the page's life: choosing a variant does not change it.
export function resolveStreamKind(value, url) {
  const word = (value ?? '').trim().toLowerCase();
  if (word === 'vod' || word === 'video') return 'vod';
  if (word === 'live') return 'live';
  return classifyStreamKind(url);
}

export function parseVariants(text) {
  if (!text) return [];
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const orNull = (value) => (value === undefined ? null : value);
  return parsed
    .filter((entry) => entry !== null && typeof entry === 'object' && typeof entry.url === 'string' && typeof entry.label === 'string')
    .map((entry) => ({
      label: entry.label,
      url: entry.url,
      bandwidth: orNull(entry.bandwidth),
      width: orNull(entry.width),
      height: orNull(entry.height),
    }));
}

// search: the page URL's query ("?a=b&..."), decoded the standard way; the
// first value of a repeated key wins.
export function readPlayerParams(search) {
  const query = new URLSearchParams(search);
  const url = query.get('url') ?? '';
  // An empty streamKind counts as given and does not fall back to type.
  const kindValue = query.has('streamKind') ? query.get('streamKind') : query.get('type');
  return {
    id: query.get('id') ?? '',
    url,
    title: query.get('title') ?? DEFAULT_PLAYER_TITLE,
    source: query.get('source') ?? 'DLNA',
    streamKind: resolveStreamKind(kindValue, url),
    autoPlay: query.get('autoPlay') === '1',
    variants: parseVariants(query.get('variants')),
    preparedStreamId: query.get('preparedStreamId') ?? '',
    preparedStreamUrl: query.get('preparedStreamUrl') ?? '',
  };
}

export function displayTitle(title) {
  return title ? title : DEFAULT_PLAYER_TITLE;
}

export function isFileUrl(url) {
  return url.startsWith('file://');
}

export function hasEmbeddableScheme(url) {
  return url.startsWith('http://') || url.startsWith('https://') || url.startsWith('file://');
}

export function playerFlags(params) {
  const { url, streamKind, variants } = params;
  const liveRefresh = isFlvUrl(url) || streamKind === 'live';
  const quality = variants.length > 0;
  return {
    embeddable: hasEmbeddableScheme(url) || isFlvUrl(url) || isHlsUrl(url),
    liveRefresh,
    quality,
    topControls: liveRefresh || quality,
    vodControls: streamKind === 'vod',
  };
}

// Which way a URL reaches the video element (the load's steps 3 to 5).
export function playbackRoute(url, desktop) {
  if (isFlvUrl(url) || (isHlsUrl(url) && desktop)) return 'stream';
  if (isFileUrl(url) || (isHttpUrl(url) && !isHlsUrl(url))) return 'local';
  return 'direct';
}

// The hls.js options by the page's kind. An on-demand page starts at 0 and
// leaves the live keys to hls.js's defaults: a playlist the core is still
// remuxing has no end marker yet, so hls.js takes it for live, and without a
// start of its own it would begin at a live edge it cannot even work out and
// then go back to 0, which WebKit's media pipeline does not survive.
export function hlsConfigFor(kind) {
  if (kind === 'live') {
    return {
      lowLatencyMode: true,
      liveSyncDurationCount: 2,
      liveMaxLatencyDurationCount: 5,
      maxLiveSyncPlaybackRate: 1.15,
      backBufferLength: 12,
    };
  }
  return { lowLatencyMode: false, maxLiveSyncPlaybackRate: 1, startPosition: 0 };
}

export function hlsFailureText(data) {
  return `HLS playback failed: ${data?.details || data?.type}`;
}

export function formatPlaybackTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '00:00';
  const total = Math.round(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  const two = (n) => String(n).padStart(2, '0');
  return hours > 0 ? `${hours}:${two(minutes)}:${two(secs)}` : `${two(minutes)}:${two(secs)}`;
}

// A load that a reload replaced. Its caller drops it quietly: the reload's
// own load decides what the page shows.
export class SupersededLoad extends Error {
  constructor() {
    super('The load was replaced by a newer one.');
    this.name = 'SupersededLoad';
  }
}

export function isSuperseded(error) {
  return error instanceof SupersededLoad;
}

export function describePlayerError(error) {
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error instanceof Error && error.message) return error.message;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  return EMBED_FAILED_TEXT;
}

const MEDIA_ERROR_TEXTS = {
  1: 'Playback was aborted.',
  2: 'The media request failed. The URL may have expired or rejected the embedded player.',
  3: 'The media codec is not supported by this WebView.',
  4: 'This media source is not supported by the embedded player.',
};

export function mediaErrorText(code) {
  return MEDIA_ERROR_TEXTS[code] ?? EMBED_FAILED_TEXT;
}

// The frame's size in whole pixels for a video in a stage, or null when any
// side is unknown.
export function fitFrameSize(videoWidth, videoHeight, stageWidth, stageHeight) {
  if (!videoWidth || !videoHeight || !stageWidth || !stageHeight) return null;
  const videoRatio = videoWidth / videoHeight;
  if (stageWidth / stageHeight > videoRatio) {
    return { width: Math.round(stageHeight * videoRatio), height: Math.round(stageHeight) };
  }
  return { width: Math.round(stageWidth), height: Math.round(stageWidth / videoRatio) };
}

export const REPORT_MIN_POSITION_DELTA_S = 0.75;
export const REPORT_MIN_INTERVAL_MS = 1000;

// An unforced report goes out unless it repeats the last one's state, has
// hardly moved and comes soon after it.
export function isReportDue(last, state, position, now) {
  const same = state === last.state;
  const near = Math.abs(position - last.position) < REPORT_MIN_POSITION_DELTA_S;
  const soon = now - last.time < REPORT_MIN_INTERVAL_MS;
  return !(same && near && soon);
}
