// The player window's page side: finds the elements, shows what the player
// state tells it (the state, the centre disc, the error card, the play
// button, the time controls, the hidden controls), turns the page's events
// into the state's steps, fits the video frame, and owns the window: the
// chrome, the drag, the close and the external open.
import { getCurrent, invoke, isDesktopRuntime } from './bridge.js';
import { mediaEvents, openPlayer } from './player_events.js';
import { chooseQuality, reloadPlayback, startPlayer, tearDownPlayer, togglePlayback } from './player_load.js';
import { pauseIcon, playIcon, spinnerIcon } from './player_markup.js';
import { NOT_EMBEDDABLE_TEXT, describePlayerError, fitFrameSize } from './player_params.js';
import { dragSeek, endSeekDrag, seekBy } from './player_seek.js';
import { createPlayerSource } from './player_source.js';
import { SEEK_STEP_S, noteUserActivity, showPlayerError, timeDisplay } from './player_state.js';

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

// The page's elements that the controller uses; any of them may be missing.
function findElements(root) {
  const find = (selector) => root.querySelector(selector);
  return {
    main: find('.standalone-player'),
    stage: find('.standalone-player-stage'),
    frame: find('[data-video-frame]'),
    video: find('#media-player'),
    statusBox: find('[data-player-status]'),
    disc: find('[data-player-status-disc]'),
    errorMessage: find('[data-player-error-message]'),
    retryButton: find('[data-action="retry-player"]'),
    openButton: find('[data-action="open-external"]'),
    closeButton: find('[data-action="close-player"]'),
    chrome: find('[data-player-drag-region]'),
    qualitySelect: find('[data-player-quality]'),
    refreshButton: find('[data-action="refresh-player"]'),
    toggleButton: find('[data-action="toggle-play"]'),
    currentTimeText: find('[data-current-time]'),
    durationText: find('[data-duration]'),
    seekBar: find('[data-player-seek]'),
  };
}

// --- what the state shows ------------------------------------------------

function setDisc({ disc }, value, iconMarkup) {
  if (!disc || disc.dataset.playerStatusDisc === value) return;
  disc.dataset.playerStatusDisc = value;
  disc.innerHTML = iconMarkup;
}

function showCenterStatus(el, state, playStarted) {
  const { statusBox } = el;
  if (!statusBox) return;
  if (state === 'loading') {
    statusBox.hidden = false;
    setDisc(el, 'loading', spinnerIcon);
  } else if ((state === 'paused' || state === 'ended') && playStarted) {
    statusBox.hidden = false;
    setDisc(el, 'paused', pauseIcon);
  } else {
    statusBox.hidden = true;
  }
}

// The player state's view of the page (see newPlayerState).
function pageView(page) {
  const { main, errorMessage, toggleButton, currentTimeText, durationText, seekBar } = page.el;
  return {
    showState(state, playStarted) {
      main?.setAttribute('data-player-state', state);
      showCenterStatus(page.el, state, playStarted);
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
      const shown = timeDisplay(page.player);
      currentTimeText.textContent = shown.current;
      durationText.textContent = shown.duration;
      seekBar.disabled = shown.seekDisabled;
      if (shown.seek !== null) seekBar.value = shown.seek;
    },
  };
}

// --- the video frame -----------------------------------------------------

function fitVideoFrame({ el }) {
  const { video, stage, main, frame } = el;
  if (!video || !stage || !main || !frame) return;
  const size = fitFrameSize(video.videoWidth, video.videoHeight, stage.clientWidth, stage.clientHeight);
  if (!size) return;
  frame.style.width = `${size.width}px`;
  frame.style.height = `${size.height}px`;
}

// --- keys ------------------------------------------------------------------

function handlePlayerKeydown({ player }, event) {
  if (isInside(event.target, INPUT_SELECTOR)) return;
  if (event.code === 'Space' || event.key === ' ') {
    event.preventDefault();
    togglePlayback(player);
  } else if (event.key === 'ArrowLeft') {
    event.preventDefault();
    seekBy(player, -SEEK_STEP_S);
  } else if (event.key === 'ArrowRight') {
    event.preventDefault();
    seekBy(player, SEEK_STEP_S);
  }
}

// --- teardown and the chrome -------------------------------------------

function teardownPlayer(page) {
  tearDownPlayer(page.player);
  document.removeEventListener('keydown', page.onKeydown);
  window.removeEventListener('resize', page.onResize);
  page.resizeObserver?.disconnect();
  page.resizeObserver = null;
}

function closePlayerWindow(page) {
  teardownPlayer(page);
  if (!page.desktop) {
    window.close();
    return;
  }
  const current = currentWindow();
  current?.destroy().catch((error) => showPlayerError(page.player, describePlayerError(error)));
}

function wireTeardown(page) {
  const teardown = () => teardownPlayer(page);
  if (page.desktop) currentWindow()?.onCloseRequested(teardown).catch(() => {});
  window.addEventListener('beforeunload', teardown);
  page.el.closeButton?.addEventListener('click', (event) => {
    event.stopPropagation();
    event.preventDefault();
    closePlayerWindow(page);
  });
}

function wireDrag({ el, desktop }) {
  el.chrome?.addEventListener('mousedown', (event) => {
    if (!desktop || event.button !== 0 || isInside(event.target, `${INPUT_SELECTOR}, a`)) return;
    currentWindow()?.startDragging().catch(() => {});
  });
}

function wireReloads({ el, player }) {
  const { retryButton, refreshButton, qualitySelect } = el;
  retryButton?.addEventListener('click', () => reloadPlayback(player));
  refreshButton?.addEventListener('click', (event) => {
    event.stopPropagation();
    reloadPlayback(player);
  });
  qualitySelect?.addEventListener('change', (event) => {
    event.stopPropagation();
    chooseQuality(player, qualitySelect.value);
  });
}

function wireVideo(page) {
  const { video } = page.el;
  video.addEventListener('loadedmetadata', page.onResize);
  video.addEventListener('resize', page.onResize);
  for (const [name, handler] of Object.entries(mediaEvents)) video.addEventListener(name, () => handler(page.player));
}

function wireControls({ el, player }) {
  const { toggleButton, stage, seekBar } = el;
  const noteActivity = () => noteUserActivity(player);
  toggleButton?.addEventListener('click', (event) => {
    event.stopPropagation();
    togglePlayback(player);
  });
  stage?.addEventListener('pointermove', noteActivity);
  stage?.addEventListener('click', (event) => {
    if (!isInside(event.target, 'button, input, select')) noteActivity();
  });
  seekBar?.addEventListener('input', () => dragSeek(player, seekBar.value));
  seekBar?.addEventListener('change', () => endSeekDrag(player));
}

function wirePlayingPage(page) {
  const { stage } = page.el;
  wireReloads(page);
  wireTeardown(page);
  wireDrag(page);
  document.addEventListener('keydown', page.onKeydown);
  window.addEventListener('resize', page.onResize);
  if (typeof ResizeObserver === 'function' && stage) {
    page.resizeObserver = new ResizeObserver(() => fitVideoFrame(page));
    page.resizeObserver.observe(stage);
  }
  wireVideo(page);
  wireControls(page);
}

// --- start ---------------------------------------------------------------

export function startPlayerController(root, params, embeddable) {
  const el = findElements(root);
  const { video, errorMessage, openButton, seekBar } = el;
  // The page's record: its elements, the player state, and the listeners
  // that its teardown removes.
  const page = {
    desktop: isDesktopRuntime(),
    el,
    player: null,
    resizeObserver: null,
    onKeydown: (event) => handlePlayerKeydown(page, event),
    onResize: () => fitVideoFrame(page),
  };
  page.player = openPlayer({
    params,
    embeddable,
    media: video,
    openSource: (hooks) => createPlayerSource({ params, kind: params.streamKind, video, hooks }),
    view: pageView(page),
    report: page.desktop ? sendReport : null,
  });
  const state = () => page.player.playerState;

  openButton?.addEventListener('click', () => openExternally(page.player.load.currentSourceUrl));

  if (!embeddable || !video) {
    if (errorMessage && !embeddable) errorMessage.textContent = NOT_EMBEDDABLE_TEXT;
    startPlayer(page.player);
    if (seekBar) seekBar.disabled = true;
    wireTeardown(page);
    return { state };
  }

  wirePlayingPage(page);
  startPlayer(page.player);
  return { state };
}
