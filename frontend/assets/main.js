// The main window page. Its views, state and actions join in step by step;
// for now it lays out the window and waits for the core's state.
import markUrl from './mirava_mark.png';
import { isDesktopRuntime } from './media.js';

const app = document.getElementById('app');

function render() {
  document.documentElement.classList.remove('theme-light');
  document.documentElement.classList.add('theme-dark');
  app.innerHTML = `
    <div class="app-shell" data-runtime="${isDesktopRuntime() ? 'desktop' : 'browser'}">
      <div class="window-drag-region" data-window-drag-region data-lumex-drag-region></div>
      <aside class="sidebar" data-window-drag-region>
        <div class="brand"><img class="brand-mark" src="${markUrl}" alt="" /></div>
      </aside>
      <main class="content">
        <div class="empty-state">Loading...</div>
      </main>
    </div>`;
}

render();
