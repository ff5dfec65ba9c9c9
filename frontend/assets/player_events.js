// The player's record with its source, and the events that drive it: the
// source's hooks and the media element's events, each handed to the steps
// of the concern it belongs to.
import { mediaErrorText } from './player_params.js';
import { noteHlsError, noteLiveLevel, noteLiveStall, startLiveCatchUp, stopLiveCatchUp } from './player_live.js';
import { reportPlayerState } from './player_report.js';
import { noteSeekLanded, notePlayingOnAfterSeek, showAfterSeek, watchSeek } from './player_seek.js';
import { isRemuxEndStop, notePlaylistGrowing, resumeIfLonger, showEnded, waitForMoreMedia } from './player_stall.js';
import { newPlayerState, setPlayerState, showPlayerError, updatePlayButton } from './player_state.js';

// What the source tells the player (createPlayerSource's hooks).
function sourceHooks(player) {
  return {
    onLoadStart: () => setPlayerState(player, 'loading'),
    onFatalAfterParse: (text) => showPlayerError(player, text),
    onHlsError: (data) => noteHlsError(player, data),
    onLevelLoaded: (data) => {
      notePlaylistGrowing(player, Boolean(data?.details?.live));
      noteLiveLevel(player, data);
    },
    onDestroyHls: () => stopLiveCatchUp(player),
  };
}

// The player's record (newPlayerState's fields, and openSource(hooks), which
// makes the player's source with the hooks it is handed).
export function openPlayer({ openSource, ...fields }) {
  const player = newPlayerState(fields);
  player.source = openSource(sourceHooks(player));
  player.load = player.source.state;
  return player;
}

// The media element's events: mediaEvents[name](player).
export const mediaEvents = {
  loadedmetadata: (player) => player.view.showTime(),
  durationchange: (player) => {
    player.view.showTime();
    resumeIfLonger(player);
  },
  timeupdate: (player) => {
    player.view.showTime();
    notePlayingOnAfterSeek(player);
    if (player.playerState === 'playing') reportPlayerState(player, 'playing');
  },
  waiting: (player) => {
    setPlayerState(player, 'loading');
    noteLiveStall(player);
  },
  playing: (player) => {
    player.seekLandedAt = null;
    setPlayerState(player, 'playing');
    startLiveCatchUp(player);
    reportPlayerState(player, 'playing', true);
  },
  seeking: (player) => {
    player.seekLandedAt = null;
    if (player.seekResends === null) player.seekFromShownState = ['playing', 'paused', 'ended'].includes(player.playerState);
    watchSeek(player);
  },
  seeked: (player) => {
    noteSeekLanded(player);
    if (!player.seekFromShownState) return;
    player.seekFromShownState = false;
    showAfterSeek(player);
  },
  play: (player) => {
    player.pauseRequested = false;
    updatePlayButton(player);
  },
  pause: (player) => {
    if (isRemuxEndStop(player)) {
      waitForMoreMedia(player);
      return;
    }
    const state = player.media.ended ? 'ended' : 'paused';
    setPlayerState(player, state);
    updatePlayButton(player);
    reportPlayerState(player, state, true);
  },
  ended: (player) => {
    if (isRemuxEndStop(player)) {
      waitForMoreMedia(player);
      return;
    }
    showEnded(player);
  },
  error: (player) => {
    reportPlayerState(player, 'error', true);
    if (!player.autoplayHidesErrors) showPlayerError(player, mediaErrorText(player.media?.error?.code));
  },
};
