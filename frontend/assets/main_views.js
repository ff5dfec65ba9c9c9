// The main window's markup, built from the page state as text. Every text
// that comes from the state is escaped here; fixed texts, classes and ids
// are written as they are.
import { icons } from './main_icons.js';
import {
  clampProgress,
  downloadDisplayTitle,
  downloadMetaLine,
  escapeHtml,
  findRelatedDownload,
  hasDownloadedOutput,
  isActiveDownload,
  isPlayableDownload,
  isThumbnailCandidate,
  kindClass,
  kindLabel,
  listOf,
  mayHaveDownloadFile,
  progressPercent,
  relatedDownloadText,
  statusTone,
  thumbnailKey,
} from './main_rules.js';

const esc = escapeHtml;
// Lookups by a value from the state never reach Object.prototype.
const pick = (table, key, fallback) => (Object.hasOwn(table, key) ? table[key] : fallback);

export const downloadsEnabled = (snapshot) => snapshot?.settings?.downloadsEnabled === true;
export const darkThemeOn = (snapshot) => (snapshot?.settings?.darkMode ?? true) !== false;
const autoPlayOn = (snapshot) => snapshot?.settings?.autoPlay === true;

function countText(count) {
  return count === 1 ? '1 item' : `${count} items`;
}

// ---- sidebar -----------------------------------------------------------------

function brand(state) {
  const enabled = downloadsEnabled(state.snapshot) ? ' feature-enabled' : '';
  return `<div class="brand"><img class="brand-mark" src="${esc(state.markUrl)}" alt="" /><div class="brand-name${enabled}">Mirava</div></div>`;
}

function navItem(view, label, count, icon, currentView) {
  const selected = view === currentView;
  return `<button class="nav-item${selected ? ' selected' : ''}" data-tab="${view}" aria-label="${label}, ${countText(count)}"${selected ? ' aria-current="page"' : ''}>`
    + `<span class="nav-icon" aria-hidden="true">${icon}</span><span>${label}</span>`
    + `${count > 0 ? `<span class="nav-count">${count}</span>` : ''}</button>`;
}

function navigation(state) {
  const { snapshot } = state;
  let items = navItem('cast', 'Cast Content', listOf(snapshot?.receivedItems).length, icons.cast, state.currentView);
  if (downloadsEnabled(snapshot)) {
    items += navItem('downloads', 'Downloads', listOf(snapshot?.downloads).length, icons.downloads, state.currentView);
  }
  return `<nav class="nav-list" aria-label="Main">${items}</nav>`;
}

function devicePanel(state) {
  const { snapshot } = state;
  if (!snapshot) {
    return '<section class="panel device-panel"><div class="panel-label">Preparing receiver</div>'
      + '<div class="skeleton-line"></div><div class="skeleton-line short"></div></section>';
  }
  const name = esc(snapshot.settings?.deviceName);
  if (!state.editingDeviceName) {
    return `<section class="panel device-panel"><div class="panel-label">Device Name</div><div class="device-name-row"><div class="device-name">${name}</div><button class="edit-button" data-action="edit-device">Edit</button></div></section>`;
  }
  return `<section class="panel device-panel"><div class="panel-label">Device Name</div><input class="device-input" data-device-name value="${name}" />`
    + '<div class="device-edit-actions"><button class="plain-link" data-action="cancel-device">Cancel</button><button class="plain-link accent" data-action="save-device">Save</button></div></section>';
}

function switchRow(label, action, on) {
  return `<button class="switch-row" data-action="${action}" aria-pressed="${on}" aria-label="${label} ${on ? 'On' : 'Off'}"><span>${label}</span><span class="switch${on ? ' on' : ''}"><span></span></span></button>`;
}

function updateRow(state) {
  if (state.updateContext?.platform !== 'windows') return '';
  const text = state.checkingForUpdate ? 'Checking' : state.availableUpdate ? 'Update' : 'Check';
  const action = state.availableUpdate ? 'show-update' : 'check-update';
  const disabled = state.checkingForUpdate || state.installingUpdate ? ' disabled' : '';
  return `<div class="update-row"><div class="update-copy"><span>Version</span><strong>${esc(state.updateContext.versionName)}</strong></div><button class="plain-link accent update-action" data-action="${action}"${disabled}>${text}</button></div>`;
}

function settingsPanel(state) {
  if (!state.snapshot) return '';
  return `<section class="panel settings-panel">${switchRow('Auto Play', 'toggle-autoplay', autoPlayOn(state.snapshot))}${switchRow('Dark Mode', 'toggle-darkmode', darkThemeOn(state.snapshot))}${updateRow(state)}</section>`;
}

// ---- shared pieces ---------------------------------------------------------------

function contentHeader(size, caption, title, count) {
  return `<header class="content-header ${size}" data-window-drag-region data-lumex-drag-region><div><div class="eyebrow">${caption}</div><h1>${title}</h1></div><div class="count-pill">${esc(count)}</div></header>`;
}

// ---- received media ------------------------------------------------------------

function usageGuide(snapshot) {
  const steps = [
    'Make sure your device and this computer are on the same network',
    'Open a video app on your device and look for the cast button',
    `Select "${snapshot.settings?.deviceName ?? ''}" from the list of available devices`,
  ];
  const rows = steps.map((text, i) => `<div class="instruction-row"><span>${i + 1}</span><p>${esc(text)}</p></div>`).join('');
  return `<article class="usage-guide"><div class="usage-title"><span class="usage-icon" aria-hidden="true">${icons.usage}</span><h2>Usage Guide</h2></div><div class="instruction-list">${rows}</div></article>`;
}

// The stopped card carries the control its text asks for.
const STOPPED_CARD = '<div class="empty-card"><h2>Receiver stopped</h2><p>Restart the receiver to accept casts.</p>'
  + '<button class="plain-link accent" data-action="restart">Restart Receiver</button></div>';

const KIND_ICONS = { live: icons.live, vod: icons.play };

function mediaActionButton(kind, attribute, value, title, label, icon) {
  return `<button class="media-action-button ${kind}" ${attribute}="${esc(value)}" title="${title}" aria-label="${label}">${icon}</button>`;
}

function mediaRow(item, snapshot) {
  const related = findRelatedDownload(snapshot, item);
  const kind = item.streamKind;
  const status = related
    ? `<span class="media-status ${statusTone(related.status)}"><i aria-hidden="true"></i>${esc(relatedDownloadText(related))}</span>`
    : '';
  let actions = '';
  if (downloadsEnabled(snapshot)) {
    actions += isActiveDownload(related)
      ? mediaActionButton('stop', 'data-stop-download', related.id, 'Stop', 'Stop download', icons.stop)
      : mediaActionButton('download', 'data-download', item.id, 'Download', 'Download media', icons.download);
  }
  actions += mediaActionButton('remove', 'data-remove-media', item.id, 'Remove', 'Remove item', icons.remove);
  actions += mediaActionButton('play', 'data-play-media', item.id, 'Play', 'Play media', icons.play);
  return `<article class="media-row"><div class="media-kind ${kindClass(kind)}"><span class="media-kind-icon" aria-hidden="true">${pick(KIND_ICONS, kind, icons.dot)}</span><span>${kindLabel(kind)}</span></div>`
    + `<div class="media-main"><strong>${esc(item.title)}</strong>${status}</div><div class="row-actions">${actions}</div></article>`;
}

export function receivedMediaView(snapshot) {
  if (!snapshot) return '<div class="empty-state">Loading receiver state...</div>';
  const items = listOf(snapshot.receivedItems);
  let body;
  if (items.length) body = `<div class="media-list">${items.map((item) => mediaRow(item, snapshot)).join('')}</div>`;
  else if (snapshot.service?.isRunning === true) body = usageGuide(snapshot);
  else body = STOPPED_CARD;
  return `<section class="page-section">${contentHeader('large', 'RECEIVED ITEMS', 'Cast Content', items.length)}${body}</section>`;
}

// ---- downloads -------------------------------------------------------------------

const PLACEHOLDER_ICONS = { completed: icons.play, failed: icons.warning, stopped: icons.stop };

function thumbnailBox(task, tone, cache) {
  const entry = cache.get(task.id);
  const shown = isThumbnailCandidate(task) && entry?.status === 'loaded' && entry.key === thumbnailKey(task);
  if (shown) {
    return `<div class="download-thumb ${tone} has-preview" aria-hidden="true"><img class="download-thumb-image" src="${esc(entry.src)}" alt="" /><span class="download-thumb-play">${icons.play}</span></div>`;
  }
  return `<div class="download-thumb ${tone}" aria-hidden="true">${pick(PLACEHOLDER_ICONS, task.status, icons.download)}</div>`;
}

function downloadButton(kind, attribute, title, label, icon) {
  return `<button class="download-icon-button ${kind}" ${attribute} title="${title}" aria-label="${label}">${icon}</button>`;
}

function downloadRow(task, cache, now) {
  const tone = statusTone(task.status);
  const playable = isPlayableDownload(task);
  const opener = playable
    ? `<article class="download-row ${tone} playable" data-play-download-row="${esc(task.id)}" role="button" tabindex="0" aria-label="Play ${esc(downloadDisplayTitle(task))}">`
    : `<article class="download-row ${tone}">`;
  const message = task.status === 'failed' || task.status === 'stopped' ? String(task.message ?? '') : '';
  const messageLine = message ? `<div class="download-message ${tone}">${esc(message)}</div>` : '';
  const progress = clampProgress(task.progress);
  const bar = task.status === 'downloading' && task.streamKind !== 'live' && progress > 0.001
    ? `<div class="progress-track"><span style="width: ${progressPercent(task.progress)}%"></span></div>`
    : '';
  let actions = '';
  if (isActiveDownload(task)) actions += downloadButton('stop', `data-stop-download="${esc(task.id)}"`, 'Stop', 'Stop download', icons.stop);
  if (hasDownloadedOutput(task)) actions += downloadButton('folder', 'data-action="open-download-dir"', 'Folder', 'Open downloads folder', icons.folder);
  actions += downloadButton('remove', `data-remove-download="${esc(task.id)}"`, 'Remove', 'Remove download', icons.remove);
  return `${opener}<div class="download-topline">${thumbnailBox(task, tone, cache)}<div class="download-main"><div class="download-title">${esc(task.item?.title)}</div>`
    + `<div class="download-meta ${tone}">${downloadMetaLine(task, now)}</div>${messageLine}</div></div>${bar}<div class="download-actions">${actions}</div></article>`;
}

function downloadGroup(title, tasks, cache, now) {
  if (!tasks.length) return '';
  return `<section class="download-group"><div class="group-title">${title}</div><div class="download-stack">${tasks.map((task) => downloadRow(task, cache, now)).join('')}</div></section>`;
}

export function downloadsView(snapshot, cache, now = new Date()) {
  const tasks = listOf(snapshot.downloads);
  let body;
  if (!tasks.length) {
    body = `<div class="downloads-empty"><span class="downloads-empty-icon" aria-hidden="true">${icons.emptyDownloads}</span><div>No Downloads</div></div>`;
  } else {
    const running = tasks.filter((task) => task.status !== 'completed');
    const done = tasks.filter((task) => task.status === 'completed');
    body = `<div class="download-layout">${downloadGroup('Downloading', running, cache, now)}${downloadGroup('Completed', done, cache, now)}</div>`;
  }
  return `<section class="page-section downloads-section">${contentHeader('compact', 'DOWNLOADS', 'Downloads', tasks.length)}<div class="download-scroll-region">${body}</div></section>`;
}

// ---- dialogs and toast ---------------------------------------------------------------

function dialog({ cancel, update, icon, titleId, title, descriptionId, description, lines, confirm }) {
  return `<div class="dialog-backdrop" ${cancel}><section class="confirm-dialog${update ? ' update-dialog' : ''}" role="alertdialog" aria-modal="true" aria-labelledby="${titleId}" aria-describedby="${descriptionId}" data-confirm-dialog>`
    + `<div class="confirm-icon${update ? ' update' : ''}" aria-hidden="true">${icon}</div>`
    + `<div class="confirm-copy"><h2 id="${titleId}">${title}</h2><p id="${descriptionId}">${description}</p>${lines}</div>`
    + `<div class="confirm-actions"><button class="confirm-button cancel" ${cancel}>Cancel</button>${confirm}</div></section></div>`;
}

export function removeMediaDialog(item) {
  return dialog({
    cancel: 'data-cancel-remove-media',
    icon: icons.remove,
    titleId: 'remove-media-title',
    title: 'Remove item?',
    descriptionId: 'remove-media-description',
    description: 'This cast item will be removed from the list.',
    lines: `<div class="confirm-target">${esc(item.title)}</div>`,
    confirm: `<button class="confirm-button destructive" data-confirm-remove-media="${esc(item.id)}">Remove</button>`,
  });
}

// `deleteFile` is the check box's state; the caller has already cleared it
// for a task without a file.
export function removeDownloadDialog(task, deleteFile) {
  const hasFile = mayHaveDownloadFile(task);
  const box = hasFile
    ? `<input type="checkbox" data-delete-download-file${deleteFile ? ' checked' : ''} />`
    : '<input type="checkbox" data-delete-download-file disabled />';
  const title = esc(task.item?.title);
  return dialog({
    cancel: 'data-cancel-remove-download',
    icon: icons.remove,
    titleId: 'remove-download-title',
    title: 'Remove download?',
    descriptionId: 'remove-download-description',
    description: 'This download item will be removed from the list.',
    lines: `<div class="confirm-target" title="${title}">${title}</div><label class="confirm-option${hasFile ? '' : ' disabled'}">${box}<span>Delete the downloaded file from this computer</span></label>`,
    confirm: `<button class="confirm-button destructive" data-confirm-remove-download="${esc(task.id)}">Remove</button>`,
  });
}

export function updateDialog(update, installing) {
  const notes = update.releaseNotes ? `<div class="confirm-target update-notes">${esc(update.releaseNotes)}</div>` : '';
  return dialog({
    cancel: 'data-cancel-update',
    update: true,
    icon: icons.download,
    titleId: 'update-title',
    title: 'Update Available',
    descriptionId: 'update-description',
    description: `Mirava ${esc(update.versionName)} (${esc(update.versionCode)}) is ready.`,
    lines: notes,
    confirm: `<button class="confirm-button primary-update" data-confirm-update${installing ? ' disabled' : ''}>${installing ? 'Updating...' : 'Update'}</button>`,
  });
}

const TOAST_ICONS = { error: icons.warning, info: icons.dot };

export function toast(message, kind) {
  return `<div class="toast-overlay" role="status" aria-live="polite"><div class="toast ${esc(kind)}"><span class="toast-icon" aria-hidden="true">${pick(TOAST_ICONS, kind, icons.success)}</span><span class="toast-message">${esc(message)}</span></div></div>`;
}

// ---- the page ------------------------------------------------------------------------

// state: the page state that main.js keeps; removal: the item and the task
// whose removal dialogs are open.
export function pageMarkup(state, removal, now = new Date()) {
  const { snapshot } = state;
  const view = state.currentView === 'downloads' && snapshot
    ? downloadsView(snapshot, state.thumbnailCache, now)
    : receivedMediaView(snapshot);
  const busy = state.busyLabel ? `<div class="busy-pill">${esc(state.busyLabel)}</div>` : '';
  const error = state.errorText ? `<div class="error-banner" role="alert">${esc(state.errorText)}</div>` : '';
  let dialogs = '';
  if (removal.item) dialogs += removeMediaDialog(removal.item);
  if (removal.task) dialogs += removeDownloadDialog(removal.task, state.deleteDownloadedFile);
  if (state.availableUpdate && state.updateDialogOpen) dialogs += updateDialog(state.availableUpdate, state.installingUpdate);
  return '<div class="app-shell"><div class="window-drag-region" data-window-drag-region data-lumex-drag-region></div>'
    + `<aside class="sidebar" data-window-drag-region>${brand(state)}${navigation(state)}${devicePanel(state)}${settingsPanel(state)}</aside>`
    + `<main class="content">${busy}${error}${view}</main></div>`
    + dialogs
    + (state.toastMessage ? toast(state.toastMessage, state.toastKind) : '');
}
