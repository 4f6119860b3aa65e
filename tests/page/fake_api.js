// A scripted stand-in for the shell's page API, run in the page before app.js.
// The test sets window.__FAKE_SCRIPT__ first (answers, downloads folder, separator, refusals);
// it then drives the fake through window.__fake (answers, events, drags, recorded calls).
// Calls and answer overrides marked persistent survive a reload through sessionStorage,
// so a test can follow the page across the lock button's reload.
(function () {
  'use strict';
  const script = window.__FAKE_SCRIPT__ || {};
  const KEY = 'fake.state';
  let saved = {};
  try { saved = JSON.parse(sessionStorage.getItem(KEY) || '{}'); } catch (e) { saved = {}; }
  const persistent = saved.answers || {};
  const answers = Object.assign({}, script.answers || {}, persistent);
  const calls = saved.calls || [];
  const handlers = {};
  const waiting = {};
  const listeners = {};
  const seqPos = {};
  let nextSub = 1;
  let dragHandler = null;

  const DEFAULTS = {
    identity_status: { unlocked: false, creating: false, has_local: false },
    list_contacts: [],
    open_chat: { nickname: '', peer_nickname: '', messages: [], sas: null },
  };

  function save() {
    sessionStorage.setItem(KEY, JSON.stringify({ answers: persistent, calls }));
  }

  function settle(spec, args) {
    if (spec && typeof spec === 'object' && !Array.isArray(spec)) {
      if ('$error' in spec) return Promise.reject(spec.$error);
      if ('$value' in spec) return Promise.resolve(JSON.parse(JSON.stringify(spec.$value)));
    }
    return Promise.resolve(spec === undefined ? { ok: true } : JSON.parse(JSON.stringify(spec)));
  }

  function answer(cmd, args) {
    if (handlers[cmd]) return Promise.resolve().then(() => handlers[cmd](args));
    let spec = cmd in answers ? answers[cmd] : DEFAULTS[cmd];
    if (spec && typeof spec === 'object' && spec.$seq) {
      const i = seqPos[cmd] || 0;
      seqPos[cmd] = i + 1;
      spec = spec.$seq[Math.min(i, spec.$seq.length - 1)];
    }
    if (spec && typeof spec === 'object' && spec.$defer) {
      return new Promise((resolve, reject) => {
        (waiting[cmd] = waiting[cmd] || []).push({ resolve, reject, args });
      });
    }
    return settle(spec, args);
  }

  window.__QUORVEL__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        save();
        return answer(cmd, args);
      },
    },
    event: {
      listen(name, handler) {
        if ((script.refuse || []).includes(name)) return Promise.reject(new Error('event.listen not allowed'));
        const id = nextSub++;
        (listeners[name] = listeners[name] || []).push({ id, handler });
        return Promise.resolve(() => {
          listeners[name] = (listeners[name] || []).filter((l) => l.id !== id);
        });
      },
    },
    path: {
      downloadDir() {
        if (script.downloadDir === null) return Promise.reject(new Error('no downloads folder'));
        return Promise.resolve(script.downloadDir === undefined ? '/home/u/Downloads' : script.downloadDir);
      },
      sep: script.sep === undefined ? '/' : script.sep,
      dataDir: script.dataDir === undefined ? '/home/u/.local/share/quorvel' : script.dataDir,
    },
    webview: {
      getCurrentWebview() {
        return {
          onDragDropEvent(handler) {
            if (script.noDrop) throw new Error('drag and drop unavailable');
            dragHandler = handler;
            return Promise.resolve(() => { dragHandler = null; });
          },
        };
      },
    },
  };

  window.__fake = {
    calls,
    callsOf(cmd) { return calls.filter((c) => c.cmd === cmd).map((c) => c.args); },
    clearCalls() { calls.length = 0; save(); },
    setAnswer(cmd, spec, keep) {
      answers[cmd] = spec;
      delete seqPos[cmd];
      if (keep) { persistent[cmd] = spec; save(); }
    },
    handle(cmd, fn) { handlers[cmd] = fn; },
    pending(cmd) { return (waiting[cmd] || []).length; },
    resolve(cmd, value) { const w = (waiting[cmd] || []).shift(); if (w) w.resolve(value); },
    reject(cmd, text) { const w = (waiting[cmd] || []).shift(); if (w) w.reject(text); },
    emit(name, payload) {
      (listeners[name] || []).forEach((l) => l.handler({ event: name, id: l.id, payload }));
    },
    drag(payload) { if (dragHandler) dragHandler({ payload }); },
    listening(name) { return (listeners[name] || []).length; },
  };
}());
