// How the media reaches the video element: a stream session of the core
// through hls.js, a local media session played by the element itself, or the
// URL directly. Holds the load state and at most one session of each kind.
import { invoke, isDesktopRuntime } from './bridge.js';
import { SupersededLoad, hlsConfigFor, hlsFailureText, playbackRoute } from './player_params.js';
import { isHlsUrl } from './url_rules.js';
import { keepDecodeTimesAtOrAboveZero } from './hls_decode_start.js';

export const STREAM_NEEDS_RUNTIME_TEXT = 'Stream playback requires the desktop app runtime.';
export const LOCAL_NEEDS_RUNTIME_TEXT = 'Desktop playback preparation requires the app runtime.';

// hls.js is a chunk of its own: a page that plays a file or a progressive
// URL never loads it. A failed load is tried again by the next caller.
let hlsLoad = null;

export function loadHls() {
  hlsLoad ??= import('hls.js').then(
    (module) => module.default,
    (error) => {
      hlsLoad = null;
      throw error;
    },
  );
  return hlsLoad;
}

function sendStop(command, id) {
  if (!id) return Promise.resolve();
  return invoke(command, { id }).then(
    () => undefined,
    () => undefined,
  );
}

function stopStreamSession({ state }) {
  const id = state.streamSessionId;
  state.streamSessionId = null;
  return sendStop('stop_stream_playback', id);
}

function stopLocalMediaSession({ state }) {
  const id = state.localSessionId;
  state.localSessionId = null;
  return sendStop('stop_local_media_playback', id);
}

function destroyHls(source) {
  source.hooks.onDestroyHls();
  const attach = source.pendingAttach;
  source.pendingAttach = null;
  attach?.reject(new SupersededLoad());
  const hls = source.state.hls;
  source.state.hls = null;
  hls?.destroy();
}

function attachWithHls(source, Hls, url) {
  const { state, hooks } = source;
  return new Promise((resolve, reject) => {
    const hls = new Hls(hlsConfigFor(source.kind));
    state.hls = hls;
    keepDecodeTimesAtOrAboveZero(hls, Hls);
    let settled = false;
    const attach = {
      reject: (error) => {
        if (settled) return;
        settled = true;
        reject(error);
      },
    };
    source.pendingAttach = attach;
    hls.on(Hls.Events.ERROR, (_event, data) => {
      if (state.hls !== hls) return;
      if (!data.fatal) {
        hooks.onHlsError(data);
      } else if (!settled) {
        if (source.pendingAttach === attach) source.pendingAttach = null;
        attach.reject(new Error(hlsFailureText(data)));
      } else {
        hooks.onFatalAfterParse(hlsFailureText(data));
      }
    });
    // A page whose URL is the media playlist itself, without an end marker
    // yet: hls.js's loader already sets its first reload one target duration
    // after the request, and its level controller then adds one more, so a
    // first playlist that lists a single segment plays it and stalls for a
    // second target duration before the next is even asked for. Dropping
    // the loader's time lets the level controller count from the request.
    // (MANIFEST_LOADED reaches this handler before LEVEL_LOADED is sent.)
    hls.on(Hls.Events.MANIFEST_LOADED, (_event, data) => {
      const details = data.levels.length === 1 ? data.levels[0].details : undefined;
      if (details?.live) details.requestScheduled = -1;
    });
    hls.on(Hls.Events.LEVEL_LOADED, (_event, data) => {
      if (state.hls === hls) hooks.onLevelLoaded(data);
    });
    hls.once(Hls.Events.MANIFEST_PARSED, () => {
      if (settled) return;
      settled = true;
      if (source.pendingAttach === attach) source.pendingAttach = null;
      resolve();
    });
    hls.loadSource(url);
    hls.attachMedia(source.video);
  });
}

function checkCurrent(source, gen) {
  if (gen !== source.generation) throw new SupersededLoad();
}

async function attachSource(source, url, useHls, gen) {
  const Hls = useHls ? await loadHls() : null;
  checkCurrent(source, gen);
  destroyHls(source);
  if (Hls?.isSupported()) return attachWithHls(source, Hls, url);
  source.video.src = url;
  source.video.load();
}

// A load stops the session it replaces before it asks for a new one. The
// first load has none: it asks at once, from the page's first script run,
// so that the core prepares while WebKit lays out the new page.
async function loadStream(source, url, gen) {
  const { state, params } = source;
  if (!isDesktopRuntime()) throw new Error(STREAM_NEEDS_RUNTIME_TEXT);
  if (state.streamSessionId) {
    await stopStreamSession(source);
    checkCurrent(source, gen);
  }
  const prepared = !state.preparedStreamUsed && url === params.url && params.preparedStreamId && params.preparedStreamUrl;
  if (prepared) {
    state.preparedStreamUsed = true;
    state.streamSessionId = params.preparedStreamId;
    return attachSource(source, params.preparedStreamUrl, true, gen);
  }
  const asked = invoke('prepare_stream_playback', { url, streamKind: source.kind });
  // hls.js loads while the core prepares the session.
  loadHls().catch(() => {});
  const reply = await asked;
  if (gen !== source.generation) {
    sendStop('stop_stream_playback', reply?.id);
    throw new SupersededLoad();
  }
  state.streamSessionId = reply.id;
  return attachSource(source, reply.playbackUrl, true, gen);
}

async function loadLocal(source, url, gen) {
  const { state } = source;
  if (!isDesktopRuntime()) throw new Error(LOCAL_NEEDS_RUNTIME_TEXT);
  if (state.localSessionId) {
    await stopLocalMediaSession(source);
    checkCurrent(source, gen);
  }
  const reply = await invoke('prepare_local_media_playback', { url });
  if (gen !== source.generation) {
    sendStop('stop_local_media_playback', reply?.id);
    throw new SupersededLoad();
  }
  state.localSessionId = reply.id;
  return attachSource(source, reply.playbackUrl, false, gen);
}

async function runLoad(source, gen) {
  const { state } = source;
  source.hooks.onLoadStart();
  const url = state.currentSourceUrl;
  const route = playbackRoute(url, isDesktopRuntime());
  if (route === 'stream') await loadStream(source, url, gen);
  else if (route === 'local') await loadLocal(source, url, gen);
  else await attachSource(source, url, isHlsUrl(url), gen);
  checkCurrent(source, gen);
  state.loaded = true;
}

// One load at a time: a request while one runs shares its outcome.
function preparePlayback(source) {
  const { state } = source;
  if (state.loaded) return Promise.resolve();
  if (state.pendingLoad) return state.pendingLoad;
  const load = runLoad(source, source.generation).finally(() => {
    if (state.pendingLoad === load) state.pendingLoad = null;
  });
  state.pendingLoad = load;
  return load;
}

// The start of a reload: the load under way, if any, is ended, not joined.
function invalidate(source) {
  source.generation += 1;
  source.state.loaded = false;
  source.state.pendingLoad = null;
}

// hooks: onLoadStart(), onFatalAfterParse(text), onHlsError(data),
// onLevelLoaded(data), onDestroyHls().
// Gives back the load state (`state`) and the steps the player takes on it.
export function createPlayerSource({ params, kind, video, hooks }) {
  const source = {
    params,
    kind,
    video,
    hooks,
    state: {
      currentSourceUrl: params.url,
      loaded: false,
      pendingLoad: null,
      streamSessionId: null,
      localSessionId: null,
      preparedStreamUsed: false,
      hls: null,
    },
    // Every reload starts a new generation; a load of an older one stops at
    // its next step and gives back whatever session it was handed.
    generation: 0,
    pendingAttach: null,
  };
  return {
    state: source.state,
    preparePlayback: () => preparePlayback(source),
    invalidate: () => invalidate(source),
    destroyHls: () => destroyHls(source),
    stopStreamSession: () => stopStreamSession(source),
    stopLocalMediaSession: () => stopLocalMediaSession(source),
  };
}
