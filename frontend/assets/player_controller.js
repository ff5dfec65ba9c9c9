// The player window's controller: player state, autoplay with retries, the
// on-demand controls and keys, quality and live refresh, the live edge, the
// state reports to the receiver, the error card, the chrome and teardown.
import { getCurrent, invoke, isDesktopRuntime } from './bridge.js';
import { pauseIcon, playIcon, spinnerIcon } from './player_markup.js';
import {
  NOT_EMBEDDABLE_TEXT,
  describePlayerError,
  fitFrameSize,
  formatPlaybackTime,
  isReportDue,
  mediaErrorText,
} from './player_params.js';
import { createPlayerSource, isSuperseded } from './player_source.js';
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
export const REMUX_RESUME_MARGIN_S = 0.1;
export const REMUX_END_SETTLE_MS = 500;

const INPUT_SELECTOR = 'button, input, textarea, select';

function isInside(target, selector) {
  return target instanceof Element && target.closest(selector) !== null;
}

export function openExternally(url) {
  if (isDesktopRuntime()) {
    invoke('plugin:opener|open_url', { url }).catch(() => {});
  } else {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

export function mediaErrorMessage(video) {
  return mediaErrorText(video?.error?.code);
}

function currentWindow() {
  try {
    return getCurrent();
  } catch {
    return null;
  }
}

export function startPlayerController(root, params, embeddable) {
  const desktop = isDesktopRuntime();
  const kind = params.streamKind;
  const find = (selector) => root.querySelector(selector);
  const main = find('.standalone-player');
  const stage = find('.standalone-player-stage');
  const frame = find('[data-video-frame]');
  const video = find('#media-player');
  const statusBox = find('[data-player-status]');
  const disc = find('[data-player-status-disc]');
  const errorMessage = find('[data-player-error-message]');
  const retryButton = find('[data-action="retry-player"]');
  const openButton = find('[data-action="open-external"]');
  const closeButton = find('[data-action="close-player"]');
  const chrome = find('[data-player-drag-region]');
  const qualitySelect = find('[data-player-quality]');
  const refreshButton = find('[data-action="refresh-player"]');
  const toggleButton = find('[data-action="toggle-play"]');
  const currentTimeText = find('[data-current-time]');
  const durationText = find('[data-duration]');
  const seekBar = find('[data-player-seek]');

  let playerState = 'loading';
  let lastActivityAt = Date.now();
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
  // An on-demand stream whose remux is still under way: its playlist has no
  // end yet, and the media element's duration is only what is listed so far.
  let playlistStillGrowing = false;
  let pauseRequested = false;
  let resumeWhenLonger = false;
  let controlsTimer = null;
  let resizeObserver = null;
  let tornDown = false;

  const source = createPlayerSource({
    params,
    kind,
    video,
    hooks: {
      onLoadStart: () => setPlayerState('loading'),
      onFatalAfterParse: (text) => showPlayerError(text),
      onHlsError: (data) => {
        const what = String(data.details || data.type || '').toLowerCase();
        if (kind === 'live' && (what.includes('buffer') || what.includes('frag'))) {
          setTimeout(() => catchUpLiveEdge(true), ERROR_CATCHUP_DELAY_MS);
        }
      },
      onLevelLoaded: (data) => {
        if (kind !== 'live') notePlaylistGrowing(Boolean(data?.details?.live));
        if (kind === 'live' && data?.details?.live) {
          startLiveCatchUp();
          setTimeout(() => catchUpLiveEdge(false), LEVEL_CATCHUP_DELAY_MS);
        }
      },
      onDestroyHls: () => stopLiveCatchUp(),
    },
  });
  const load = source.state;

  // --- state and the centre status -------------------------------------

  function setPlayerState(next) {
    playerState = next;
    main?.setAttribute('data-player-state', next);
    updateCenterStatus();
    if (next === 'playing') updateControlsVisibility();
    else noteUserActivity();
  }

  function updateCenterStatus() {
    if (!statusBox) return;
    if (playerState === 'loading') {
      statusBox.hidden = false;
      setDisc('loading', spinnerIcon);
    } else if ((playerState === 'paused' || playerState === 'ended') && playStarted) {
      statusBox.hidden = false;
      setDisc('paused', pauseIcon);
    } else {
      statusBox.hidden = true;
    }
  }

  function setDisc(value, iconMarkup) {
    if (!disc || disc.dataset.playerStatusDisc === value) return;
    disc.dataset.playerStatusDisc = value;
    disc.innerHTML = iconMarkup;
  }

  function showPlayerError(text) {
    if (errorMessage) errorMessage.textContent = text;
    setPlayerState('error');
    updatePlayButton();
  }

  // --- starting playback and autoplay ----------------------------------

  async function startPlayback(showError = true) {
    try {
      await source.preparePlayback();
      playStarted = true;
      await video.play();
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
      autoplayTimer = setTimeout(tryAutoplay, AUTOPLAY_RETRY_DELAY_MS);
    }
  }

  function cancelAutoplay() {
    if (autoplayTimer !== null) clearTimeout(autoplayTimer);
    autoplayTimer = null;
    autoplayHidesErrors = false;
  }

  function togglePlayback() {
    if (!video) return;
    if (!load.loaded || video.paused || video.ended) {
      cancelAutoplay();
      startPlayback(true);
    } else {
      pauseRequested = true;
      video.pause();
    }
  }

  async function reloadPlayback() {
    cancelAutoplay();
    source.invalidate();
    source.destroyHls();
    resumeWhenLonger = false;
    playlistStillGrowing = false;
    if (video) {
      pauseRequested = true;
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    setPlayerState('loading');
    await source.stopStreamSession();
    await source.stopLocalMediaSession();
    if (tornDown) return false;
    return startPlayback(true);
  }

  // --- on-demand controls ----------------------------------------------

  function duration() {
    return video ? video.duration : NaN;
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

  function updateTimeDisplay() {
    if (!currentTimeText || !durationText || !seekBar) return;
    if (isPreviewPhase()) {
      currentTimeText.textContent = '00:00';
      durationText.textContent = '--:--';
      seekBar.value = '0';
      seekBar.disabled = true;
      return;
    }
    currentTimeText.textContent = formatPlaybackTime(video.currentTime);
    if (hasDuration()) {
      durationText.textContent = formatPlaybackTime(video.duration);
      seekBar.disabled = false;
      if (!seekDragging) seekBar.value = String(Math.round((video.currentTime / video.duration) * SEEK_RANGE_MAX));
    } else {
      durationText.textContent = '--:--';
      seekBar.disabled = true;
    }
  }

  function updatePlayButton() {
    if (!toggleButton || !video) return;
    const playing = !video.paused && !video.ended;
    const label = playing ? 'Pause' : 'Play';
    if (toggleButton.title === label) return;
    toggleButton.innerHTML = playing ? pauseIcon : playIcon;
    toggleButton.title = label;
    toggleButton.setAttribute('aria-label', label);
  }

  function setControlsHidden(hidden) {
    if (!main) return;
    if (hidden) main.setAttribute('data-controls-hidden', 'true');
    else main.removeAttribute('data-controls-hidden');
  }

  function updateControlsVisibility() {
    if (kind !== 'vod') return;
    if (isPreviewPhase()) {
      setControlsHidden(false);
      return;
    }
    const idle = Date.now() - lastActivityAt > CONTROLS_HIDE_DELAY_MS;
    setControlsHidden(playerState === 'playing' && !seekDragging && idle);
  }

  function noteUserActivity() {
    lastActivityAt = Date.now();
    setControlsHidden(false);
  }

  function seekBy(step) {
    if (kind !== 'vod' || !canSeek()) return;
    noteUserActivity();
    video.currentTime = Math.min(Math.max(video.currentTime + step, 0), video.duration);
    updateTimeDisplay();
  }

  function handlePlayerKeydown(event) {
    if (isInside(event.target, INPUT_SELECTOR)) return;
    if (event.code === 'Space' || event.key === ' ') {
      event.preventDefault();
      noteUserActivity();
      togglePlayback();
    } else if (event.key === 'ArrowLeft') {
      event.preventDefault();
      seekBy(-SEEK_STEP_S);
    } else if (event.key === 'ArrowRight') {
      event.preventDefault();
      seekBy(SEEK_STEP_S);
    }
  }

  // --- the live edge ---------------------------------------------------

  function catchUpLiveEdge(afterStall) {
    const hls = load.hls;
    if (kind !== 'live' || !hls || !video || video.readyState <= HTMLMediaElement.HAVE_NOTHING) return;
    const syncPosition = hls.liveSyncPosition;
    if (!Number.isFinite(syncPosition)) return;
    const lag = syncPosition - video.currentTime;
    if (lag <= (afterStall ? LIVE_STALL_MAX_LAG_S : LIVE_MAX_LAG_S)) return;
    video.currentTime = syncPosition;
    if (!video.paused && !video.ended) video.play().catch(() => {});
  }

  function startLiveCatchUp() {
    if (kind !== 'live' || liveCatchUpTimer !== null) return;
    liveCatchUpTimer = setInterval(() => catchUpLiveEdge(false), LIVE_CATCHUP_INTERVAL_MS);
  }

  function stopLiveCatchUp() {
    if (liveCatchUpTimer !== null) clearInterval(liveCatchUpTimer);
    liveCatchUpTimer = null;
  }

  // --- seeks that never land --------------------------------------------

  // Now and then WebKit's media pipeline never completes a seek (hls.js's
  // first seek to where the video starts, 0.1 s in): the page answers but
  // the picture stays still. Asking for the same position again frees it, as
  // the stall checks do for a live stream.
  function watchSeek() {
    if (kind !== 'vod') return;
    clearSeekRetry();
    seekRetryTimer = setTimeout(() => {
      seekRetryTimer = null;
      if (!tornDown && video.seeking) video.currentTime = video.currentTime;
    }, SEEK_RETRY_DELAY_MS);
  }

  function clearSeekRetry() {
    if (seekRetryTimer !== null) clearTimeout(seekRetryTimer);
    seekRetryTimer = null;
  }

  // --- the end of what is remuxed so far -------------------------------

  // WebKit's media element ends playback at the duration it knows, although
  // the playlist still grows, and stays paused when the duration then grows:
  // an on-demand stream would stop at the end of its first segments. Such a
  // stop is neither the user's pause nor the end of the media: the page
  // waits for more and plays on.
  function isRemuxEndStop() {
    return kind !== 'live' && playlistStillGrowing && !pauseRequested && !tornDown && playStarted;
  }

  function notePlaylistGrowing(growing) {
    const ended = playlistStillGrowing && !growing;
    playlistStillGrowing = growing;
    // The playlist got its end marker while the page waited at the end of
    // what it listed: more may still come with the final list, else that
    // was the end of the media.
    if (ended && resumeWhenLonger) setTimeout(settleRemuxEnd, REMUX_END_SETTLE_MS);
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
    if (!resumeWhenLonger || !video) return;
    if (tornDown || pauseRequested) {
      resumeWhenLonger = false;
      return;
    }
    if (!(video.duration - video.currentTime > REMUX_RESUME_MARGIN_S)) return;
    resumeWhenLonger = false;
    video.play().catch(() => {});
  }

  function showEnded() {
    setPlayerState('ended');
    updatePlayButton();
    updateTimeDisplay();
    reportPlayerState('ended', true);
  }

  // --- reports to the receiver -----------------------------------------

  function reportPlayerState(state, force = false) {
    if (!desktop || !params.url) return;
    // After teardown the receiver must not hear "playing" again from the
    // last media events of a window that is going away.
    if (tornDown && state !== 'stopped') return;
    const preview = isPreviewPhase();
    const time = video ? video.currentTime : NaN;
    const position = preview || !Number.isFinite(time) ? 0 : time;
    const durationSeconds = preview || !hasDuration() ? null : video.duration;
    const now = Date.now();
    if (!force && !isReportDue(lastReport, state, position, now)) return;
    lastReport = { state, position, time: now };
    invoke('report_player_state', {
      url: params.url,
      playbackState: state,
      positionSeconds: position,
      durationSeconds,
    }).catch(() => {});
  }

  // --- the video frame -------------------------------------------------

  function fitVideoFrame() {
    if (!video || !stage || !main || !frame) return;
    const size = fitFrameSize(video.videoWidth, video.videoHeight, stage.clientWidth, stage.clientHeight);
    if (!size) return;
    frame.style.width = `${size.width}px`;
    frame.style.height = `${size.height}px`;
  }

  // --- teardown and the chrome -----------------------------------------

  function teardownPlayer() {
    // A page that cannot show its URL holds nothing and never reported.
    if (embeddable) reportPlayerState('stopped', true);
    tornDown = true;
    document.removeEventListener('keydown', handlePlayerKeydown);
    window.removeEventListener('resize', fitVideoFrame);
    resizeObserver?.disconnect();
    resizeObserver = null;
    if (controlsTimer !== null) clearInterval(controlsTimer);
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

  function closePlayerWindow() {
    teardownPlayer();
    if (!desktop) {
      window.close();
      return;
    }
    const current = currentWindow();
    current?.destroy().catch((error) => showPlayerError(describePlayerError(error)));
  }

  function wireTeardown() {
    if (desktop) currentWindow()?.onCloseRequested(teardownPlayer).catch(() => {});
    window.addEventListener('beforeunload', teardownPlayer);
    closeButton?.addEventListener('click', (event) => {
      event.stopPropagation();
      event.preventDefault();
      closePlayerWindow();
    });
  }

  function wireDrag() {
    chrome?.addEventListener('mousedown', (event) => {
      if (!desktop || event.button !== 0 || isInside(event.target, `${INPUT_SELECTOR}, a`)) return;
      currentWindow()?.startDragging().catch(() => {});
    });
  }

  function wireReloads() {
    retryButton?.addEventListener('click', () => reloadPlayback());
    refreshButton?.addEventListener('click', (event) => {
      event.stopPropagation();
      reloadPlayback();
    });
    qualitySelect?.addEventListener('change', (event) => {
      event.stopPropagation();
      const variant = qualitySelect.value === 'auto' ? null : params.variants[Number(qualitySelect.value)];
      load.currentSourceUrl = variant ? variant.url : params.url;
      noteUserActivity();
      reloadPlayback();
    });
  }

  function wireVideo() {
    const on = (name, handler) => video.addEventListener(name, handler);
    on('loadedmetadata', () => {
      fitVideoFrame();
      updateTimeDisplay();
    });
    on('resize', fitVideoFrame);
    on('durationchange', () => {
      updateTimeDisplay();
      resumeIfLonger();
    });
    on('timeupdate', () => {
      updateTimeDisplay();
      if (playerState === 'playing') reportPlayerState('playing');
    });
    on('waiting', () => {
      setPlayerState('loading');
      if (kind === 'live') setTimeout(() => catchUpLiveEdge(true), STALL_CATCHUP_DELAY_MS);
    });
    on('playing', () => {
      setPlayerState('playing');
      startLiveCatchUp();
      reportPlayerState('playing', true);
    });
    on('seeking', watchSeek);
    on('seeked', clearSeekRetry);
    on('play', () => {
      pauseRequested = false;
      updatePlayButton();
    });
    on('pause', () => {
      if (isRemuxEndStop()) {
        waitForMoreMedia();
        return;
      }
      const state = video.ended ? 'ended' : 'paused';
      setPlayerState(state);
      updatePlayButton();
      reportPlayerState(state, true);
    });
    on('ended', () => {
      if (isRemuxEndStop()) {
        waitForMoreMedia();
        return;
      }
      showEnded();
    });
    on('error', () => {
      reportPlayerState('error', true);
      if (!autoplayHidesErrors) showPlayerError(mediaErrorMessage(video));
    });
  }

  function wireControls() {
    toggleButton?.addEventListener('click', (event) => {
      event.stopPropagation();
      noteUserActivity();
      togglePlayback();
    });
    stage?.addEventListener('pointermove', noteUserActivity);
    stage?.addEventListener('click', (event) => {
      if (!isInside(event.target, 'button, input, select')) noteUserActivity();
    });
    seekBar?.addEventListener('input', () => {
      if (!canSeek()) return;
      noteUserActivity();
      seekDragging = true;
      video.currentTime = (Number(seekBar.value) / SEEK_RANGE_MAX) * video.duration;
      updateTimeDisplay();
    });
    seekBar?.addEventListener('change', () => {
      seekDragging = false;
      noteUserActivity();
      updateTimeDisplay();
      updateControlsVisibility();
    });
  }

  function firstLoad() {
    source.preparePlayback().then(
      () => {
        if (params.autoPlay) autoplayTimer = setTimeout(tryAutoplay, AUTOPLAY_FIRST_DELAY_MS);
        else setPlayerState('paused');
      },
      (error) => {
        if (!isSuperseded(error) && !tornDown) showPlayerError(describePlayerError(error));
      },
    );
  }

  // --- start -----------------------------------------------------------

  openButton?.addEventListener('click', () => openExternally(load.currentSourceUrl));

  if (!embeddable || !video) {
    if (errorMessage && !embeddable) errorMessage.textContent = NOT_EMBEDDABLE_TEXT;
    setPlayerState('error');
    if (seekBar) seekBar.disabled = true;
    wireTeardown();
    return { state: () => playerState };
  }

  wireReloads();
  controlsTimer = setInterval(updateControlsVisibility, CONTROLS_CHECK_INTERVAL_MS);
  wireTeardown();
  wireDrag();
  document.addEventListener('keydown', handlePlayerKeydown);
  window.addEventListener('resize', fitVideoFrame);
  if (typeof ResizeObserver === 'function' && stage) {
    resizeObserver = new ResizeObserver(() => fitVideoFrame());
    resizeObserver.observe(stage);
  }
  wireVideo();
  wireControls();
  updatePlayButton();
  updateTimeDisplay();
  firstLoad();
  return { state: () => playerState };
}
