// Mock data for the main page outside the desktop runtime, so that both
// views can be looked at in a plain browser. Chosen by the query parameter
// "demo": "downloads", "content", or anything else for the empty mock.

const HOST = 'https://media.example.com';
const FOLDER = 'C:\\Users\\Owner\\Downloads\\Mirava';

const pad = (n) => String(Math.trunc(Math.abs(n))).padStart(2, '0');

// RFC 3339 in local time with its offset, as the core writes times.
export function localTimestamp(ms) {
  const d = new Date(ms);
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
    + `${sign}${pad(offset / 60)}:${pad(offset % 60)}`;
}

export function mockUpdateContext() {
  return {
    platform: 'windows',
    versionName: '0.1.0',
    versionCode: 1000,
    feedUrl: 'https://updates.example.com/mirava/windows/stable/update.json',
    portableUpdaterAvailable: true,
  };
}

function item(id, title, path, streamKind, receivedMs, variants = []) {
  return { id, url: HOST + path, dedupeKey: null, title, receivedAt: localTimestamp(receivedMs), source: 'DLNA', streamKind, variants };
}

function task(id, mediaItem, streamKind, status, progress, downloadedSize, speed, message, createdMs, fileName) {
  return {
    id, item: mediaItem, streamKind, outputPath: `${FOLDER}\\${fileName}`, status, progress, downloadedSize, speed, message,
    createdAt: localTimestamp(createdMs),
  };
}

export function mockAppState(mode, now) {
  const minutes58 = now - 58 * 60 * 1000;
  const hours2 = now - 2 * 60 * 60 * 1000;
  const video = item('demo-video', 'Mountain Stream.mp4', '/videos/mountain-stream.mp4', 'vod', minutes58);
  const live = item('demo-live', 'Evening Live Channel', '/live/evening/index.m3u8', 'live', now, [
    { label: '480p', url: `${HOST}/live/evening/480p.m3u8`, bandwidth: 800000, width: 854, height: 480 },
    { label: '720p', url: `${HOST}/live/evening/720p.m3u8`, bandwidth: 2800000, width: 1280, height: 720 },
  ]);
  const flv = item('demo-flv', 'Morning Live Replay.flv', '/live/morning-replay.flv', 'live', minutes58);
  const failed = item('demo-failed', 'Archive Clip', '/archive/archive-clip.mp4', 'vod', hours2);
  const tasks = [
    task('download-live', live, 'live', 'downloading', 0, 18742640, '2.1 MB/s', 'Recording', now, 'Evening Live Channel.mp4'),
    task('download-failed', failed, 'vod', 'failed', 0.36, 7608320, '', 'Connection lost while downloading.', hours2, 'Archive Clip.mp4'),
    task('download-complete', video, 'vod', 'completed', 1, 84934420, '', 'Saved', minutes58, 'Mountain Stream.mp4'),
    task('download-flv-complete', flv, 'live', 'completed', 1, 56318720, '', 'Saved', minutes58, 'Morning Live Replay.flv'),
  ];
  const withDownloads = mode === 'downloads' || mode === 'content';
  return {
    settings: { deviceName: 'Mirava-6762', udn: 'uuid:mock', autoPlay: false, darkMode: true, downloadsEnabled: withDownloads },
    service: { isRunning: true, deviceIp: '192.168.1.24', httpPort: 8199, message: 'Service Running' },
    receivedItems: mode === 'content' ? [video, live, flv] : [],
    downloads: withDownloads ? tasks : [],
    downloadDirectory: FOLDER,
  };
}
