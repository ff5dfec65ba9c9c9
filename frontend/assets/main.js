// The main window page: one copy of the core's state plus a few page-only
// flags, drawn from them after every change, and the handler behind every
// control. It reaches the core only through the shell's invoke and listen.
import markUrl from './mirava_mark.png';
import { getCurrent, invoke, isDesktopRuntime, isHlsUrl, listen, LogicalPosition, shouldAnalyzeStreamKind, WebviewWindow } from './media.js';
import { mockAppState, mockUpdateContext } from './main_demo.js';
import {
  buildPlayerUrl,
  downloadAsMediaItem,
  findRelatedDownload,
  isActiveDownload,
  isPlayableDownload,
  isThumbnailCandidate,
  listOf,
  mayHaveDownloadFile,
  playerWindowLabel,
  thumbnailKey,
  toJpegDataUrl,
} from './main_rules.js';
import { patchContent } from './main_patch.js';
import { darkThemeOn, downloadsEnabled, pageMarkup } from './main_views.js';

const TOAST_DURATION_MS = 2000;
const DOWNLOADS_GESTURE_MAX_GAP_MS = 1000;
const DOWNLOADS_GESTURE_DURATION_MS = 10000;
// A page that gets no animation frames (a hidden window) still draws, this
// long after the first render it was asked for.
const RENDER_FALLBACK_MS = 250;
// The element of each view whose scroll offsets a render carries over.
const VIEW_SCROLLERS = { cast: '.page-section', downloads: '.download-scroll-region' };

const app = document.getElementById('app');
if (!app) throw new Error('Missing #app root');

let snapshot = null;
let currentView = 'cast';
let editingDeviceName = false;
let busyLabel = '';
let errorText = '';
let pendingMediaRemovalId = null;
let pendingDownloadRemovalId = null;
let deleteDownloadedFile = false;
let gestureStreakStart = null;
let gestureLastClick = null;
let toastMessage = '';
let toastKind = 'success';
let toastTimer = null;
let playerWindowCounter = 0;
let lastTaskStatuses = new Map();
const thumbnailCache = new Map();
let updateContext = null;
let availableUpdate = null;
let updateDialogOpen = false;
let checkingForUpdate = false;
let installingUpdate = false;

const receivedItems = () => listOf(snapshot?.receivedItems);
const downloadTasks = (from = snapshot) => listOf(from?.downloads);
const errorAsText = (error) => String(error);

// ---- render ------------------------------------------------------------------

// Brings the pending removals and the view in line with the snapshot, and
// gives back what the open dialogs show.
function alignStateWithSnapshot() {
  const task = downloadTasks().find((t) => t.id === pendingDownloadRemovalId) ?? null;
  const item = receivedItems().find((i) => i.id === pendingMediaRemovalId) ?? null;
  if (!task) pendingDownloadRemovalId = null;
  if (!item) pendingMediaRemovalId = null;
  if (task && !mayHaveDownloadFile(task)) deleteDownloadedFile = false;
  if (!downloadsEnabled(snapshot) && currentView === 'downloads') currentView = 'cast';
  return { item, task };
}

let renderPending = false;
let renderFrame = 0;
let renderTimer = null;
// The markup in #app, and the view it shows.
let shownMarkup = null;
let shownView = null;

// Asks for a render. Every render asked for before the next animation frame
// is drawn once, in that frame, from the state as it is then.
function renderMainWindow() {
  if (renderPending) return;
  renderPending = true;
  renderFrame = requestAnimationFrame(drawMainWindow);
  renderTimer = setTimeout(drawMainWindow, RENDER_FALLBACK_MS);
}

function rememberScroll() {
  if (shownView !== currentView || !Object.hasOwn(VIEW_SCROLLERS, currentView)) return null;
  const region = app.querySelector(VIEW_SCROLLERS[currentView]);
  return region ? { view: currentView, top: region.scrollTop, left: region.scrollLeft } : null;
}

function restoreScroll(scroll) {
  if (!scroll || scroll.view !== currentView) return;
  const region = app.querySelector(VIEW_SCROLLERS[currentView]);
  if (!region) return;
  region.scrollTop = Math.min(scroll.top, Math.max(0, region.scrollHeight - region.clientHeight));
  region.scrollLeft = Math.min(scroll.left, Math.max(0, region.scrollWidth - region.clientWidth));
}

// Draws the page. Markup equal to what is shown changes nothing in the page;
// otherwise only the nodes whose markup changed are replaced, so a control
// pressed while a state event arrives is still there when it is released.
function drawMainWindow() {
  if (renderPending) {
    renderPending = false;
    cancelAnimationFrame(renderFrame);
    clearTimeout(renderTimer);
    renderTimer = null;
  }
  const scroll = rememberScroll();
  const dark = darkThemeOn(snapshot);
  document.documentElement.classList.toggle('theme-dark', dark);
  document.documentElement.classList.toggle('theme-light', !dark);
  const removal = alignStateWithSnapshot();
  const markup = pageMarkup({
    snapshot, currentView, busyLabel, errorText, editingDeviceName, deleteDownloadedFile, updateContext,
    availableUpdate, updateDialogOpen, checkingForUpdate, installingUpdate, toastMessage, toastKind, thumbnailCache, markUrl,
  }, removal, new Date());
  if (markup !== shownMarkup) {
    patchContent(app, markup);
    shownMarkup = markup;
    bindMainWindowHandlers();
    restoreScroll(scroll);
  }
  shownView = currentView;
  loadThumbnails(snapshot);
}

// ---- state and commands ------------------------------------------------------------

function showToast(message, kind = 'success') {
  toastMessage = message;
  toastKind = kind;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastMessage = '';
    toastTimer = null;
    renderMainWindow();
  }, TOAST_DURATION_MS);
  renderMainWindow();
}

function applySnapshot(next, { notifyDownloadCompletion = false } = {}) {
  const tasks = downloadTasks(next);
  if (notifyDownloadCompletion) {
    for (const task of tasks) {
      const before = lastTaskStatuses.get(task.id);
      if (task.status === 'completed' && before !== undefined && before !== 'completed') showToast('Download complete', 'success');
    }
  }
  snapshot = next;
  lastTaskStatuses = new Map(tasks.map((task) => [task.id, task.status]));
}

async function refreshAppState(clearError = true, notifyDownloadCompletion = true) {
  try {
    const reply = await invoke('get_app_state');
    applySnapshot(reply, { notifyDownloadCompletion });
    if (clearError) errorText = '';
  } catch (error) {
    errorText = errorAsText(error);
  }
  renderMainWindow();
}

async function loadUpdateContext() {
  try {
    updateContext = (await invoke('get_update_context')) ?? null;
  } catch {
    updateContext = null;
  }
}

async function runBusyAction(label, action) {
  busyLabel = label;
  errorText = '';
  renderMainWindow();
  let succeeded = true;
  try {
    const reply = await action();
    if (!reply) await refreshAppState(true, true);
    else applySnapshot(reply, { notifyDownloadCompletion: true });
  } catch (error) {
    succeeded = false;
    errorText = errorAsText(error);
    await refreshAppState(false, true);
  }
  busyLabel = '';
  renderMainWindow();
  return succeeded;
}

// ---- the player hand-off ---------------------------------------------------------------

async function enrichMediaItem(item) {
  const url = item.url;
  let streamKind = item.streamKind;
  let variants = Array.isArray(item.variants) ? item.variants : [];
  if (shouldAnalyzeStreamKind(String(url ?? ''))) {
    try {
      streamKind = await invoke('analyze_stream_kind', { url });
    } catch {
      streamKind = item.streamKind;
    }
  }
  if (variants.length === 0 && isHlsUrl(String(url ?? ''))) {
    try {
      const reply = await invoke('analyze_hls_variants', { url });
      variants = Array.isArray(reply) ? reply : [];
    } catch {
      variants = Array.isArray(item.variants) ? item.variants : [];
    }
  }
  return { ...item, streamKind, variants };
}

function makePlayerWindowLabel(id) {
  playerWindowCounter += 1;
  return playerWindowLabel(id, Date.now(), playerWindowCounter);
}

async function openPlayerWindow(item, autoPlay, preparedStream = null) {
  if (!item || typeof item !== 'object') return;
  if (!isDesktopRuntime()) {
    try {
      window.open(buildPlayerUrl(item, autoPlay, preparedStream), '_blank', 'noopener,noreferrer');
    } catch {
      // A browser that refuses the tab leaves the page as it is.
    }
    return;
  }
  const enriched = await enrichMediaItem(item);
  const url = buildPlayerUrl(enriched, autoPlay, preparedStream);
  const label = makePlayerWindowLabel(enriched.id);
  const handle = new WebviewWindow(label, {
    url,
    title: enriched.title || 'Mirava Player',
    width: 800,
    height: 600,
    minWidth: 640,
    minHeight: 420,
    center: true,
    resizable: true,
    decorations: true,
    titleBarStyle: 'overlay',
    hiddenTitle: true,
    trafficLightPosition: new LogicalPosition(16, 18),
    focus: true,
  });
  handle.once('lumex://error', (event) => {
    errorText = errorAsText(event.payload);
    renderMainWindow();
  });
}

// ---- thumbnails ------------------------------------------------------------------------

async function requestThumbnail(id, key) {
  let reply;
  try {
    reply = await invoke('download_thumbnail', { id });
  } catch {
    markThumbnailFailed(id, key);
    return;
  }
  if (thumbnailCache.get(id)?.key !== key) return;
  let src;
  try {
    src = toJpegDataUrl(reply);
  } catch {
    markThumbnailFailed(id, key);
    return;
  }
  thumbnailCache.set(id, { status: 'loaded', key, src });
  renderMainWindow();
}

function markThumbnailFailed(id, key) {
  if (thumbnailCache.get(id)?.key === key) thumbnailCache.set(id, { status: 'failed', key });
  renderMainWindow();
}

function loadThumbnails(from) {
  if (!from || currentView !== 'downloads' || !isDesktopRuntime()) return;
  for (const task of downloadTasks(from)) {
    if (!isThumbnailCandidate(task)) {
      thumbnailCache.delete(task.id);
      continue;
    }
    const key = thumbnailKey(task);
    if (thumbnailCache.get(task.id)?.key === key) continue;
    thumbnailCache.set(task.id, { status: 'loading', key });
    requestThumbnail(task.id, key);
  }
}

// ---- actions ---------------------------------------------------------------------------

async function checkForUpdate() {
  if (checkingForUpdate || installingUpdate) return;
  checkingForUpdate = true;
  errorText = '';
  renderMainWindow();
  try {
    const reply = await invoke('check_windows_update');
    if (reply?.status === 'updateAvailable') {
      availableUpdate = reply.update ?? null;
      updateDialogOpen = true;
      showToast('Update available', 'info');
    } else {
      availableUpdate = null;
      updateDialogOpen = false;
      showToast('Mirava is up to date', 'success');
    }
  } catch (error) {
    showToast(errorAsText(error), 'error');
  }
  checkingForUpdate = false;
  renderMainWindow();
}

async function installUpdate(update) {
  if (installingUpdate) return;
  installingUpdate = true;
  errorText = '';
  renderMainWindow();
  try {
    // On success the application exits; the dialog reads "Updating..." until then.
    await invoke('download_and_install_windows_update', { update });
  } catch (error) {
    installingUpdate = false;
    showToast(errorAsText(error), 'error');
  }
}

async function removeMediaItemAndDownload(id) {
  const item = receivedItems().find((i) => i.id === id);
  if (item) {
    const related = findRelatedDownload(snapshot, item);
    if (isActiveDownload(related)) await invoke('stop_download', { id: related.id });
  }
  return invoke('remove_media_item', { id });
}

function saveDeviceName() {
  const input = app.querySelector('[data-device-name]');
  const name = input ? input.value.trim() : '';
  const wasRunning = snapshot?.service?.isRunning === true;
  return runBusyAction('Saving device name', async () => {
    const reply = await invoke('set_device_name', { deviceName: name });
    editingDeviceName = false;
    // A running receiver keeps its old name until it starts again.
    return wasRunning ? invoke('restart_receiver') : reply;
  });
}

async function trackDownloadsEnableGesture() {
  if (downloadsEnabled(snapshot)) {
    gestureStreakStart = null;
    gestureLastClick = null;
    return;
  }
  const now = Date.now();
  if (gestureLastClick !== null && now - gestureLastClick <= DOWNLOADS_GESTURE_MAX_GAP_MS) {
    if (gestureStreakStart === null) gestureStreakStart = gestureLastClick;
  } else {
    gestureStreakStart = now;
  }
  gestureLastClick = now;
  if (now - gestureStreakStart < DOWNLOADS_GESTURE_DURATION_MS) return;
  gestureStreakStart = null;
  gestureLastClick = null;
  if (await runBusyAction('Enabling Downloads', () => invoke('set_downloads_enabled', { enabled: true }))) {
    showToast('Downloads enabled', 'success');
  }
}

function closeRemovalDialogs() {
  pendingMediaRemovalId = null;
  pendingDownloadRemovalId = null;
  deleteDownloadedFile = false;
  renderMainWindow();
}

function closeUpdateDialog() {
  updateDialogOpen = false;
  renderMainWindow();
}

// ---- binding -----------------------------------------------------------------------

const ACTIONS = {
  'edit-device': () => { editingDeviceName = true; renderMainWindow(); },
  'cancel-device': () => { editingDeviceName = false; renderMainWindow(); },
  'save-device': () => saveDeviceName(),
  'toggle-autoplay': () => runBusyAction('Saving Auto Play', () => invoke('set_auto_play', { enabled: !(snapshot?.settings?.autoPlay === true) })),
  'toggle-darkmode': () => runBusyAction('Saving Dark Mode', () => invoke('set_dark_mode', { enabled: !darkThemeOn(snapshot) })),
  'check-update': () => checkForUpdate(),
  'show-update': () => {
    if (!availableUpdate) return;
    updateDialogOpen = true;
    renderMainWindow();
  },
  'open-download-dir': () => runBusyAction('Opening folder', () => invoke('open_download_directory')),
  restart: () => runBusyAction('Restarting receiver', () => invoke('restart_receiver')),
};

const DRAG_EXEMPT = 'button, input, textarea, select, a, [role="button"], [data-window-no-drag]';
const ROW_CONTROLS = 'button, input, a';

// Elements that a render kept have their handlers already.
const boundElements = new WeakSet();

function each(selector, event, handler) {
  for (const element of app.querySelectorAll(selector)) {
    if (!boundElements.has(element)) element.addEventListener(event, (e) => handler(e, element));
  }
}

function valueHandler(attribute, handler) {
  return (event, element) => {
    const value = element.getAttribute(attribute) ?? '';
    if (value) handler(value, event);
  };
}

function playDownloadRow(event, element) {
  if (event.target instanceof Element && event.target.closest(ROW_CONTROLS)) return;
  if (event.type === 'keydown') {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
  }
  const task = downloadTasks().find((t) => t.id === element.getAttribute('data-play-download-row'));
  if (task && isPlayableDownload(task)) openPlayerWindow(downloadAsMediaItem(task), true);
}

function startWindowDrag(event) {
  if (event.button !== 0) return;
  if (event.target instanceof Element && event.target.closest(DRAG_EXEMPT)) return;
  event.preventDefault();
  try {
    getCurrent().startDragging().catch(() => {});
  } catch {
    // No window to drag: nothing to do.
  }
}

function bindMainWindowHandlers() {
  each('[data-tab]', 'click', (event, element) => {
    const view = element.getAttribute('data-tab');
    if (view === 'cast') trackDownloadsEnableGesture();
    currentView = view;
    renderMainWindow();
  });
  each('[data-action]', 'click', (event, element) => {
    const action = element.getAttribute('data-action');
    if (Object.hasOwn(ACTIONS, action)) ACTIONS[action]();
  });
  each('[data-device-name]', 'keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    saveDeviceName();
  });
  each('[data-play-media]', 'click', valueHandler('data-play-media', (id) => {
    const item = receivedItems().find((i) => i.id === id);
    if (item) openPlayerWindow(item, true);
  }));
  each('[data-play-download-row]', 'click', playDownloadRow);
  each('[data-play-download-row]', 'keydown', playDownloadRow);
  each('[data-download]', 'click', valueHandler('data-download', (itemId) => {
    if (!downloadsEnabled(snapshot)) return;
    currentView = 'downloads';
    runBusyAction('Starting download', () => invoke('start_download', { itemId }));
  }));
  each('[data-stop-download]', 'click', valueHandler('data-stop-download', (id) => {
    runBusyAction('Stopping download', () => invoke('stop_download', { id }));
  }));
  each('[data-remove-media]', 'click', valueHandler('data-remove-media', (id) => {
    pendingMediaRemovalId = id;
    pendingDownloadRemovalId = null;
    renderMainWindow();
  }));
  each('[data-remove-download]', 'click', valueHandler('data-remove-download', (id) => {
    pendingMediaRemovalId = null;
    pendingDownloadRemovalId = id;
    deleteDownloadedFile = false;
    renderMainWindow();
  }));
  each('[data-confirm-dialog]', 'click', (event) => event.stopPropagation());
  each('[data-confirm-dialog]', 'keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    // Escape closes whichever dialog is open, the update dialog included.
    updateDialogOpen = false;
    closeRemovalDialogs();
  });
  each('[data-cancel-remove-media]', 'click', closeRemovalDialogs);
  each('[data-cancel-remove-download]', 'click', closeRemovalDialogs);
  each('[data-confirm-remove-media]', 'click', (event, element) => {
    const id = element.getAttribute('data-confirm-remove-media') ?? '';
    pendingMediaRemovalId = null;
    if (!id) {
      renderMainWindow();
      return;
    }
    runBusyAction('Removing item', () => removeMediaItemAndDownload(id));
  });
  each('[data-delete-download-file]', 'change', (event, element) => { deleteDownloadedFile = element.checked; });
  each('[data-confirm-remove-download]', 'click', (event, element) => {
    const id = element.getAttribute('data-confirm-remove-download') ?? '';
    const deleteFile = deleteDownloadedFile;
    pendingDownloadRemovalId = null;
    deleteDownloadedFile = false;
    if (!id) {
      renderMainWindow();
      return;
    }
    runBusyAction('Removing download', () => invoke('remove_download', { id, deleteFile }));
  });
  each('[data-cancel-update]', 'click', closeUpdateDialog);
  each('[data-confirm-update]', 'click', () => {
    if (availableUpdate && !installingUpdate) installUpdate(availableUpdate);
  });
  if (isDesktopRuntime()) each('[data-window-drag-region]', 'mousedown', startWindowDrag);
  for (const element of app.querySelectorAll('*')) boundElements.add(element);
  app.querySelector('.confirm-button.cancel')?.focus();
}

// ---- start-up -----------------------------------------------------------------------

function enterDemoMode() {
  updateContext = mockUpdateContext();
  const mode = new URLSearchParams(window.location.search).get('demo');
  applySnapshot(mockAppState(mode, Date.now()), { notifyDownloadCompletion: false });
  if (mode === 'downloads') currentView = 'downloads';
  renderMainWindow();
}

async function bootMainWindow() {
  // The first render is drawn at once, before any command has answered.
  drawMainWindow();
  if (!isDesktopRuntime()) {
    enterDemoMode();
    return;
  }
  try {
    await listen('mirava-state', (event) => {
      applySnapshot(event.payload, { notifyDownloadCompletion: true });
      renderMainWindow();
    });
    await listen('mirava-play', (event) => {
      currentView = 'cast';
      renderMainWindow();
      const autoPlay = snapshot ? snapshot.settings?.autoPlay === true : true;
      openPlayerWindow(event.payload?.item, autoPlay, event.payload?.preparedStream ?? null);
    });
  } catch {
    return;
  }
  await loadUpdateContext();
  await refreshAppState(true, false);
  await runBusyAction('Starting receiver', () => invoke('start_receiver'));
}

bootMainWindow();
