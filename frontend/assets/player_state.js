// The player window's state and its steps, apart from the page: what the
// player does on each media, load and user event, and what it decides on
// the way (autoplay tries, the reports to the receiver, the preview phase,
// the live edge, the wait at the end of what is listed so far). It sees
// the page only through the view it is given, the media element through
// `media`, the receiver through `report` and time through `clock`, so node
// can drive it with stand-ins.
import {
  describePlayerError,
  formatPlaybackTime,
  isReportDue,
  isSuperseded,
  mediaErrorText,
} from './player_params.js';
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
const HAVE_NOTHING = 0;
const HAVE_FUTURE_DATA = 3;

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
// openSource(hooks): makes the player's source (createPlayerSource) with
//   the hooks it is handed.
// view: what the page shows, as the state tells it:
//   showState(state, playStarted)  the state and the centre disc
//   showError(text)                the error card's text
//   showPlayButton(playing)
//   showControlsHidden(hidden)
//   showTime()                     reads timeDisplay() if the page has the
//                                  on-demand time controls
// report(payload): sends a state report to the receiver; null outside the
//   desktop runtime.
export function createPlayerState({ params, embeddable, media, openSource, view, report = null, clock = systemClock }) {
  const kind = params.streamKind;

  let playerState = 'loading';
  let lastActivityAt = clock.now();
  let seekDragging = false;
  let autoplayAttempts = 0;
  let autoplayTimer = null;
  let autoplayHidesErrors = false;
  let playStarted = false;
  let lastErrorMessage = null;
  let lastReport = { state: '', position: -1, time: 0 };
  let previewPhaseOver = !isIqiyiPreviewUrl(params.url);
  let liveCatchUpTimer = null;
  let seekRetryTimer = null;
  // How often the pending seek was asked for again; null while none is.
  let seekResends = null;
  // The pending seek began while the page showed what played.
  let seekFromShownState = false;
  // Where a seek landed while the page still waits to see the element play
  // on from there; null when it does not wait for that.
  let seekLandedAt = null;
  // A playlist with no end yet: a live stream, or an on-demand stream whose
  // remux is still under way. The media element's duration is only what is
  // listed so far.
  let playlistStillGrowing = false;
  let pauseRequested = false;
  let resumeWhenLonger = false;
  let controlsTimer = null;
  let tornDown = false;

  const source = openSource({
    onLoadStart: () => setPlayerState('loading'),
    onFatalAfterParse: (text) => showPlayerError(text),
    onHlsError: (data) => {
      const what = String(data.details || data.type || '').toLowerCase();
      if (kind === 'live' && (what.includes('buffer') || what.includes('frag'))) {
        clock.setTimeout(() => catchUpLiveEdge(true), ERROR_CATCHUP_DELAY_MS);
      }
    },
    onLevelLoaded: (data) => {
      notePlaylistGrowing(Boolean(data?.details?.live));
      if (kind === 'live' && data?.details?.live) {
        startLiveCatchUp();
        clock.setTimeout(() => catchUpLiveEdge(false), LEVEL_CATCHUP_DELAY_MS);
      }
    },
    onDestroyHls: () => stopLiveCatchUp(),
  });
  const load = source.state;

  // --- the state and the error card --------------------------------------

  function setPlayerState(next) {
    playerState = next;
    view.showState(next, playStarted);
    if (next === 'playing') updateControlsVisibility();
    else noteUserActivity();
  }

  function showPlayerError(text) {
    view.showError(text);
    setPlayerState('error');
    updatePlayButton();
  }

  function updatePlayButton() {
    if (media) view.showPlayButton(!media.paused && !media.ended);
  }

  // --- starting playback and autoplay ----------------------------------

  async function startPlayback(showError = true) {
    try {
      await source.preparePlayback();
      playStarted = true;
      await media.play();
    } catch (error) {
      if (isSuperseded(error) || tornDown) return false;
      lastErrorMessage = describePlayerError(error);
      if (showError) showPlayerError(lastErrorMessage);
      return false;
    }
    setPlayerState('playing');
    reportPlayerState('playing', true);
    autoplayAttempts = 0;
    autoplayHidesErrors = false;
    return true;
  }

  async function tryAutoplay() {
    autoplayTimer = null;
    if (!params.autoPlay || playerState === 'playing') return;
    autoplayAttempts += 1;
    autoplayHidesErrors = true;
    const started = await startPlayback(false);
    if (started) {
      cancelAutoplay();
      autoplayAttempts = 0;
    } else if (autoplayAttempts >= AUTOPLAY_MAX_ATTEMPTS) {
      cancelAutoplay();
      showPlayerError(describePlayerError(lastErrorMessage));
    } else if (!tornDown) {
      autoplayTimer = clock.setTimeout(tryAutoplay, AUTOPLAY_RETRY_DELAY_MS);
    }
  }

  function cancelAutoplay() {
    if (autoplayTimer !== null) clock.clearTimeout(autoplayTimer);
    autoplayTimer = null;
    autoplayHidesErrors = false;
  }

  // The user's play and pause: the toggle button or Space.
  function togglePlayback() {
    noteUserActivity();
    if (!media) return;
    if (!load.loaded || media.paused || media.ended) {
      cancelAutoplay();
      startPlayback(true);
    } else {
      pauseRequested = true;
      media.pause();
    }
  }

  async function reloadPlayback() {
    cancelAutoplay();
    source.invalidate();
    source.destroyHls();
    resumeWhenLonger = false;
    playlistStillGrowing = false;
    if (media) {
      pauseRequested = true;
      media.pause();
      media.removeAttribute('src');
      media.load();
    }
    setPlayerState('loading');
    await source.stopStreamSession();
    await source.stopLocalMediaSession();
    if (tornDown) return false;
    return startPlayback(true);
  }

  // value: the quality list's value, "auto" or a variant's index.
  function chooseQuality(value) {
    const variant = value === 'auto' ? null : params.variants[Number(value)];
    load.currentSourceUrl = variant ? variant.url : params.url;
    noteUserActivity();
    reloadPlayback();
  }

  function firstLoad() {
    source.preparePlayback().then(
      () => {
        if (params.autoPlay) autoplayTimer = clock.setTimeout(tryAutoplay, AUTOPLAY_FIRST_DELAY_MS);
        else setPlayerState('paused');
      },
      (error) => {
        if (!isSuperseded(error) && !tornDown) showPlayerError(describePlayerError(error));
      },
    );
  }

  // Starts the page: the first load, or the error state for a page that
  // cannot play. Returns whether it plays.
  function start() {
    if (!embeddable || !media) {
      setPlayerState('error');
      return false;
    }
    controlsTimer = clock.setInterval(updateControlsVisibility, CONTROLS_CHECK_INTERVAL_MS);
    updatePlayButton();
    view.showTime();
    firstLoad();
    return true;
  }

  // --- on-demand controls ----------------------------------------------

  function duration() {
    return media ? media.duration : NaN;
  }

  function hasDuration() {
    const d = duration();
    return Number.isFinite(d) && d > 0;
  }

  function isPreviewPhase() {
    if (previewPhaseOver) return false;
    const d = Number.isFinite(duration()) ? duration() : NaN;
    if (d > IQIYI_PREVIEW_MAX_DURATION_S) {
      previewPhaseOver = true;
      return false;
    }
    return isIqiyiPreviewClip(params.url, d);
  }

  function canSeek() {
    return !isPreviewPhase() && hasDuration();
  }

  // What the time controls show; a seek value of null leaves the bar where
  // it is (the user is dragging it, or there is no duration to place it in).
  function timeDisplay() {
    if (isPreviewPhase()) return { current: '00:00', duration: '--:--', seek: '0', seekDisabled: true };
    const current = formatPlaybackTime(media.currentTime);
    if (!hasDuration()) return { current, duration: '--:--', seek: null, seekDisabled: true };
    const seek = seekDragging ? null : String(Math.round((media.currentTime / media.duration) * SEEK_RANGE_MAX));
    return { current, duration: formatPlaybackTime(media.duration), seek, seekDisabled: false };
  }

  function updateControlsVisibility() {
    if (kind !== 'vod') return;
    if (isPreviewPhase()) {
      view.showControlsHidden(false);
      return;
    }
    const idle = clock.now() - lastActivityAt > CONTROLS_HIDE_DELAY_MS;
    view.showControlsHidden(playerState === 'playing' && !seekDragging && idle);
  }

  function noteUserActivity() {
    lastActivityAt = clock.now();
    view.showControlsHidden(false);
  }

  function seekBy(step) {
    if (kind !== 'vod' || !canSeek()) return;
    noteUserActivity();
    media.currentTime = Math.min(Math.max(media.currentTime + step, 0), media.duration);
    view.showTime();
  }

  // value: the seek bar's value, 0 to SEEK_RANGE_MAX.
  function dragSeek(value) {
    if (!canSeek()) return;
    noteUserActivity();
    seekDragging = true;
    media.currentTime = (Number(value) / SEEK_RANGE_MAX) * media.duration;
    view.showTime();
  }

  function endSeekDrag() {
    seekDragging = false;
    noteUserActivity();
    view.showTime();
    updateControlsVisibility();
  }

  // --- the live edge ---------------------------------------------------

  function catchUpLiveEdge(afterStall) {
    const hls = load.hls;
    if (kind !== 'live' || !hls || !media || media.readyState <= HAVE_NOTHING) return;
    const syncPosition = hls.liveSyncPosition;
    if (!Number.isFinite(syncPosition)) return;
    const lag = syncPosition - media.currentTime;
    if (lag <= (afterStall ? LIVE_STALL_MAX_LAG_S : LIVE_MAX_LAG_S)) return;
    media.currentTime = syncPosition;
    if (!media.paused && !media.ended) media.play().catch(() => {});
  }

  function startLiveCatchUp() {
    if (kind !== 'live' || liveCatchUpTimer !== null) return;
    liveCatchUpTimer = clock.setInterval(() => catchUpLiveEdge(false), LIVE_CATCHUP_INTERVAL_MS);
  }

  function stopLiveCatchUp() {
    if (liveCatchUpTimer !== null) clock.clearInterval(liveCatchUpTimer);
    liveCatchUpTimer = null;
  }

  // --- seeks that never land --------------------------------------------

  // Now and then WebKit's media pipeline never completes a seek (hls.js's
  // first seek to where the video starts, 0.1 s in): the page answers but
  // the picture stays still. Asking for the same position again frees it, as
  // the stall checks do for a live stream; a seek that only needs longer (a
  // slow server) is asked for again no more than twice.
  function watchSeek() {
    if (kind !== 'vod') return;
    if (seekResends === null) seekResends = 0;
    armSeekRetry();
  }

  function armSeekRetry() {
    clearSeekRetry();
    seekRetryTimer = clock.setTimeout(() => {
      seekRetryTimer = null;
      if (tornDown || !media.seeking || seekResends >= SEEK_MAX_RESENDS) return;
      seekResends += 1;
      media.currentTime = media.currentTime;
      armSeekRetry();
    }, SEEK_RETRY_DELAY_MS);
  }

  function noteSeekLanded() {
    clearSeekRetry();
    seekResends = null;
  }

  // WebKit sends no "playing" after a seek in a progressive source, and its
  // ready state can stay below "future data" while it plays: the spinner of
  // the seek's "waiting" would stay over the playing video and no more
  // reports would go out. Once the seek lands the page shows and reports
  // what the element does: paused, or playing once it plays on from there.
  function showAfterSeek() {
    if (tornDown || resumeWhenLonger || !playStarted) return;
    if (media.paused) {
      const state = media.ended ? 'ended' : 'paused';
      if (playerState !== state) setPlayerState(state);
      updatePlayButton();
      reportPlayerState(state, true);
    } else if (playerState === 'playing' || media.readyState >= HAVE_FUTURE_DATA) {
      showPlaying();
    } else {
      seekLandedAt = media.currentTime;
    }
  }

  function showPlaying() {
    seekLandedAt = null;
    if (playerState !== 'playing') setPlayerState('playing');
    reportPlayerState('playing', true);
  }

  function notePlayingOnAfterSeek() {
    if (seekLandedAt === null || media.seeking) return;
    if (tornDown || resumeWhenLonger || media.paused) {
      seekLandedAt = null;
      return;
    }
    if (media.currentTime > seekLandedAt) showPlaying();
  }

  function clearSeekRetry() {
    if (seekRetryTimer !== null) clock.clearTimeout(seekRetryTimer);
    seekRetryTimer = null;
  }

  // --- the end of what is listed so far --------------------------------

  // WebKit's media element ends playback at the duration it knows, although
  // the playlist still grows, and stays paused when the duration then grows:
  // an on-demand stream whose remux is under way would stop at the end of
  // its first segments, a live stream at the end of what its playlist
  // listed first. Such a stop is neither the user's pause nor the end of
  // the media: the page waits for more and plays on.
  function isRemuxEndStop() {
    return playlistStillGrowing && !pauseRequested && !tornDown && playStarted;
  }

  function notePlaylistGrowing(growing) {
    const ended = playlistStillGrowing && !growing;
    playlistStillGrowing = growing;
    // The playlist got its end marker while the page waited at the end of
    // what it listed: more may still come with the final list, else that
    // was the end of the media.
    if (ended && resumeWhenLonger) clock.setTimeout(settleRemuxEnd, REMUX_END_SETTLE_MS);
  }

  function settleRemuxEnd() {
    if (!resumeWhenLonger || tornDown) return;
    resumeIfLonger();
    if (!resumeWhenLonger) return;
    resumeWhenLonger = false;
    showEnded();
  }

  function waitForMoreMedia() {
    resumeWhenLonger = true;
    setPlayerState('loading');
    resumeIfLonger();
  }

  function resumeIfLonger() {
    if (!resumeWhenLonger || !media) return;
    if (tornDown || pauseRequested) {
      resumeWhenLonger = false;
      return;
    }
    if (!(media.duration - media.currentTime > REMUX_RESUME_MARGIN_S)) return;
    resumeWhenLonger = false;
    media.play().catch(() => {});
  }

  function showEnded() {
    setPlayerState('ended');
    updatePlayButton();
    view.showTime();
    reportPlayerState('ended', true);
  }

  // --- reports to the receiver -----------------------------------------

  function reportPlayerState(state, force = false) {
    if (!report || !params.url) return;
    // After teardown the receiver must not hear "playing" again from the
    // last media events of a window that is going away.
    if (tornDown && state !== 'stopped') return;
    const preview = isPreviewPhase();
    const time = media ? media.currentTime : NaN;
    const position = preview || !Number.isFinite(time) ? 0 : time;
    const durationSeconds = preview || !hasDuration() ? null : media.duration;
    const now = clock.now();
    if (!force && !isReportDue(lastReport, state, position, now)) return;
    lastReport = { state, position, time: now };
    report({
      url: params.url,
      playbackState: state,
      positionSeconds: position,
      durationSeconds,
    });
  }

  // --- the media element's events ----------------------------------------

  const mediaEvents = {
    loadedmetadata: () => view.showTime(),
    durationchange: () => {
      view.showTime();
      resumeIfLonger();
    },
    timeupdate: () => {
      view.showTime();
      notePlayingOnAfterSeek();
      if (playerState === 'playing') reportPlayerState('playing');
    },
    waiting: () => {
      setPlayerState('loading');
      if (kind === 'live') clock.setTimeout(() => catchUpLiveEdge(true), STALL_CATCHUP_DELAY_MS);
    },
    playing: () => {
      seekLandedAt = null;
      setPlayerState('playing');
      startLiveCatchUp();
      reportPlayerState('playing', true);
    },
    seeking: () => {
      seekLandedAt = null;
      if (seekResends === null) seekFromShownState = ['playing', 'paused', 'ended'].includes(playerState);
      watchSeek();
    },
    seeked: () => {
      noteSeekLanded();
      if (!seekFromShownState) return;
      seekFromShownState = false;
      showAfterSeek();
    },
    play: () => {
      pauseRequested = false;
      updatePlayButton();
    },
    pause: () => {
      if (isRemuxEndStop()) {
        waitForMoreMedia();
        return;
      }
      const state = media.ended ? 'ended' : 'paused';
      setPlayerState(state);
      updatePlayButton();
      reportPlayerState(state, true);
    },
    ended: () => {
      if (isRemuxEndStop()) {
        waitForMoreMedia();
        return;
      }
      showEnded();
    },
    error: () => {
      reportPlayerState('error', true);
      if (!autoplayHidesErrors) showPlayerError(mediaErrorText(media?.error?.code));
    },
  };

  // --- teardown ----------------------------------------------------------

  function tearDown() {
    // A page that cannot show its URL holds nothing and never reported.
    if (embeddable) reportPlayerState('stopped', true);
    tornDown = true;
    if (controlsTimer !== null) clock.clearInterval(controlsTimer);
    controlsTimer = null;
    clearSeekRetry();
    cancelAutoplay();
    // A session that a load under way is still waiting for is given back
    // when it arrives instead of being held by a page that is going away.
    source.invalidate();
    source.destroyHls();
    source.stopStreamSession();
    source.stopLocalMediaSession();
  }

  return {
    state: () => playerState,
    currentSourceUrl: () => load.currentSourceUrl,
    start,
    tearDown,
    showError: showPlayerError,
    togglePlayback,
    reload: reloadPlayback,
    chooseQuality,
    noteUserActivity,
    seekBy,
    dragSeek,
    endSeekDrag,
    timeDisplay,
    isRemuxEndStop,
    mediaEvents,
  };
}
