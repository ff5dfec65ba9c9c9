// Seeks: the user's (the arrow keys and the seek bar), the ones that never
// land, and what the page shows once one has landed.
import { reportPlayerState } from './player_report.js';
import {
  HAVE_FUTURE_DATA,
  SEEK_MAX_RESENDS,
  SEEK_RANGE_MAX,
  SEEK_RETRY_DELAY_MS,
  canSeek,
  noteUserActivity,
  setPlayerState,
  updateControlsVisibility,
  updatePlayButton,
} from './player_state.js';

// --- the user's seeks --------------------------------------------------------

export function seekBy(player, step) {
  const { media } = player;
  if (player.kind !== 'vod' || !canSeek(player)) return;
  noteUserActivity(player);
  media.currentTime = Math.min(Math.max(media.currentTime + step, 0), media.duration);
  player.view.showTime();
}

// value: the seek bar's value, 0 to SEEK_RANGE_MAX.
export function dragSeek(player, value) {
  if (!canSeek(player)) return;
  noteUserActivity(player);
  player.seekDragging = true;
  player.media.currentTime = (Number(value) / SEEK_RANGE_MAX) * player.media.duration;
  player.view.showTime();
}

export function endSeekDrag(player) {
  player.seekDragging = false;
  noteUserActivity(player);
  player.view.showTime();
  updateControlsVisibility(player);
}

// --- seeks that never land ---------------------------------------------------

// Now and then WebKit's media pipeline never completes a seek (hls.js's
// first seek to where the video starts, 0.1 s in): the page answers but
// the picture stays still. Asking for the same position again frees it, as
// the stall checks do for a live stream; a seek that only needs longer (a
// slow server) is asked for again no more than twice.
export function watchSeek(player) {
  if (player.kind !== 'vod') return;
  if (player.seekResends === null) player.seekResends = 0;
  armSeekRetry(player);
}

function armSeekRetry(player) {
  const { media } = player;
  clearSeekRetry(player);
  player.seekRetryTimer = player.clock.setTimeout(() => {
    player.seekRetryTimer = null;
    if (player.tornDown || !media.seeking || player.seekResends >= SEEK_MAX_RESENDS) return;
    player.seekResends += 1;
    media.currentTime = media.currentTime;
    armSeekRetry(player);
  }, SEEK_RETRY_DELAY_MS);
}

export function noteSeekLanded(player) {
  clearSeekRetry(player);
  player.seekResends = null;
}

export function clearSeekRetry(player) {
  if (player.seekRetryTimer !== null) player.clock.clearTimeout(player.seekRetryTimer);
  player.seekRetryTimer = null;
}

// --- what the page shows after a seek ----------------------------------------

// WebKit sends no "playing" after a seek in a progressive source, and its
// ready state can stay below "future data" while it plays: the spinner of
// the seek's "waiting" would stay over the playing video and no more
// reports would go out. Once the seek lands the page shows and reports
// what the element does: paused, or playing once it plays on from there.
export function showAfterSeek(player) {
  const { media } = player;
  if (player.tornDown || player.resumeWhenLonger || !player.playStarted) return;
  if (media.paused) {
    const state = media.ended ? 'ended' : 'paused';
    if (player.playerState !== state) setPlayerState(player, state);
    updatePlayButton(player);
    reportPlayerState(player, state, true);
  } else if (player.playerState === 'playing' || media.readyState >= HAVE_FUTURE_DATA) {
    showPlaying(player);
  } else {
    player.seekLandedAt = media.currentTime;
  }
}

function showPlaying(player) {
  player.seekLandedAt = null;
  if (player.playerState !== 'playing') setPlayerState(player, 'playing');
  reportPlayerState(player, 'playing', true);
}

export function notePlayingOnAfterSeek(player) {
  const { media } = player;
  if (player.seekLandedAt === null || media.seeking) return;
  if (player.tornDown || player.resumeWhenLonger || media.paused) {
    player.seekLandedAt = null;
    return;
  }
  if (media.currentTime > player.seekLandedAt) showPlaying(player);
}
