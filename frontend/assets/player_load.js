// The player's loads: the first one, autoplay and its tries, the user's
// play and pause, a reload or another quality, and the teardown that gives
// back what the page holds.
import { describePlayerError, isSuperseded } from './player_params.js';
import { reportPlayerState } from './player_report.js';
import { clearSeekRetry } from './player_seek.js';
import {
  AUTOPLAY_FIRST_DELAY_MS,
  AUTOPLAY_MAX_ATTEMPTS,
  AUTOPLAY_RETRY_DELAY_MS,
  CONTROLS_CHECK_INTERVAL_MS,
  noteUserActivity,
  setPlayerState,
  showPlayerError,
  updateControlsVisibility,
  updatePlayButton,
} from './player_state.js';

// --- starting playback and autoplay ----------------------------------------

async function startPlayback(player, showError = true) {
  try {
    await player.source.preparePlayback();
    player.playStarted = true;
    await player.media.play();
  } catch (error) {
    if (isSuperseded(error) || player.tornDown) return false;
    player.lastErrorMessage = describePlayerError(error);
    if (showError) showPlayerError(player, player.lastErrorMessage);
    return false;
  }
  setPlayerState(player, 'playing');
  reportPlayerState(player, 'playing', true);
  player.autoplayAttempts = 0;
  player.autoplayHidesErrors = false;
  return true;
}

async function tryAutoplay(player) {
  player.autoplayTimer = null;
  if (!player.params.autoPlay || player.playerState === 'playing') return;
  player.autoplayAttempts += 1;
  player.autoplayHidesErrors = true;
  const started = await startPlayback(player, false);
  if (started) {
    cancelAutoplay(player);
    player.autoplayAttempts = 0;
  } else if (player.autoplayAttempts >= AUTOPLAY_MAX_ATTEMPTS) {
    cancelAutoplay(player);
    showPlayerError(player, describePlayerError(player.lastErrorMessage));
  } else if (!player.tornDown) {
    player.autoplayTimer = player.clock.setTimeout(() => tryAutoplay(player), AUTOPLAY_RETRY_DELAY_MS);
  }
}

function cancelAutoplay(player) {
  if (player.autoplayTimer !== null) player.clock.clearTimeout(player.autoplayTimer);
  player.autoplayTimer = null;
  player.autoplayHidesErrors = false;
}

// The user's play and pause: the toggle button or Space.
export function togglePlayback(player) {
  const { media } = player;
  noteUserActivity(player);
  if (!media) return;
  if (!player.load.loaded || media.paused || media.ended) {
    cancelAutoplay(player);
    startPlayback(player, true);
  } else {
    player.pauseRequested = true;
    media.pause();
  }
}

export async function reloadPlayback(player) {
  const { media, source } = player;
  cancelAutoplay(player);
  source.invalidate();
  source.destroyHls();
  player.resumeWhenLonger = false;
  player.playlistStillGrowing = false;
  if (media) {
    player.pauseRequested = true;
    media.pause();
    media.removeAttribute('src');
    media.load();
  }
  setPlayerState(player, 'loading');
  await source.stopStreamSession();
  await source.stopLocalMediaSession();
  if (player.tornDown) return false;
  return startPlayback(player, true);
}

// value: the quality list's value, "auto" or a variant's index.
export function chooseQuality(player, value) {
  const variant = value === 'auto' ? null : player.params.variants[Number(value)];
  player.load.currentSourceUrl = variant ? variant.url : player.params.url;
  noteUserActivity(player);
  reloadPlayback(player);
}

function firstLoad(player) {
  player.source.preparePlayback().then(
    () => {
      if (player.params.autoPlay) player.autoplayTimer = player.clock.setTimeout(() => tryAutoplay(player), AUTOPLAY_FIRST_DELAY_MS);
      else setPlayerState(player, 'paused');
    },
    (error) => {
      if (!isSuperseded(error) && !player.tornDown) showPlayerError(player, describePlayerError(error));
    },
  );
}

// Starts the page: the first load, or the error state for a page that
// cannot play. Returns whether it plays.
export function startPlayer(player) {
  if (!player.embeddable || !player.media) {
    setPlayerState(player, 'error');
    return false;
  }
  player.controlsTimer = player.clock.setInterval(() => updateControlsVisibility(player), CONTROLS_CHECK_INTERVAL_MS);
  updatePlayButton(player);
  player.view.showTime();
  firstLoad(player);
  return true;
}

// --- teardown ----------------------------------------------------------------

export function tearDownPlayer(player) {
  const { source } = player;
  // A page that cannot show its URL holds nothing and never reported.
  if (player.embeddable) reportPlayerState(player, 'stopped', true);
  player.tornDown = true;
  if (player.controlsTimer !== null) player.clock.clearInterval(player.controlsTimer);
  player.controlsTimer = null;
  clearSeekRetry(player);
  cancelAutoplay(player);
  // A session that a load under way is still waiting for is given back
  // when it arrives instead of being held by a page that is going away.
  source.invalidate();
  source.destroyHls();
  source.stopStreamSession();
  source.stopLocalMediaSession();
}
