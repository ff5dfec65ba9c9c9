// The player's state reports to the receiver: what it plays, where and how
// long the media is, at most as often as isReportDue lets unforced ones
// through.
import { isReportDue } from './player_params.js';
import { hasDuration, isPreviewPhase } from './player_state.js';

export function reportPlayerState(player, state, force = false) {
  const { media, params } = player;
  if (!player.report || !params.url) return;
  // After teardown the receiver must not hear "playing" again from the
  // last media events of a window that is going away.
  if (player.tornDown && state !== 'stopped') return;
  const preview = isPreviewPhase(player);
  const time = media ? media.currentTime : NaN;
  const position = preview || !Number.isFinite(time) ? 0 : time;
  const durationSeconds = preview || !hasDuration(player) ? null : media.duration;
  const now = player.clock.now();
  if (!force && !isReportDue(player.lastReport, state, position, now)) return;
  player.lastReport = { state, position, time: now };
  player.report({
    url: params.url,
    playbackState: state,
    positionSeconds: position,
    durationSeconds,
  });
}

