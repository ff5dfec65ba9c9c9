// The main window's icons, drawn by us: strokes in the current colour, with
// the parts of class "filled" filled instead (the style sheet does both).
const svg = (box, body) => `<svg viewBox="${box}" focusable="false" aria-hidden="true">${body}</svg>`;

export const icons = {
  cast: svg('0 0 22 22', '<rect x="2.5" y="4" width="17" height="13" rx="3.2"></rect><path class="filled" d="M9.2 7.8v5.4l4.6-2.7z"></path>'),
  downloads: svg('0 0 22 22', '<circle cx="11" cy="11" r="8.5"></circle><path d="M11 6.6v8.2M7.6 11.4 11 14.8l3.4-3.4"></path>'),
  usage: svg('0 0 28 28', '<circle class="filled" cx="7.5" cy="20.5" r="2.2"></circle><path d="M7.5 14.5a6 6 0 0 1 6 6M7.5 9.5a11 11 0 0 1 11 11M7.5 4.5a16 16 0 0 1 16 16"></path>'),
  emptyDownloads: svg('0 0 60 60', '<path d="M30 12v34M17 33l13 13 13-13"></path>'),
  play: svg('0 0 16 16', '<path class="filled" d="M5 3.2v9.6l7.6-4.8z"></path>'),
  live: svg('0 0 16 16', '<circle class="filled" cx="8" cy="8" r="2"></circle><path d="M3.6 12a6 6 0 1 1 8.8 0"></path>'),
  dot: svg('0 0 16 16', '<circle class="filled" cx="8" cy="8" r="3.2"></circle>'),
  download: svg('0 0 16 16', '<path d="M8 2.5v8M4.6 7.2 8 10.6l3.4-3.4M3 13.5h10"></path>'),
  stop: svg('0 0 16 16', '<rect class="filled" x="4" y="3.5" width="2.8" height="9" rx="0.8"></rect><rect class="filled" x="9.2" y="3.5" width="2.8" height="9" rx="0.8"></rect>'),
  folder: svg('0 0 16 16', '<path d="M2 4.6a1.1 1.1 0 0 1 1.1-1.1h3.1l1.6 1.7h5.1A1.1 1.1 0 0 1 14 6.3v5.6a1.1 1.1 0 0 1-1.1 1.1H3.1A1.1 1.1 0 0 1 2 11.9z"></path>'),
  remove: svg('0 0 16 16', '<path d="M2.8 4.6h10.4M6.3 4.6V3h3.4v1.6M4.3 4.6l.7 8.4h6l.7-8.4M6.8 7v3.8M9.2 7v3.8"></path>'),
  warning: svg('0 0 16 16', '<path d="M8 2.4 14.2 13H1.8z"></path><path d="M8 6.4v3.2"></path><circle class="filled" cx="8" cy="11.3" r="0.8"></circle>'),
  success: svg('0 0 16 16', '<circle cx="8" cy="8" r="6.2"></circle><path d="M5.4 8.2 7.2 10l3.4-3.7"></path>'),
};
