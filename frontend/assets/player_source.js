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

// hooks: onLoadStart(), onFatalAfterParse(text), onHlsError(data),
// onLevelLoaded(data), onDestroyHls().
export function createPlayerSource({ params, kind, video, hooks }) {
  const state = {
    currentSourceUrl: params.url,
    loaded: false,
    pendingLoad: null,
    streamSessionId: null,
    localSessionId: null,
    preparedStreamUsed: false,
    hls: null,
  };
  // Every reload starts a new generation; a load of an older one stops at
  // its next step and gives back whatever session it was handed.
  let generation = 0;
  let pendingAttach = null;

  function sendStop(command, id) {
    if (!id) return Promise.resolve();
    return invoke(command, { id }).then(
      () => undefined,
      () => undefined,
    );
  }

  function stopStreamSession() {
    const id = state.streamSessionId;
    state.streamSessionId = null;
    return sendStop('stop_stream_playback', id);
  }

  function stopLocalMediaSession() {
    const id = state.localSessionId;
    state.localSessionId = null;
    return sendStop('stop_local_media_playback', id);
  }

  function destroyHls() {
    hooks.onDestroyHls();
    const attach = pendingAttach;
    pendingAttach = null;
    attach?.reject(new SupersededLoad());
    const hls = state.hls;
    state.hls = null;
    hls?.destroy();
  }

  function attachWithHls(Hls, url) {
    return new Promise((resolve, reject) => {
      const hls = new Hls(hlsConfigFor(kind));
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
      pendingAttach = attach;
      hls.on(Hls.Events.ERROR, (_event, data) => {
        if (state.hls !== hls) return;
        if (!data.fatal) {
          hooks.onHlsError(data);
        } else if (!settled) {
          if (pendingAttach === attach) pendingAttach = null;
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
        if (pendingAttach === attach) pendingAttach = null;
        resolve();
      });
      hls.loadSource(url);
      hls.attachMedia(video);
    });
  }

  function checkCurrent(gen) {
    if (gen !== generation) throw new SupersededLoad();
  }

  async function attachSource(url, useHls, gen) {
    const Hls = useHls ? await loadHls() : null;
    checkCurrent(gen);
    destroyHls();
    if (Hls?.isSupported()) return attachWithHls(Hls, url);
    video.src = url;
    video.load();
  }

  // A load stops the session it replaces before it asks for a new one. The
  // first load has none: it asks at once, from the page's first script run,
  // so that the core prepares while WebKit lays out the new page.
  async function loadStream(url, gen) {
    if (!isDesktopRuntime()) throw new Error(STREAM_NEEDS_RUNTIME_TEXT);
    if (state.streamSessionId) {
      await stopStreamSession();
      checkCurrent(gen);
    }
    const prepared = !state.preparedStreamUsed && url === params.url && params.preparedStreamId && params.preparedStreamUrl;
    if (prepared) {
      state.preparedStreamUsed = true;
      state.streamSessionId = params.preparedStreamId;
      return attachSource(params.preparedStreamUrl, true, gen);
    }
    const asked = invoke('prepare_stream_playback', { url, streamKind: kind });
    // hls.js loads while the core prepares the session.
    loadHls().catch(() => {});
    const reply = await asked;
    if (gen !== generation) {
      sendStop('stop_stream_playback', reply?.id);
      throw new SupersededLoad();
    }
    state.streamSessionId = reply.id;
    return attachSource(reply.playbackUrl, true, gen);
  }

  async function loadLocal(url, gen) {
    if (!isDesktopRuntime()) throw new Error(LOCAL_NEEDS_RUNTIME_TEXT);
    if (state.localSessionId) {
      await stopLocalMediaSession();
      checkCurrent(gen);
    }
    const reply = await invoke('prepare_local_media_playback', { url });
    if (gen !== generation) {
      sendStop('stop_local_media_playback', reply?.id);
      throw new SupersededLoad();
    }
    state.localSessionId = reply.id;
    return attachSource(reply.playbackUrl, false, gen);
  }

  async function runLoad(gen) {
    hooks.onLoadStart();
    const url = state.currentSourceUrl;
    const route = playbackRoute(url, isDesktopRuntime());
    if (route === 'stream') await loadStream(url, gen);
    else if (route === 'local') await loadLocal(url, gen);
    else await attachSource(url, isHlsUrl(url), gen);
    checkCurrent(gen);
    state.loaded = true;
  }

  // One load at a time: a request while one runs shares its outcome.
  function preparePlayback() {
    if (state.loaded) return Promise.resolve();
    if (state.pendingLoad) return state.pendingLoad;
    const load = runLoad(generation).finally(() => {
      if (state.pendingLoad === load) state.pendingLoad = null;
    });
    state.pendingLoad = load;
    return load;
  }

  // The start of a reload: the load under way, if any, is ended, not joined.
  function invalidate() {
    generation += 1;
    state.loaded = false;
    state.pendingLoad = null;
  }

  return { state, preparePlayback, invalidate, destroyHls, stopStreamSession, stopLocalMediaSession };
}
