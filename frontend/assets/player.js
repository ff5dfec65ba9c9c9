// The player window page: reads its launch parameters, writes its markup
// once and hands over to the controller, which starts the first load.
import './media.js';
import { getCurrent, isDesktopRuntime } from './bridge.js';
import { startPlayerController } from './player_controller.js';
import { playerMarkup } from './player_markup.js';
import { displayTitle, playerFlags, readPlayerParams } from './player_params.js';

function renderPlayerPage(root, params) {
  const flags = playerFlags(params);
  root.innerHTML = playerMarkup(params, flags);
  startPlayerController(root, params, flags.embeddable);
}

function setWindowTitle(title) {
  if (!isDesktopRuntime()) return;
  try {
    getCurrent().setTitle(displayTitle(title)).catch(() => {});
  } catch {
    // No window handle: the shell keeps the title it gave the window.
  }
}

const root = document.getElementById('player');
if (!root) throw new Error('Missing #player root');
const params = readPlayerParams(window.location.search);
renderPlayerPage(root, params);
setWindowTitle(params.title);
