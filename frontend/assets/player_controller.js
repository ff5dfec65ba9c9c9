// The player window's page side: finds the elements, shows what the player
// state tells it (the state, the centre disc, the error card, the play
// button, the time controls, the hidden controls), turns the page's events
// into the state's steps, fits the video frame, and owns the window: the
// chrome, the drag, the close and the external open.
import { getCurrent, invoke, isDesktopRuntime } from './bridge.js';
import { pauseIcon, playIcon, spinnerIcon } from './player_markup.js';
import { NOT_EMBEDDABLE_TEXT, describePlayerError, fitFrameSize } from './player_params.js';
import { createPlayerSource } from './player_source.js';
import { SEEK_STEP_S, createPlayerState } from './player_state.js';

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

function currentWindow() {
  try {
    return getCurrent();
  } catch {
    return null;
  }
}

function sendReport(payload) {
  invoke('report_player_state', payload).catch(() => {});
}

export function startPlayerController(root, params, embeddable) {
  const desktop = isDesktopRuntime();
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

  let resizeObserver = null;

  // --- what the state shows ----------------------------------------------

  function setDisc(value, iconMarkup) {
    if (!disc || disc.dataset.playerStatusDisc === value) return;
    disc.dataset.playerStatusDisc = value;
    disc.innerHTML = iconMarkup;
  }

  function showCenterStatus(state, playStarted) {
    if (!statusBox) return;
    if (state === 'loading') {
      statusBox.hidden = false;
      setDisc('loading', spinnerIcon);
    } else if ((state === 'paused' || state === 'ended') && playStarted) {
      statusBox.hidden = false;
      setDisc('paused', pauseIcon);
    } else {
      statusBox.hidden = true;
    }
  }

  const view = {
    showState(state, playStarted) {
      main?.setAttribute('data-player-state', state);
      showCenterStatus(state, playStarted);
    },
    showError(text) {
      if (errorMessage) errorMessage.textContent = text;
    },
    showPlayButton(playing) {
      if (!toggleButton) return;
      const label = playing ? 'Pause' : 'Play';
      if (toggleButton.title === label) return;
      toggleButton.innerHTML = playing ? pauseIcon : playIcon;
      toggleButton.title = label;
      toggleButton.setAttribute('aria-label', label);
    },
    showControlsHidden(hidden) {
      if (!main) return;
      if (hidden) main.setAttribute('data-controls-hidden', 'true');
      else main.removeAttribute('data-controls-hidden');
    },
    showTime() {
      if (!currentTimeText || !durationText || !seekBar) return;
      const shown = player.timeDisplay();
      currentTimeText.textContent = shown.current;
      durationText.textContent = shown.duration;
      seekBar.disabled = shown.seekDisabled;
      if (shown.seek !== null) seekBar.value = shown.seek;
    },
  };

  const player = createPlayerState({
    params,
    embeddable,
    media: video,
    openSource: (hooks) => createPlayerSource({ params, kind: params.streamKind, video, hooks }),
    view,
    report: desktop ? sendReport : null,
  });

  // --- the video frame -------------------------------------------------

  function fitVideoFrame() {
    if (!video || !stage || !main || !frame) return;
    const size = fitFrameSize(video.videoWidth, video.videoHeight, stage.clientWidth, stage.clientHeight);
    if (!size) return;
    frame.style.width = `${size.width}px`;
    frame.style.height = `${size.height}px`;
  }

  // --- keys --------------------------------------------------------------

  function handlePlayerKeydown(event) {
    if (isInside(event.target, INPUT_SELECTOR)) return;
    if (event.code === 'Space' || event.key === ' ') {
      event.preventDefault();
      player.togglePlayback();
    } else if (event.key === 'ArrowLeft') {
      event.preventDefault();
      player.seekBy(-SEEK_STEP_S);
    } else if (event.key === 'ArrowRight') {
      event.preventDefault();
      player.seekBy(SEEK_STEP_S);
    }
  }

  // --- teardown and the chrome -----------------------------------------

  function teardownPlayer() {
    player.tearDown();
    document.removeEventListener('keydown', handlePlayerKeydown);
    window.removeEventListener('resize', fitVideoFrame);
    resizeObserver?.disconnect();
    resizeObserver = null;
  }

  function closePlayerWindow() {
    teardownPlayer();
    if (!desktop) {
      window.close();
      return;
    }
    const current = currentWindow();
    current?.destroy().catch((error) => player.showError(describePlayerError(error)));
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
    retryButton?.addEventListener('click', () => player.reload());
    refreshButton?.addEventListener('click', (event) => {
      event.stopPropagation();
      player.reload();
    });
    qualitySelect?.addEventListener('change', (event) => {
      event.stopPropagation();
      player.chooseQuality(qualitySelect.value);
    });
  }

  function wireVideo() {
    video.addEventListener('loadedmetadata', fitVideoFrame);
    video.addEventListener('resize', fitVideoFrame);
    for (const [name, handler] of Object.entries(player.mediaEvents)) video.addEventListener(name, handler);
  }

  function wireControls() {
    toggleButton?.addEventListener('click', (event) => {
      event.stopPropagation();
      player.togglePlayback();
    });
    stage?.addEventListener('pointermove', player.noteUserActivity);
    stage?.addEventListener('click', (event) => {
      if (!isInside(event.target, 'button, input, select')) player.noteUserActivity();
    });
    seekBar?.addEventListener('input', () => player.dragSeek(seekBar.value));
    seekBar?.addEventListener('change', () => player.endSeekDrag());
  }

  // --- start -----------------------------------------------------------

  openButton?.addEventListener('click', () => openExternally(player.currentSourceUrl()));

  if (!embeddable || !video) {
    if (errorMessage && !embeddable) errorMessage.textContent = NOT_EMBEDDABLE_TEXT;
    player.start();
    if (seekBar) seekBar.disabled = true;
    wireTeardown();
    return { state: player.state };
  }

  wireReloads();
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
  player.start();
  return { state: player.state };
}
