// The end of what is listed so far.
//
// WebKit's media element ends playback at the duration it knows, although
// the playlist still grows, and stays paused when the duration then grows:
// an on-demand stream whose remux is under way would stop at the end of its
// first segments, a live stream at the end of what its playlist listed
// first. Such a stop is neither the user's pause nor the end of the media:
// the page waits for more and plays on.
import { reportPlayerState } from './player_report.js';
import { REMUX_END_SETTLE_MS, REMUX_RESUME_MARGIN_S, setPlayerState, updatePlayButton } from './player_state.js';

export function isRemuxEndStop(player) {
  return player.playlistStillGrowing && !player.pauseRequested && !player.tornDown && player.playStarted;
}

export function notePlaylistGrowing(player, growing) {
  const ended = player.playlistStillGrowing && !growing;
  player.playlistStillGrowing = growing;
  // The playlist got its end marker while the page waited at the end of
  // what it listed: more may still come with the final list, else that
  // was the end of the media.
  if (ended && player.resumeWhenLonger) player.clock.setTimeout(() => settleRemuxEnd(player), REMUX_END_SETTLE_MS);
}

function settleRemuxEnd(player) {
  if (!player.resumeWhenLonger || player.tornDown) return;
  resumeIfLonger(player);
  if (!player.resumeWhenLonger) return;
  player.resumeWhenLonger = false;
  showEnded(player);
}

export function waitForMoreMedia(player) {
  player.resumeWhenLonger = true;
  setPlayerState(player, 'loading');
  resumeIfLonger(player);
}

export function resumeIfLonger(player) {
  const { media } = player;
  if (!player.resumeWhenLonger || !media) return;
  if (player.tornDown || player.pauseRequested) {
    player.resumeWhenLonger = false;
    return;
  }
  if (!(media.duration - media.currentTime > REMUX_RESUME_MARGIN_S)) return;
  player.resumeWhenLonger = false;
  media.play().catch(() => {});
}

export function showEnded(player) {
  setPlayerState(player, 'ended');
  updatePlayButton(player);
  player.view.showTime();
  reportPlayerState(player, 'ended', true);
}
