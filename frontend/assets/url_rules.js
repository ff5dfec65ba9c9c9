// The URL rules the pages apply themselves, without asking the core. They
// work on the text as given: nothing is trimmed, decoded or parsed.

export const IQIYI_PREVIEW_MAX_DURATION_S = 90;

const IQIYI_HOST = 'iqiyi.com';
// The host lists of particular live and video sites and the streaming
// service's CDN host are the same as in the core's copy of these rules:
// change both together, or the page and the core disagree on a URL's kind.
// Both are tested with the cases in tests/fixtures/url_cases.json.
const XIAOHONGSHU_CDN_HOSTS = ['xhscdn.com'];

const FLV_MARKERS = ['.flv', 'format=flv', 'type=flv'];

const LIVE_SCHEMES = ['rtmp://', 'rtsp://'];
const LIVE_WORDS = [
  '/live/', '/hls/', 'live-source', '-live.', 'realtime', 'real-time', 'broadcast', 'cctv', '直播',
];
const LIVE_SITE_HOSTS = ['twitch.tv', 'youtube.com/live', 'bilibili.com/live', 'huya.com', 'douyu.com'];
const LATE_LIVE_WORDS = ['live', '/stream/', '-stream.'];

const VOD_EXTENSIONS = ['.mp4', '.mkv', '.avi', '.mov', '.wmv', '.flv', '.webm', '.3gp', '.m4v'];
const VOD_WORDS = [
  '/video/', '/movie/', '/film/', '/episode/', '/media/', '/play/', '/archive/', '/vod/', 'download',
  'vod', 'getvideo', 'videoplayback', 'replay', 'recorded', 'recording', 'videoid', 'vid=', '-s01e',
  '-s02e', '-season', '-episode',
];
const VIDEO_SITE_HOSTS = [
  'youtube.com/watch', 'youtu.be/', 'douyin.com/video', 'dailymotion.com/video', 'bilibili.com/video',
  'v.qq.com', 'qq.com/video', 'youku.com', IQIYI_HOST,
];

const lower = (url) => String(url).toLowerCase();
const containsAny = (text, words) => words.some((w) => text.includes(w));

export function isFlvUrl(url) {
  return containsAny(lower(url), FLV_MARKERS);
}

export function isHlsUrl(url) {
  const text = lower(url);
  return text.includes('m3u8') || text.endsWith('.m3u');
}

export function isHttpUrl(url) {
  const text = lower(url);
  return text.startsWith('http://') || text.startsWith('https://');
}

export function shouldAnalyzeStreamKind(url) {
  return isHlsUrl(url) || (isHttpUrl(url) && !isFlvUrl(url));
}

// On lower-cased text.
export function looksVodUrl(text) {
  const cut = text.search(/[?#]/);
  const path = cut < 0 ? text : text.slice(0, cut);
  if (VOD_EXTENSIONS.some((ext) => path.endsWith(ext))) return true;
  return containsAny(text, VOD_WORDS) || containsAny(text, VIDEO_SITE_HOSTS);
}

// On lower-cased text. Live words beat every on-demand sign; on-demand
// signs beat the late live words.
export function looksLiveUrl(text) {
  if (LIVE_SCHEMES.some((s) => text.startsWith(s))) return true;
  if ((containsAny(text, XIAOHONGSHU_CDN_HOSTS) || text.includes('xiaohongshu')) && text.includes('live')) return true;
  if (containsAny(text, LIVE_WORDS) || containsAny(text, LIVE_SITE_HOSTS)) return true;
  if (looksVodUrl(text)) return false;
  return containsAny(text, LATE_LIVE_WORDS);
}

export function classifyStreamKind(url) {
  const text = lower(url);
  if (looksLiveUrl(text)) return 'live';
  if (looksVodUrl(text) || isFlvUrl(text) || text.startsWith('file://')) return 'vod';
  if (isHlsUrl(text)) return 'live';
  if (text.startsWith('http://') || text.startsWith('https://')) return 'vod';
  return 'unknown';
}

const PREVIEW_KEYS = new Set(['previewtime', 'ad265', 'preidall']);

export function isIqiyiPreviewUrl(url) {
  const text = lower(url);
  if (!text.includes(IQIYI_HOST) || !isHlsUrl(text)) return false;
  // The text after the first '?' or '#' up to the next one.
  const examined = text.split(/[?#]/)[1];
  if (!examined) return false;
  return examined
    .replaceAll('&amp;', '&')
    .split('&')
    .some((piece) => {
      const parts = piece.split('=');
      const key = parts[0];
      const value = parts.length > 1 ? parts[1] : '';
      return PREVIEW_KEYS.has(key) || (key === 'previewtype' && value === '1') || (key === 'qd_index' && value === 'prv');
    });
}

export function isIqiyiPreviewClip(url, duration) {
  return isIqiyiPreviewUrl(url) && (!Number.isFinite(duration) || duration <= IQIYI_PREVIEW_MAX_DURATION_S);
}
