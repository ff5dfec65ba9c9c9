// The main window page: one page state (a copy of the core's state plus the
// page's own flags), drawn from after every change, and the handler behind
// every control. It reaches the core only through the shell's invoke and
// listen.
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

// The page's state: the core's last snapshot, what the page shows of its
// own (the view, the device name editor, the busy pill and banner, the
// removal and update dialogs, the toast, the thumbnails) and the little it
// keeps for itself. The views draw from it as it is.
const page = {
  snapshot: null,
  currentView: 'cast',
  editingDeviceName: false,
  // The device name's field takes the keys once it is next drawn.
  focusDeviceName: false,
  busyLabel: '',
  errorText: '',
  pendingMediaRemovalId: null,
  pendingDownloadRemovalId: null,
  deleteDownloadedFile: false,
  toastMessage: '',
  toastKind: 'success',
  toastTimer: null,
  updateContext: null,
  availableUpdate: null,
  updateDialogOpen: false,
  checkingForUpdate: false,
  installingUpdate: false,
  thumbnailCache: new Map(),
  // The brand mark's address, as the build named it.
  markUrl,
  // The clicks on the Cast tab that switch the hidden downloads view on.
  gestureStreakStart: null,
  gestureLastClick: null,
  playerWindowCounter: 0,
  // Each download's status in the last snapshot, to notice completions.
  lastTaskStatuses: new Map(),
};

const receivedItems = () => listOf(page.snapshot?.receivedItems);
const downloadTasks = (from = page.snapshot) => listOf(from?.downloads);
const errorAsText = (error) => String(error);

// ---- render ------------------------------------------------------------------

// Brings the pending removals and the view in line with the snapshot, and
// gives back what the open dialogs show.
function alignStateWithSnapshot() {
  const task = downloadTasks().find((t) => t.id === page.pendingDownloadRemovalId) ?? null;
  const item = receivedItems().find((i) => i.id === page.pendingMediaRemovalId) ?? null;
  if (!task) page.pendingDownloadRemovalId = null;
  if (!item) page.pendingMediaRemovalId = null;
  if (task && !mayHaveDownloadFile(task)) page.deleteDownloadedFile = false;
  if (!downloadsEnabled(page.snapshot) && page.currentView === 'downloads') page.currentView = 'cast';
  return { item, task };
}

// The render asked for and not drawn yet (its frame and its fallback
// timer), and the markup in #app with the view it shows.
const drawing = { pending: false, frame: 0, timer: null, shownMarkup: null, shownView: null };

// Asks for a render. Every render asked for before the next animation frame
// is drawn once, in that frame, from the state as it is then.
function renderMainWindow() {
  if (drawing.pending) return;
  drawing.pending = true;
  drawing.frame = requestAnimationFrame(drawMainWindow);
  drawing.timer = setTimeout(drawMainWindow, RENDER_FALLBACK_MS);
}

function rememberScroll() {
  if (drawing.shownView !== page.currentView || !Object.hasOwn(VIEW_SCROLLERS, page.currentView)) return null;
  const region = app.querySelector(VIEW_SCROLLERS[page.currentView]);
  return region ? { view: page.currentView, top: region.scrollTop, left: region.scrollLeft } : null;
}

function restoreScroll(scroll) {
  if (!scroll || scroll.view !== page.currentView) return;
  const region = app.querySelector(VIEW_SCROLLERS[page.currentView]);
  if (!region) return;
  region.scrollTop = Math.min(scroll.top, Math.max(0, region.scrollHeight - region.clientHeight));
  region.scrollLeft = Math.min(scroll.left, Math.max(0, region.scrollWidth - region.clientWidth));
}

// Draws the page. Markup equal to what is shown changes nothing in the page;
// otherwise only the nodes whose markup changed are replaced, so a control
// pressed while a state event arrives is still there when it is released.
function drawMainWindow() {
  if (drawing.pending) {
    drawing.pending = false;
    cancelAnimationFrame(drawing.frame);
    clearTimeout(drawing.timer);
    drawing.timer = null;
  }
  const scroll = rememberScroll();
  const dark = darkThemeOn(page.snapshot);
  document.documentElement.classList.toggle('theme-dark', dark);
  document.documentElement.classList.toggle('theme-light', !dark);
  const removal = alignStateWithSnapshot();
  const markup = pageMarkup(page, removal, new Date());
  if (markup !== drawing.shownMarkup) {
    patchContent(app, markup);
    drawing.shownMarkup = markup;
    bindMainWindowHandlers();
    restoreScroll(scroll);
  }
  if (page.focusDeviceName) {
    page.focusDeviceName = false;
    const input = app.querySelector('[data-device-name]');
    input?.focus();
    input?.select();
  }
  drawing.shownView = page.currentView;
  loadThumbnails(page.snapshot);
}

// ---- state and commands ------------------------------------------------------------

function showToast(message, kind = 'success') {
  page.toastMessage = message;
  page.toastKind = kind;
  if (page.toastTimer !== null) clearTimeout(page.toastTimer);
  page.toastTimer = setTimeout(() => {
    page.toastMessage = '';
    page.toastTimer = null;
    renderMainWindow();
  }, TOAST_DURATION_MS);
  renderMainWindow();
}

function applySnapshot(next, { notifyDownloadCompletion = false } = {}) {
  const tasks = downloadTasks(next);
  if (notifyDownloadCompletion) {
    for (const task of tasks) {
      const before = page.lastTaskStatuses.get(task.id);
      if (task.status === 'completed' && before !== undefined && before !== 'completed') showToast('Download complete', 'success');
    }
  }
  page.snapshot = next;
  page.lastTaskStatuses = new Map(tasks.map((task) => [task.id, task.status]));
}

async function refreshAppState(clearError = true, notifyDownloadCompletion = true) {
  try {
    const reply = await invoke('get_app_state');
    applySnapshot(reply, { notifyDownloadCompletion });
    if (clearError) page.errorText = '';
  } catch (error) {
    page.errorText = errorAsText(error);
  }
  renderMainWindow();
}

async function loadUpdateContext() {
  try {
    page.updateContext = (await invoke('get_update_context')) ?? null;
  } catch {
    page.updateContext = null;
  }
}

async function runBusyAction(label, action) {
  page.busyLabel = label;
  page.errorText = '';
  renderMainWindow();
  let succeeded = true;
  try {
    const reply = await action();
    if (!reply) await refreshAppState(true, true);
    else applySnapshot(reply, { notifyDownloadCompletion: true });
  } catch (error) {
    succeeded = false;
    page.errorText = errorAsText(error);
    await refreshAppState(false, true);
  }
  page.busyLabel = '';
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
  page.playerWindowCounter += 1;
  return playerWindowLabel(id, Date.now(), page.playerWindowCounter);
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
    page.errorText = errorAsText(event.payload);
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
  if (page.thumbnailCache.get(id)?.key !== key) return;
  let src;
  try {
    src = toJpegDataUrl(reply);
  } catch {
    markThumbnailFailed(id, key);
    return;
  }
  page.thumbnailCache.set(id, { status: 'loaded', key, src });
  renderMainWindow();
}

function markThumbnailFailed(id, key) {
  if (page.thumbnailCache.get(id)?.key === key) page.thumbnailCache.set(id, { status: 'failed', key });
  renderMainWindow();
}

function loadThumbnails(from) {
  if (!from || page.currentView !== 'downloads' || !isDesktopRuntime()) return;
  for (const task of downloadTasks(from)) {
    if (!isThumbnailCandidate(task)) {
      page.thumbnailCache.delete(task.id);
      continue;
    }
    const key = thumbnailKey(task);
    if (page.thumbnailCache.get(task.id)?.key === key) continue;
    page.thumbnailCache.set(task.id, { status: 'loading', key });
    requestThumbnail(task.id, key);
  }
}

// ---- actions ---------------------------------------------------------------------------

async function checkForUpdate() {
  if (page.checkingForUpdate || page.installingUpdate) return;
  page.checkingForUpdate = true;
  page.errorText = '';
  renderMainWindow();
  try {
    const reply = await invoke('check_windows_update');
    if (reply?.status === 'updateAvailable') {
      page.availableUpdate = reply.update ?? null;
      page.updateDialogOpen = true;
      showToast('Update available', 'info');
    } else {
      page.availableUpdate = null;
      page.updateDialogOpen = false;
      showToast('Mirava is up to date', 'success');
    }
  } catch (error) {
    showToast(errorAsText(error), 'error');
  }
  page.checkingForUpdate = false;
  renderMainWindow();
}

async function installUpdate(update) {
  if (page.installingUpdate) return;
  page.installingUpdate = true;
  page.errorText = '';
  renderMainWindow();
  try {
    // On success the application exits; the dialog reads "Updating..." until then.
    await invoke('download_and_install_windows_update', { update });
  } catch (error) {
    page.installingUpdate = false;
    showToast(errorAsText(error), 'error');
  }
}

async function removeMediaItemAndDownload(id) {
  const item = receivedItems().find((i) => i.id === id);
  if (item) {
    const related = findRelatedDownload(page.snapshot, item);
    if (isActiveDownload(related)) await invoke('stop_download', { id: related.id });
  }
  return invoke('remove_media_item', { id });
}

function saveDeviceName() {
  const input = app.querySelector('[data-device-name]');
  const name = input ? input.value.trim() : '';
  const wasRunning = page.snapshot?.service?.isRunning === true;
  return runBusyAction('Saving device name', async () => {
    const reply = await invoke('set_device_name', { deviceName: name });
    page.editingDeviceName = false;
    // A running receiver keeps its old name until it starts again.
    return wasRunning ? invoke('restart_receiver') : reply;
  });
}

async function trackDownloadsEnableGesture() {
  if (downloadsEnabled(page.snapshot)) {
    page.gestureStreakStart = null;
    page.gestureLastClick = null;
    return;
  }
  const now = Date.now();
  if (page.gestureLastClick !== null && now - page.gestureLastClick <= DOWNLOADS_GESTURE_MAX_GAP_MS) {
    if (page.gestureStreakStart === null) page.gestureStreakStart = page.gestureLastClick;
  } else {
    page.gestureStreakStart = now;
  }
  page.gestureLastClick = now;
  if (now - page.gestureStreakStart < DOWNLOADS_GESTURE_DURATION_MS) return;
  page.gestureStreakStart = null;
  page.gestureLastClick = null;
  if (await runBusyAction('Enabling Downloads', () => invoke('set_downloads_enabled', { enabled: true }))) {
    showToast('Downloads enabled', 'success');
  }
}

function closeRemovalDialogs() {
  page.pendingMediaRemovalId = null;
  page.pendingDownloadRemovalId = null;
  page.deleteDownloadedFile = false;
  renderMainWindow();
}

function closeUpdateDialog() {
  page.updateDialogOpen = false;
  renderMainWindow();
}

// ---- binding -----------------------------------------------------------------------

const ACTIONS = {
  'edit-device': () => {
    page.editingDeviceName = true;
    page.focusDeviceName = true;
    renderMainWindow();
  },
  'cancel-device': () => { page.editingDeviceName = false; renderMainWindow(); },
  'save-device': () => saveDeviceName(),
  'toggle-autoplay': () => runBusyAction('Saving Auto Play', () => invoke('set_auto_play', { enabled: !(page.snapshot?.settings?.autoPlay === true) })),
  'toggle-darkmode': () => runBusyAction('Saving Dark Mode', () => invoke('set_dark_mode', { enabled: !darkThemeOn(page.snapshot) })),
  'check-update': () => checkForUpdate(),
  'show-update': () => {
    if (!page.availableUpdate) return;
    page.updateDialogOpen = true;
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
    page.currentView = view;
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
    if (!downloadsEnabled(page.snapshot)) return;
    page.currentView = 'downloads';
    runBusyAction('Starting download', () => invoke('start_download', { itemId }));
  }));
  each('[data-stop-download]', 'click', valueHandler('data-stop-download', (id) => {
    runBusyAction('Stopping download', () => invoke('stop_download', { id }));
  }));
  each('[data-remove-media]', 'click', valueHandler('data-remove-media', (id) => {
    page.pendingMediaRemovalId = id;
    page.pendingDownloadRemovalId = null;
    renderMainWindow();
  }));
  each('[data-remove-download]', 'click', valueHandler('data-remove-download', (id) => {
    page.pendingMediaRemovalId = null;
    page.pendingDownloadRemovalId = id;
    page.deleteDownloadedFile = false;
    renderMainWindow();
  }));
  each('[data-confirm-dialog]', 'click', (event) => event.stopPropagation());
  each('[data-confirm-dialog]', 'keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    // Escape closes whichever dialog is open, the update dialog included.
    page.updateDialogOpen = false;
    closeRemovalDialogs();
  });
  each('[data-cancel-remove-media]', 'click', closeRemovalDialogs);
  each('[data-cancel-remove-download]', 'click', closeRemovalDialogs);
  each('[data-confirm-remove-media]', 'click', (event, element) => {
    const id = element.getAttribute('data-confirm-remove-media') ?? '';
    page.pendingMediaRemovalId = null;
    if (!id) {
      renderMainWindow();
      return;
    }
    runBusyAction('Removing item', () => removeMediaItemAndDownload(id));
  });
  each('[data-delete-download-file]', 'change', (event, element) => { page.deleteDownloadedFile = element.checked; });
  each('[data-confirm-remove-download]', 'click', (event, element) => {
    const id = element.getAttribute('data-confirm-remove-download') ?? '';
    const deleteFile = page.deleteDownloadedFile;
    page.pendingDownloadRemovalId = null;
    page.deleteDownloadedFile = false;
    if (!id) {
      renderMainWindow();
      return;
    }
    runBusyAction('Removing download', () => invoke('remove_download', { id, deleteFile }));
  });
  each('[data-cancel-update]', 'click', closeUpdateDialog);
  each('[data-confirm-update]', 'click', () => {
    if (page.availableUpdate && !page.installingUpdate) installUpdate(page.availableUpdate);
  });
  if (isDesktopRuntime()) each('[data-window-drag-region]', 'mousedown', startWindowDrag);
  for (const element of app.querySelectorAll('*')) boundElements.add(element);
  app.querySelector('.confirm-button.cancel')?.focus();
}

// ---- start-up -----------------------------------------------------------------------

function enterDemoMode() {
  page.updateContext = mockUpdateContext();
  const mode = new URLSearchParams(window.location.search).get('demo');
  applySnapshot(mockAppState(mode, Date.now()), { notifyDownloadCompletion: false });
  if (mode === 'downloads') page.currentView = 'downloads';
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
      page.currentView = 'cast';
      renderMainWindow();
      const autoPlay = page.snapshot ? page.snapshot.settings?.autoPlay === true : true;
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
