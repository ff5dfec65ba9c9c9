// The player window's markup, written once into its root. Every inserted
// text goes through escapeHtml first.
import { EMBED_FAILED_TEXT, NOT_EMBEDDABLE_TEXT, displayTitle } from './player_params.js';

export function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#039;');
}

function icon(...paths) {
  const drawn = paths
    .map((p) => (typeof p === 'string' ? `<path d="${p}"></path>` : `<path class="filled" d="${p.filled}"></path>`))
    .join('');
  return `<svg viewBox="0 0 16 16" aria-hidden="true">${drawn}</svg>`;
}

export const spinnerIcon = icon('M13 8a5 5 0 1 1-1.5-3.6');
export const pauseIcon = icon({ filled: 'M5 3.4h2.1v9.2H5z' }, { filled: 'M8.9 3.4H11v9.2H8.9z' });
export const playIcon = icon({ filled: 'M5.3 3.3l6.2 4.1-6.2 4.1z' });
export const refreshIcon = icon('M13 7.8a5 5 0 1 1-1.6-3.6', 'M13.1 3.1v4.2H8.9');
export const openExternalIcon = icon(
  'M6.8 4H4.1a1.4 1.4 0 0 0-1.4 1.4v6.5a1.4 1.4 0 0 0 1.4 1.4h6.5a1.4 1.4 0 0 0 1.4-1.4V9.2',
  'M9.2 2.7h4.1v4.1',
  'M7.4 8.6l5.7-5.7',
);
export const warningIcon = icon('M8 2.5l6 10.4H2z', 'M8 6.1v3.1', 'M8 11.6h.01');

function videoFrame(flags) {
  if (!flags.embeddable) return '';
  return `<div class="standalone-video-frame" data-video-frame><video class="standalone-video" id="media-player" preload="auto" playsinline></video></div>`;
}

function errorCard(flags) {
  const first = flags.embeddable ? EMBED_FAILED_TEXT : NOT_EMBEDDABLE_TEXT;
  return `<div class="player-error-card" data-player-error hidden>
        <span class="player-error-icon">${warningIcon}</span>
        <div class="player-error-copy"><strong>Playback failed</strong><span data-player-error-message>${escapeHtml(first)}</span></div>
        <div class="player-error-actions">
          <button class="player-pill-button" data-action="retry-player">${refreshIcon}<span>Retry</span></button>
          <button class="player-pill-button" data-action="open-external">${openExternalIcon}<span>Open</span></button>
        </div>
      </div>`;
}

function topControls(params, flags) {
  if (!flags.topControls) return '';
  const quality = flags.quality
    ? `<select class="player-quality-select" data-player-quality aria-label="Playback quality"><option value="auto">Auto</option>${params.variants
        .map((variant, index) => `<option value="${index}">${escapeHtml(variant.label)}</option>`)
        .join('')}</select>`
    : '';
  const refresh = flags.liveRefresh
    ? `<button class="player-round-button" data-action="refresh-player" title="Refresh live stream" aria-label="Refresh live stream">${refreshIcon}</button>`
    : '';
  return `<div class="player-top-controls" data-player-top-controls>${quality}${refresh}</div>`;
}

function bottomControls(flags) {
  if (!flags.vodControls) return '';
  return `<div class="player-bottom-controls" data-player-controls>
        <button class="player-round-button" data-action="toggle-play" title="Play" aria-label="Play">${playIcon}</button>
        <span class="player-time" data-current-time>00:00</span>
        <input class="player-seek" data-player-seek type="range" min="0" max="1000" value="0" disabled />
        <span class="player-time" data-duration>--:--</span>
      </div>`;
}

export function playerMarkup(params, flags) {
  return `<main class="standalone-player" data-player-state="loading">
    <section class="standalone-player-stage">
      <button class="player-window-close-hit-area" data-action="close-player" type="button" aria-label="Close player" title="Close"></button>
      <div class="player-window-chrome" data-player-drag-region data-lumex-drag-region><div class="player-window-title" data-lumex-drag-region>${escapeHtml(displayTitle(params.title))}</div></div>
      ${videoFrame(flags)}
      <div class="player-center-status" data-player-status><span class="player-status-disc" data-player-status-disc="loading">${spinnerIcon}</span></div>
      ${errorCard(flags)}
      ${topControls(params, flags)}
      ${bottomControls(flags)}
    </section>
  </main>`;
}
