// The page side of the bridge to the application shell. Everything goes
// through the global object the shell puts into each of its web views;
// without it every operation fails.

const NO_RUNTIME = 'The desktop runtime is not available.';

function internals() {
  const value = typeof window === 'undefined' ? undefined : window.__LUMEX_INTERNALS__;
  if (!value) throw new Error(NO_RUNTIME);
  return value;
}

export function isDesktopRuntime() {
  return typeof window !== 'undefined' && Boolean(window.__LUMEX_INTERNALS__);
}

export async function invoke(command, args = {}, options) {
  return internals().invoke(command, args, options);
}

async function subscribe(event, target, handler) {
  const callback = internals().transformCallback(handler);
  const eventId = await invoke('plugin:event|listen', { event, target, handler: callback });
  return () => invoke('plugin:event|unlisten', { event, eventId });
}

export function listen(event, handler) {
  return subscribe(event, { kind: 'Any' }, handler);
}

export class LogicalPosition {
  constructor(x, y) {
    this.type = 'Logical';
    this.x = x;
    this.y = y;
  }

  toJSON() {
    return { x: this.x, y: this.y };
  }
}

const CREATION_EVENTS = new Set(['lumex://created', 'lumex://error']);

export class WebviewWindow {
  constructor(label, options) {
    this.label = label;
    this.listeners = new Map();
    if (options === undefined) return;
    const { parent, ...rest } = options;
    const sent = { ...rest, label };
    if (parent !== undefined && parent !== null) sent.parent = typeof parent === 'string' ? parent : parent.label;
    invoke('plugin:webview|create_webview_window', { options: sent }).then(
      () => this.emitLocal('lumex://created', null),
      (error) => this.emitLocal('lumex://error', error),
    );
  }

  emitLocal(event, payload) {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, id: -1, payload });
  }

  async listen(event, handler) {
    if (CREATION_EVENTS.has(event)) {
      const list = this.listeners.get(event) ?? [];
      list.push(handler);
      this.listeners.set(event, list);
      return () => {
        const index = list.indexOf(handler);
        if (index >= 0) list.splice(index, 1);
      };
    }
    return subscribe(event, { kind: 'WebviewWindow', label: this.label }, handler);
  }

  async once(event, handler) {
    let unlisten = () => {};
    const wrapped = (record) => {
      unlisten();
      return handler(record);
    };
    unlisten = await this.listen(event, wrapped);
    return unlisten;
  }

  setTitle(title) {
    return invoke('plugin:window|set_title', { label: this.label, value: title });
  }

  startDragging() {
    return invoke('plugin:window|start_dragging', { label: this.label });
  }

  destroy() {
    return invoke('plugin:window|destroy', { label: this.label });
  }

  onCloseRequested(handler) {
    return subscribe('lumex://close-requested', { kind: 'WebviewWindow', label: this.label }, async (event) => {
      let prevented = false;
      const record = { event: event.event, id: event.id, preventDefault: () => { prevented = true; } };
      await handler(record);
      if (!prevented) await this.destroy();
    });
  }
}

export function getCurrent() {
  return new WebviewWindow(internals().metadata.currentWebview.label);
}
