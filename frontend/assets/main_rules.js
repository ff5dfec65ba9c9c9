// The main page's pure rules: text escaping and formats, the download and
// URL-key rules, the player page address and window label, and thumbnail
// keys. None of them touches the page or the bridge.
import { isIqiyiPreviewUrl } from './url_rules.js';

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

// Every text from the state goes through here before it enters markup,
// in element text and attribute values alike.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];

export function formatBytes(size) {
  if (typeof size !== 'number' || Number.isNaN(size) || size === 0) return '0 B';
  let value = size;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${(Math.round(value * 10) / 10).toFixed(1)} ${BYTE_UNITS[unit]}`;
}

export function statusTone(status) {
  if (status === 'pending' || status === 'downloading' || status === 'completed') return 'status-good';
  if (status === 'failed') return 'status-warning';
  return 'status-muted';
}

export function clampProgress(progress) {
  if (typeof progress !== 'number' || Number.isNaN(progress)) return 0;
  return Math.min(1, Math.max(0, progress));
}

export function progressPercent(progress) {
  return Math.round(clampProgress(progress) * 100);
}

// The kind badge's class takes one of three fixed words, whatever the core
// or a phone wrote into the item.
export function kindClass(streamKind) {
  if (streamKind === 'live') return 'kind-live';
  if (streamKind === 'vod') return 'kind-vod';
  return 'kind-unknown';
}

export function kindLabel(streamKind) {
  if (streamKind === 'live') return 'Live';
  if (streamKind === 'vod') return 'Video';
  return 'Media';
}

const pad2 = (n) => String(n).padStart(2, '0');

export function formatTaskTime(text, now = new Date()) {
  if (text === null || text === undefined) return '';
  const date = new Date(text);
  if (typeof text !== 'string' || Number.isNaN(date.getTime())) return String(text);
  const clock = `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  const today = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  return today ? clock : `${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ${clock}`;
}

// ---- downloads -------------------------------------------------------------

export function isActiveDownload(task) {
  return Boolean(task) && (task.status === 'pending' || task.status === 'downloading');
}

export function hasDownloadedOutput(task) {
  return String(task?.outputPath ?? '').trim() !== '' && task.downloadedSize > 0;
}

export function isPlayableDownload(task) {
  return hasDownloadedOutput(task) && (task.status === 'completed' || task.status === 'stopped');
}

export function mayHaveDownloadFile(task) {
  return String(task?.outputPath ?? '').trim() !== '' || task?.downloadedSize > 0;
}

export function downloadDisplayTitle(task) {
  const title = task?.item?.title ?? '';
  const path = String(task?.outputPath ?? '').trim();
  if (!path) return title;
  const pieces = path.split(/[/\\]+/).filter((piece) => piece !== '');
  return pieces.length ? pieces[pieces.length - 1] : title;
}

function encodePathPiece(piece, index) {
  if (index === 0 && piece === '') return '';
  if (/^[A-Za-z]:$/.test(piece)) return piece;
  // A lone surrogate would make encodeURIComponent throw.
  return encodeURIComponent(typeof piece.toWellFormed === 'function' ? piece.toWellFormed() : piece);
}

const encodePath = (path) => path.split('/').map(encodePathPiece).join('/');

export function pathToFileUrl(path) {
  const p = String(path ?? '').replace(/\\/g, '/');
  if (/^[A-Za-z]:\//.test(p)) return `file:///${encodePath(p)}`;
  if (p.startsWith('//')) return `file://${encodePath(p.slice(2))}`;
  if (p.startsWith('/')) return `file://${encodePath(p)}`;
  return `file://${encodePath(`/${p}`)}`;
}

export function downloadAsMediaItem(task) {
  return {
    ...task.item,
    id: `download_${task.id}`,
    url: pathToFileUrl(task.outputPath),
    title: downloadDisplayTitle(task),
    source: 'Download',
    streamKind: 'vod',
  };
}

function lowerHost(host) {
  if (host.startsWith('[') && host.includes(']')) {
    const end = host.indexOf(']');
    return `[${host.slice(1, end).toLowerCase()}${host.slice(end)}`;
  }
  const colon = host.indexOf(':');
  return colon < 0 ? host.toLowerCase() : host.slice(0, colon).toLowerCase() + host.slice(colon);
}

function normalizeAuthority(authority) {
  const at = authority.lastIndexOf('@');
  if (at < 0) return lowerHost(authority);
  const user = authority.slice(0, at);
  const host = lowerHost(authority.slice(at + 1));
  return user ? `${user}@${host}` : host;
}

function sortQuery(query) {
  const pairs = query.split('&').map((text) => {
    const eq = text.indexOf('=');
    return { text, key: eq < 0 ? text : text.slice(0, eq), value: eq < 0 ? '' : text.slice(eq + 1) };
  });
  pairs.sort((a, b) => a.key.localeCompare(b.key) || a.value.localeCompare(b.value));
  return pairs.map((pair) => pair.text).join('&');
}

// The key under which two received URLs count as the same media.
export function mediaUrlKey(url) {
  const text = String(url ?? '').trim();
  const sep = text.indexOf('://');
  if (sep <= 0 || sep + 3 >= text.length) return text.toLowerCase();
  const scheme = text.slice(0, sep).toLowerCase();
  let rest = text.slice(sep + 3);
  let fragment = null;
  let query = null;
  const hash = rest.indexOf('#');
  if (hash >= 0) {
    fragment = rest.slice(hash + 1);
    rest = rest.slice(0, hash);
  }
  const mark = rest.indexOf('?');
  if (mark >= 0) {
    query = rest.slice(mark + 1);
    rest = rest.slice(0, mark);
  }
  const slash = rest.indexOf('/');
  const authority = slash < 0 ? rest : rest.slice(0, slash);
  const path = slash < 0 ? '' : rest.slice(slash);
  if (!authority) return text.toLowerCase();
  return `${scheme}://${normalizeAuthority(authority)}${path}${query === null ? '' : `?${sortQuery(query)}`}${fragment === null ? '' : `#${fragment}`}`;
}

export function listOf(value) {
  return Array.isArray(value) ? value.filter((entry) => entry && typeof entry === 'object') : [];
}

// The download that belongs to a received item: one made from it, else an
// active one of the same media.
export function findRelatedDownload(snapshot, item) {
  if (!item) return null;
  const tasks = listOf(snapshot?.downloads);
  const own = tasks.find((task) => item.id !== undefined && task.item?.id === item.id);
  if (own) return own;
  const key = mediaUrlKey(item.url);
  return tasks.find((task) => isActiveDownload(task) && mediaUrlKey(task.item?.url) === key) ?? null;
}

const DOT = ' \u00b7 ';

export function relatedDownloadText(task) {
  switch (task.status) {
    case 'downloading': {
      const parts = ['Downloading'];
      if (task.streamKind !== 'live' && clampProgress(task.progress) > 0) parts.push(`${progressPercent(task.progress)}%`);
      parts.push(formatBytes(task.downloadedSize));
      if (task.speed) parts.push(String(task.speed));
      return parts.join(DOT);
    }
    case 'completed':
      return `Saved${DOT}${formatBytes(task.downloadedSize)}`;
    case 'failed':
      return task.message ? `Failed${DOT}${task.message}` : 'Failed';
    case 'stopped':
      return 'Stopped';
    default:
      return 'Preparing';
  }
}

function capitalise(text) {
  const s = String(text ?? '');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export function downloadMetaLine(task, now = new Date()) {
  const parts = [capitalise(task.status)];
  if (task.status === 'downloading' && task.streamKind !== 'live' && clampProgress(task.progress) > 0) {
    parts.push(`${progressPercent(task.progress)}%`);
  }
  parts.push(formatBytes(task.downloadedSize));
  if (task.status === 'downloading' && task.speed) parts.push(String(task.speed));
  parts.push(formatTaskTime(task.createdAt, now));
  return parts.map(escapeHtml).join(DOT);
}

// ---- thumbnails --------------------------------------------------------------

export function thumbnailKey(task) {
  const running = task.status === 'pending' || task.status === 'downloading';
  if (running || !hasDownloadedOutput(task)) return `${task.status}\u0000${task.item?.url}`;
  return `${task.status}\u0000${task.outputPath}\u0000${task.downloadedSize}`;
}

export function isThumbnailCandidate(task) {
  if (isPlayableDownload(task)) return true;
  const url = task.item?.url;
  if (typeof url !== 'string') return false;
  return /^(http:\/\/|https:\/\/|file:\/\/)/.test(url) && !isIqiyiPreviewUrl(url);
}

const SLICE_BYTES = 32768;

// The core's JPEG bytes (a byte array, or a list of numbers) as a data URL.
export function toJpegDataUrl(reply) {
  let bytes;
  if (reply instanceof Uint8Array) bytes = reply;
  else if (reply instanceof ArrayBuffer) bytes = new Uint8Array(reply);
  else if (Array.isArray(reply)) bytes = Uint8Array.from(reply);
  else throw new Error('The thumbnail is not a list of bytes.');
  if (bytes.length === 0) throw new Error('The thumbnail is empty.');
  let text = '';
  for (let start = 0; start < bytes.length; start += SLICE_BYTES) {
    text += String.fromCharCode.apply(null, bytes.subarray(start, start + SLICE_BYTES));
  }
  return `data:image/jpeg;base64,${btoa(text)}`;
}

// ---- the player hand-off -------------------------------------------------------

export function labelPart(id) {
  const s = String(id ?? '').replace(/[^A-Za-z0-9_-]/g, '_').replace(/_+/g, '_').slice(0, 48);
  return s || 'media';
}

export function playerWindowLabel(id, nowMs, counter) {
  return `player_${labelPart(id)}_${nowMs.toString(36)}_${counter.toString(36)}`;
}

export function buildPlayerUrl(item, autoPlay, preparedStream = null) {
  const params = new URLSearchParams();
  const text = (value) => String(value ?? '');
  params.append('id', text(item.id));
  params.append('url', text(item.url));
  params.append('title', text(item.title));
  params.append('source', text(item.source));
  params.append('streamKind', text(item.streamKind));
  params.append('autoPlay', autoPlay ? '1' : '0');
  if (Array.isArray(item.variants) && item.variants.length > 0) params.append('variants', JSON.stringify(item.variants));
  if (preparedStream) {
    params.append('preparedStreamId', text(preparedStream.id));
    params.append('preparedStreamUrl', text(preparedStream.playbackUrl));
  }
  return `/player.html?${params.toString()}`;
}
