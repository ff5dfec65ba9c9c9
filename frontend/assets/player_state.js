// The player window's state, apart from the page: one plain record of what
// the player holds (the state it shows, autoplay, the reports, the preview
// phase, the live edge, the seeks, the wait at the end of what is listed so
// far), and the steps that show it. Each concern's steps live in a module of
// their own (player_load, player_live, player_stall, player_seek,
// player_report) as functions of the record; player_events turns the media
// element's and the source's events into them. The record sees the page
// only through its view, the media element through `media`, the receiver
// through `report` and time through `clock`, so node can drive it with
// stand-ins.
import { formatPlaybackTime } from './player_params.js';
import { IQIYI_PREVIEW_MAX_DURATION_S, isIqiyiPreviewClip, isIqiyiPreviewUrl } from './url_rules.js';

export const AUTOPLAY_FIRST_DELAY_MS = 500;
export const AUTOPLAY_RETRY_DELAY_MS = 1000;
export const AUTOPLAY_MAX_ATTEMPTS = 10;
export const CONTROLS_CHECK_INTERVAL_MS = 500;
export const CONTROLS_HIDE_DELAY_MS = 2500;
export const SEEK_STEP_S = 5;
export const SEEK_RANGE_MAX = 1000;
export const LIVE_CATCHUP_INTERVAL_MS = 3000;
export const LIVE_MAX_LAG_S = 8;
export const LIVE_STALL_MAX_LAG_S = 1.5;
export const STALL_CATCHUP_DELAY_MS = 900;
export const ERROR_CATCHUP_DELAY_MS = 300;
export const LEVEL_CATCHUP_DELAY_MS = 100;
export const SEEK_RETRY_DELAY_MS = 1500;
export const SEEK_MAX_RESENDS = 2;
export const REMUX_RESUME_MARGIN_S = 0.1;
export const REMUX_END_SETTLE_MS = 500;

// HTMLMediaElement.HAVE_NOTHING and HAVE_FUTURE_DATA, which node does not
// define.
export const HAVE_NOTHING = 0;
export const HAVE_FUTURE_DATA = 3;

// The page's own time. The globals are looked up at each call: a test's
// fake clock may have replaced them before the page's scripts ran.
export const systemClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (id) => clearInterval(id),
};

// params: the launch parameters (readPlayerParams).
// embeddable: whether the page can show its URL at all.
// media: the video element, or null when the page has none.
// view: what the page shows, as the state tells it:
//   showState(state, playStarted)  the state and the centre disc
//   showError(text)                the error card's text
//   showPlayButton(playing)
//   showControlsHidden(hidden)
//   showTime()                     reads timeDisplay() if the page has the
//                                  on-demand time controls
// report(payload): sends a state report to the receiver; null outside the
//   desktop runtime.
// The source (createPlayerSource) and its load state are set by openPlayer.
export function newPlayerState({ params, embeddable, media, view, report = null, clock = systemClock }) {
  return {
    params,
    kind: params.streamKind,
    embeddable,
    media,
    view,
    report,
    clock,
    source: null,
    load: null,
    playerState: 'loading',
    lastActivityAt: clock.now(),
    seekDragging: false,
    autoplayAttempts: 0,
    autoplayTimer: null,
    autoplayHidesErrors: false,
    playStarted: false,
    lastErrorMessage: null,
    lastReport: { state: '', position: -1, time: 0 },
    previewPhaseOver: !isIqiyiPreviewUrl(params.url),
    liveCatchUpTimer: null,
    seekRetryTimer: null,
    // How often the pending seek was asked for again; null while none is.
    seekResends: null,
    // The pending seek began while the page showed what played.
    seekFromShownState: false,
    // Where a seek landed while the page still waits to see the element play
    // on from there; null when it does not wait for that.
    seekLandedAt: null,
    // A playlist with no end yet: a live stream, or an on-demand stream whose
    // remux is still under way. The media element's duration is only what is
    // listed so far.
    playlistStillGrowing: false,
    pauseRequested: false,
    resumeWhenLonger: false,
    controlsTimer: null,
    tornDown: false,
  };
}

// --- the state and the error card ----------------------------------------

export function setPlayerState(player, next) {
  player.playerState = next;
  player.view.showState(next, player.playStarted);
  if (next === 'playing') updateControlsVisibility(player);
  else noteUserActivity(player);
}

export function showPlayerError(player, text) {
  player.view.showError(text);
  setPlayerState(player, 'error');
  updatePlayButton(player);
}

export function updatePlayButton({ media, view }) {
  if (media) view.showPlayButton(!media.paused && !media.ended);
}

// --- the on-demand controls ----------------------------------------------

function duration({ media }) {
  return media ? media.duration : NaN;
}

export function hasDuration(player) {
  const d = duration(player);
  return Number.isFinite(d) && d > 0;
}

export function isPreviewPhase(player) {
  if (player.previewPhaseOver) return false;
  const d = Number.isFinite(duration(player)) ? duration(player) : NaN;
  if (d > IQIYI_PREVIEW_MAX_DURATION_S) {
    player.previewPhaseOver = true;
    return false;
  }
  return isIqiyiPreviewClip(player.params.url, d);
}

export function canSeek(player) {
  return !isPreviewPhase(player) && hasDuration(player);
}

// What the time controls show; a seek value of null leaves the bar where
// it is (the user is dragging it, or there is no duration to place it in).
export function timeDisplay(player) {
  const { media } = player;
  if (isPreviewPhase(player)) return { current: '00:00', duration: '--:--', seek: '0', seekDisabled: true };
  const current = formatPlaybackTime(media.currentTime);
  if (!hasDuration(player)) return { current, duration: '--:--', seek: null, seekDisabled: true };
  const seek = player.seekDragging ? null : String(Math.round((media.currentTime / media.duration) * SEEK_RANGE_MAX));
  return { current, duration: formatPlaybackTime(media.duration), seek, seekDisabled: false };
}

export function updateControlsVisibility(player) {
  if (player.kind !== 'vod') return;
  if (isPreviewPhase(player)) {
    player.view.showControlsHidden(false);
    return;
  }
  const idle = player.clock.now() - player.lastActivityAt > CONTROLS_HIDE_DELAY_MS;
  player.view.showControlsHidden(player.playerState === 'playing' && !player.seekDragging && idle);
}

export function noteUserActivity(player) {
  player.lastActivityAt = player.clock.now();
  player.view.showControlsHidden(false);
}
