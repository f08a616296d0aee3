// The page bridge, injected into our own pages before their scripts run:
// window.__QMR__.invoke(cmd, args) and window.__QMR__.listen(event, handler).
(() => {
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qmr;
  if (!port || window.__QMR__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      port.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
  const listen = async (event, handler) => {
    const hid = nextId++;
    listeners.set(hid, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: hid });
    } catch (e) {
      listeners.delete(hid);
      throw e;
    }
    // The handler stops at once; the agent forgets it when its answer comes.
    return () => {
      if (listeners.delete(hid)) invoke('plugin:event|unlisten', { event: String(event), eventId: hid }).catch(() => {});
    };
  };
  const native = {
    settle(id, ok, text) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      const value = JSON.parse(text);
      if (ok) p.resolve(value); else p.reject(value);
    },
    emit(event, text) {
      const payload = JSON.parse(text);
      for (const l of Array.from(listeners.values())) {
        if (l.event !== event) continue;
        try { l.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__QMR__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__QMR_NATIVE__', { value: Object.freeze(native) });
})();
