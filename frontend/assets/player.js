// The player window page. Playback joins with the player's own work; for
// now the page marks its root as loading and knows whether hls.js can play.
import Hls from 'hls.js';
import './media.js';

const root = document.getElementById('player');
root.dataset.playerState = 'loading';
root.dataset.hls = Hls.isSupported() ? 'supported' : 'unsupported';
