// The live edge: a live page that falls too far behind hls.js's sync
// position jumps to it, checked every few seconds, after each level load
// and, with a smaller allowance, after a stall or a buffer error.
import {
  ERROR_CATCHUP_DELAY_MS,
  HAVE_NOTHING,
  LEVEL_CATCHUP_DELAY_MS,
  LIVE_CATCHUP_INTERVAL_MS,
  LIVE_MAX_LAG_S,
  LIVE_STALL_MAX_LAG_S,
  STALL_CATCHUP_DELAY_MS,
} from './player_state.js';

function catchUpLiveEdge(player, afterStall) {
  const { media } = player;
  const hls = player.load.hls;
  if (player.kind !== 'live' || !hls || !media || media.readyState <= HAVE_NOTHING) return;
  const syncPosition = hls.liveSyncPosition;
  if (!Number.isFinite(syncPosition)) return;
  const lag = syncPosition - media.currentTime;
  if (lag <= (afterStall ? LIVE_STALL_MAX_LAG_S : LIVE_MAX_LAG_S)) return;
  media.currentTime = syncPosition;
  if (!media.paused && !media.ended) media.play().catch(() => {});
}

function catchUpLater(player, afterStall, ms) {
  player.clock.setTimeout(() => catchUpLiveEdge(player, afterStall), ms);
}

// The element waits for data.
export function noteLiveStall(player) {
  if (player.kind === 'live') catchUpLater(player, true, STALL_CATCHUP_DELAY_MS);
}

// hls.js's errors that it recovers from itself.
export function noteHlsError(player, data) {
  const what = String(data.details || data.type || '').toLowerCase();
  if (player.kind === 'live' && (what.includes('buffer') || what.includes('frag'))) {
    catchUpLater(player, true, ERROR_CATCHUP_DELAY_MS);
  }
}

export function noteLiveLevel(player, data) {
  if (player.kind === 'live' && data?.details?.live) {
    startLiveCatchUp(player);
    catchUpLater(player, false, LEVEL_CATCHUP_DELAY_MS);
  }
}

export function startLiveCatchUp(player) {
  if (player.kind !== 'live' || player.liveCatchUpTimer !== null) return;
  player.liveCatchUpTimer = player.clock.setInterval(() => catchUpLiveEdge(player, false), LIVE_CATCHUP_INTERVAL_MS);
}

export function stopLiveCatchUp(player) {
  if (player.liveCatchUpTimer !== null) player.clock.clearInterval(player.liveCatchUpTimer);
  player.liveCatchUpTimer = null;
}
