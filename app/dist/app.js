'use strict';

/* ---------- shell page API and settings ---------- */

const QV = window.__QUORVEL__;
const invoke = (cmd, args) => QV.core.invoke(cmd, args);
const pathApi = QV.path;
const webviewApi = QV.webview;

// Outside addresses are settings: a build or a test may override them through this object,
// which must exist before this script runs.
const SETTINGS = Object.assign({
  defaultNode: 'wss://relay.velmora.chat',
  webClient: 'https://web.velmora.chat',
  updateUrl: 'https://velmora.chat/version.json',
  downloadPage: 'https://velmora.chat/download',
}, window.__QUORVEL_SETTINGS__ || {});

const DEFAULT_NODE = SETTINGS.defaultNode;
const WEB_CLIENT = SETTINGS.webClient;
const UPDATE_URL = SETTINGS.updateUrl;
const DOWNLOAD_PAGE = SETTINGS.downloadPage;
const APP_VERSION = '0.4.1';
const LOG_TAG = '[quorvel]';

/* ---------- page core ---------- */

const $ = (id) => document.getElementById(id);
const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
const now = () => Date.now();

const S = {
  me: null,
  contacts: [],
  active: null,
  sas: {},
  editing: null,
  query: '',
  peerOnline: new Set(),
};

let typingTimer = null;

function esc(v) {
  const s = v === null || v === undefined ? '' : String(v);
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function linkify(text) {
  return esc(text).replace(/https?:\/\/[^\s<]+/g,
    (u) => '<a href="' + u + '" target="_blank" rel="noopener">' + u + '</a>');
}

function hueOf(v) {
  const s = v === null || v === undefined ? '' : String(v);
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 360;
  return h;
}

function firstChar(v) {
  const s = (v === null || v === undefined ? '' : String(v)).trim();
  return s ? String.fromCodePoint(s.codePointAt(0)) : '?';
}

function avatarStyle(el, key) {
  if (!el) return;
  const h = hueOf(key ? key : '?');
  el.style.background = 'linear-gradient(150deg, hsl(' + h + ', 78%, 62%), hsl(' + ((h + 34) % 360) + ', 72%, 46%))';
  el.style.boxShadow = 'inset 0 1px 0 rgba(255,255,255,.22), 0 6px 18px -10px hsla(' + h + ', 70%, 50%, .9)';
}

// Explicit direction controls (embeddings, overrides, isolates) in a peer's text would turn what
// follows them around ("\u202egpj.exe" reads "exe.jpg"); the page drops them before drawing, and
// draws every peer-given text in an isolate of its own so it cannot reorder its neighbours.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

function plain(v) {
  return (v === null || v === undefined ? '' : String(v)).replace(BIDI_CONTROLS, '');
}

// A name as shown: without direction controls, and no name at all when nothing but white
// space and invisible format characters is left.
function cleanName(v) {
  const s = plain(v);
  return /^[\p{White_Space}\p{Cf}]*$/u.test(s) ? '' : s;
}

const isolated = (v) => '<bdi>' + esc(plain(v)) + '</bdi>';

// Every stored time stamp is shown as a date: the script's dates end at 8.64e15 ms, and a
// stamp beyond that (up to 2^64 - 1) is drawn as that last date rather than as "NaN".
const MAX_DATE_MS = 8.64e15;
function toDate(ts) {
  const n = Number(ts);
  return new Date(Number.isFinite(n) ? Math.max(-MAX_DATE_MS, Math.min(MAX_DATE_MS, n)) : 0);
}

const pad2 = (n) => (n < 10 ? '0' : '') + n;
const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

function fmtTime(ts) {
  const d = toDate(ts);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function fmtDay(ts) {
  const d = toDate(ts);
  const today = new Date(now());
  if (sameDay(d, today)) return '今天';
  // The previous calendar day, not now minus 24 hours: days with a clock change are 23 or 25 hours long.
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return '昨天';
  return (d.getMonth() + 1) + ' 月 ' + d.getDate() + ' 日';
}

function fmtConvTime(ts) {
  if (!ts) return '';
  const d = toDate(ts);
  if (sameDay(d, new Date(now()))) return fmtTime(ts);
  // A weekday only near today; a stamp far ahead (stored before arrival times were clamped)
  // gets its date.
  const age = now() - d.getTime();
  if (age < 7 * 86400000 && age > -7 * 86400000) return WEEKDAYS[d.getDay()];
  return (d.getMonth() + 1) + '/' + d.getDate();
}

let toastTimer = null;
function toast(text, kind) {
  const el = $('toast');
  el.textContent = text;
  el.className = 'toast ' + (kind || '');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.classList.add('hidden'); toastTimer = null; }, 2400);
}

function errText(e) {
  const t = e && typeof e === 'object' && e.message ? e.message : e;
  return String(t).replace(/^[^\n]*Error:\s*/, '');
}

const mq = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;

function themePref() {
  return localStorage.getItem('ui.theme') || 'system';
}

function applyTheme() {
  const pref = themePref();
  const dark = pref === 'dark' || (pref === 'system' && !(mq && mq.matches));
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  $$('#seg-theme button').forEach((b) => b.classList.toggle('on', b.dataset.themeVal === pref));
}

function setTheme(pref) {
  localStorage.setItem('ui.theme', pref);
  applyTheme();
}

if (mq) {
  if (mq.addEventListener) mq.addEventListener('change', applyTheme);
  else if (mq.addListener) mq.addListener(applyTheme);
}

function listen(name, handler) {
  let p;
  try { p = QV.event.listen(name, handler); } catch (e) { p = Promise.reject(e); }
  Promise.resolve(p).catch((e) => {
    console.error(LOG_TAG + ' 事件订阅失败：' + name + ' — ' + (e && e.message ? e.message : e));
  });
}

function setConn(state) {
  const dot = $('conn-dot');
  dot.className = 'conn-dot' + (state === 'on' ? ' on' : state === 'busy' ? ' busy' : '');
  $('conn-text').textContent = state === 'on' ? '已连接 · 端到端加密' : state === 'busy' ? '连接中…' : '未连接';
}

function showBanner(text, kind) {
  $('banner-slot').innerHTML = '<div class="banner ' + esc(kind || 'warn') + '"><span>' + esc(text) + '</span></div>';
}

function clearBanner() {
  $('banner-slot').innerHTML = '';
}

function openSheet(id) {
  $(id).classList.remove('hidden');
}

function closeSheets() {
  $$('.sheet, .pop').forEach((el) => el.classList.add('hidden'));
}

function storedNode() {
  return localStorage.getItem('node.url') || DEFAULT_NODE;
}

async function enterApp() {
  showApp();
  S.me = await invoke('identity_status', {});
  const nick = (S.me && S.me.nickname) || '';
  const acct = (S.me && S.me.account_id) || '';
  $('me-name').textContent = nick || '我';
  $('my-name').textContent = nick || '我';
  $('me-account').textContent = acct;
  $('my-account').textContent = acct;
  $('me-avatar').textContent = firstChar(nick || acct);
  $('my-avatar').textContent = nick ? firstChar(nick) : '?';
  avatarStyle($('me-avatar'), acct);
  avatarStyle($('my-avatar'), acct);
  const node = storedNode();
  $('my-node').textContent = '节点 ' + node.replace(/^wss?:\/\//, '');
  $('in-node').value = node;
  await refreshContacts();
  await connect(node, true);
}

async function connect(url, silent) {
  setConn('busy');
  let res;
  try {
    res = await invoke('connect_node', { url, expectedFp: null });
  } catch (e) {
    setConn('off');
    showBanner('连不上节点：' + errText(e), 'warn');
    return;
  }
  localStorage.setItem('node.url', url);
  $('node-fp').textContent = '节点 ' + ((res && res.node_fp) || '');
  setConn('on');
  $('cb-store').disabled = false;
  if (!silent) toast('已连接节点', 'ok');
  const nick = S.me ? S.me.nickname : '';
  for (const c of S.contacts) {
    quiet(invoke('send_control', { accountId: c.account_id, kind: 'profile', refId: null, text: nick }));
  }
}

// For calls whose outcome the user need not see.
function quiet(p) {
  Promise.resolve(p).catch(() => {});
}

// Keeps a button disabled while its call runs, so a double click cannot send the call twice.
async function whileBusy(btn, fn) {
  if (btn.disabled) return;
  btn.disabled = true;
  try { await fn(); } finally { btn.disabled = false; }
}

async function downloadsFolder() {
  try {
    const d = await pathApi.downloadDir();
    return d === null || d === undefined ? '' : String(d);
  } catch (e) {
    return '';
  }
}

function pathSep() {
  return pathApi && typeof pathApi.sep === 'string' && pathApi.sep ? pathApi.sep : '\\';
}

function joinPath(dir, name) {
  const sep = pathSep();
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

/* ---------- identity wizard ---------- */

let pendingWords = [];
let pendingPassword = '';

function showStep(name) {
  let shown = null;
  $$('.step').forEach((el) => {
    const on = el.dataset.step === name;
    el.classList.toggle('hidden', !on);
    if (on) shown = el;
  });
  // At once, never from a timer: a focus moved later would take the keys of a field the
  // user has clicked into meanwhile.
  const input = shown && shown.querySelector('input');
  if (input) input.focus();
}

function showAuth() {
  $('view-auth').classList.remove('hidden');
  $('view-app').classList.add('hidden');
  // A step shown while the view was hidden could not take the focus then.
  const step = document.querySelector('#view-auth .step:not(.hidden)');
  const input = step && step.querySelector('input');
  if (input && !focusedField()) input.focus();
}

function showApp() {
  $('view-auth').classList.add('hidden');
  $('view-app').classList.remove('hidden');
}

function forgetWords() {
  pendingWords = [];
  $('word-grid').innerHTML = '';
}

function clearFields(...ids) {
  ids.forEach((id) => { $(id).value = ''; });
}

$('btn-create').addEventListener('click', () => showStep('create'));
$('btn-import').addEventListener('click', () => showStep('import'));
$('btn-unlock').addEventListener('click', () => showStep('unlock'));
$('btn-forget').addEventListener('click', () => showStep('import'));
$$('[data-back]').forEach((b) => b.addEventListener('click', () => showStep('welcome')));
$('btn-words-next').addEventListener('click', () => {
  // The words are shown once; nothing needs them after this step.
  forgetWords();
  showStep('backup');
});
$('cb-words-saved').addEventListener('change', (e) => { $('btn-words-next').disabled = !e.target.checked; });
$('btn-print-words').addEventListener('click', () => window.print());

$('btn-copy-words').addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(pendingWords.join(' '));
    toast('助记词已复制', 'ok');
  } catch (e) { /* a refused clipboard says nothing */ }
});

$('btn-gen').addEventListener('click', (ev) => whileBusy(ev.currentTarget, async () => {
  const nickname = $('in-nickname').value.trim();
  const password = $('in-password').value;
  if (!nickname) { toast('先起个昵称', 'err'); return; }
  if (password.length < 8) { toast('主密码至少 8 位', 'err'); return; }
  if (password !== $('in-password2').value) { toast('两次输入的密码不一样', 'err'); return; }
  let res;
  try {
    res = await invoke('create_identity', { nickname, password });
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  pendingWords = Array.isArray(res.mnemonic) ? res.mnemonic.slice() : [];
  pendingPassword = password;
  clearFields('in-password', 'in-password2');
  $('word-grid').innerHTML = pendingWords.map((w, i) => '<div class="w"><i>' + (i + 1) + '</i>' + esc(w) + '</div>').join('');
  $('cb-words-saved').checked = false;
  $('btn-words-next').disabled = true;
  const dir = await downloadsFolder();
  $('in-export-path').value = joinPath(dir, 'quorvel-' + String(res.account_id || '').replace(/-/g, '') + '.identity');
  showStep('words');
}));

$('btn-export').addEventListener('click', (ev) => whileBusy(ev.currentTarget, async () => {
  const path = $('in-export-path').value.trim();
  if (!path) { toast('填一个保存路径', 'err'); return; }
  const password = pendingPassword || $('in-export-pw').value;
  if (!password) { toast('输入创建时设置的主密码', 'err'); return; }
  try {
    await invoke('export_and_unlock', { path, password });
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  pendingPassword = '';
  forgetWords();
  clearFields('in-export-pw', 'in-password', 'in-password2');
  try { await enterApp(); } catch (e) { toast(errText(e), 'err'); }
}));

$('btn-do-import').addEventListener('click', (ev) => whileBusy(ev.currentTarget, async () => {
  const path = $('in-import-path').value.trim();
  const password = $('in-import-pw').value;
  if (!path) { toast('填 .identity 文件的完整路径（也可以拖进来）', 'err'); return; }
  if (!password) { toast('输入主密码', 'err'); return; }
  try {
    await invoke('import_and_unlock', { path, password });
  } catch (e) {
    toast(errText(e) || '导入失败', 'err');
    return;
  }
  clearFields('in-import-pw');
  try { await enterApp(); } catch (e) { toast(errText(e) || '导入失败', 'err'); }
}));

$('btn-do-unlock').addEventListener('click', (ev) => whileBusy(ev.currentTarget, async () => {
  const password = $('in-unlock-pw').value;
  if (!password) { toast('输入主密码', 'err'); return; }
  try {
    await invoke('unlock_local', { password });
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  clearFields('in-unlock-pw');
  try { await enterApp(); } catch (e) { toast(errText(e), 'err'); }
}));

/* ---------- conversation list and chat view ---------- */

const TICKS = {
  pending: '·',
  sent: '✓',
  delivered: '✓✓',
  stored: '⏳ 已暂存',
  read: '✓✓ 已读',
  queued: '⏳ 待送达',
  failed: '!',
  expired: '✕',
  retracted: '',
};

function tickText(state) {
  return Object.prototype.hasOwnProperty.call(TICKS, state) ? TICKS[state] : '';
}

function tickClass(state) {
  return 'tick' + (state === 'read' ? ' read' : state === 'queued' || state === 'stored' ? ' pending' : '');
}

async function refreshContacts() {
  const list = await invoke('list_contacts', {});
  S.contacts = Array.isArray(list) ? list : [];
  for (const c of S.contacts) strangers.delete(c.account_id);
  renderConvs();
}

// Accounts that are not contacts and whose texts came already: each had its one notice and
// its one look at the list, until the user adds them.
const strangers = new Set();

// refreshContacts for the back end's events: at most one list_contacts runs at a time, and
// any number of requests made meanwhile lead to one more run after it.
let listRun = null;
let listAgain = false;
function refreshList() {
  if (listRun) { listAgain = true; return listRun; }
  listRun = (async () => {
    try {
      do {
        listAgain = false;
        await refreshContacts();
      } while (listAgain);
    } finally {
      listRun = null;
    }
  })();
  return listRun;
}

function nickOf(acct) {
  const c = S.contacts.find((x) => x.account_id === acct);
  if (!c) return acct;
  const nick = cleanName(c.nickname);
  if (nick && nick !== acct) return nick;
  return cleanName(c.peer_nickname) || acct;
}

function shownConvs() {
  const q = S.query.trim().toLowerCase();
  const kept = S.contacts.filter((c) => !q
    || String(c.account_id || '').toLowerCase().includes(q)
    || String(c.nickname || '').toLowerCase().includes(q));
  // Array.prototype.sort is stable, so equal times keep the order in which contacts were added.
  return kept.slice().sort((a, b) => (Number(b.last_ts) || 0) - (Number(a.last_ts) || 0));
}

// One conversation row. A name is never the only mark of a contact: unless the name is the
// account id itself, the account id stands beside it.
function convRow(c) {
  const name = nickOf(c.account_id);
  const row = document.createElement('div');
  row.className = 'conv' + (c.account_id === S.active ? ' active' : '');
  row.dataset.acct = String(c.account_id);
  row.innerHTML = '<span class="avatar">' + esc(firstChar(name)) + '</span>'
    + '<div class="conv-body"><div class="conv-row"><span class="conv-name">' + isolated(name) + '</span>'
    + (name !== c.account_id ? '<span class="conv-acct mono">' + esc(c.account_id) + '</span>' : '')
    + (S.peerOnline.has(c.account_id) ? '<span class="on-dot" title="在线"></span>' : '')
    + '<span class="conv-time">' + esc(fmtConvTime(c.last_ts)) + '</span></div>'
    + '<div class="conv-row"><span class="conv-last">' + (c.last_body ? isolated(c.last_body) : '还没有消息') + '</span></div></div>';
  avatarStyle(row.firstChild, c.account_id);
  row.addEventListener('click', () => quiet(openChat(c.account_id)));
  return row;
}

function renderConvs() {
  const list = $('conv-list');
  list.innerHTML = '';
  $('conv-empty').classList.toggle('hidden', S.contacts.length > 0);
  $('conv-count').textContent = S.contacts.length ? String(S.contacts.length) : '';
  for (const c of shownConvs()) list.appendChild(convRow(c));
}

// A new last message of one contact, known from an event or an answer: only that contact's
// row is drawn again and moved to its place, in the next frame (a flood moves it once per
// frame); the back end is not asked. An account the page does not know needs the whole list,
// once: a stranger stays out of it until the user adds them.
const convsTouched = new Set();
function touchContact(acct, body, ts) {
  const c = S.contacts.find((x) => x.account_id === acct);
  if (!c) {
    if (!strangers.has(acct)) { strangers.add(acct); quiet(refreshList()); }
    return;
  }
  c.last_body = body === null || body === undefined ? '' : String(body);
  c.last_ts = ts;
  convsTouched.add(acct);
  drawSoon();
}

function flushConvs() {
  const touched = Array.from(convsTouched);
  convsTouched.clear();
  for (const acct of touched) moveConv(acct);
}

function moveConv(acct) {
  const c = S.contacts.find((x) => x.account_id === acct);
  if (!c) return;
  const list = $('conv-list');
  const rowOf = (a) => list.querySelector('.conv[data-acct="' + CSS.escape(String(a)) + '"]');
  const old = rowOf(acct);
  if (old) old.remove();
  const sorted = shownConvs();
  const at = sorted.indexOf(c);
  if (at < 0) return;
  const next = at + 1 < sorted.length ? rowOf(sorted[at + 1].account_id) : null;
  list.insertBefore(convRow(c), next);
}

function hideTyping() {
  if (typingTimer) { clearTimeout(typingTimer); typingTimer = null; }
  $('typing').classList.add('hidden');
}

// While open_chat of the open conversation is on its way, messages that arrive for it wait
// here and are added after its result is drawn (unless the result holds them already).
let loading = null;

async function openChat(acct) {
  // A typing notice belongs to the conversation it came from.
  if (acct !== S.active) hideTyping();
  S.active = acct;
  $('chat-empty').classList.add('hidden');
  $('chat-main').classList.remove('hidden');
  $('view-app').classList.add('chat-open');
  const { res, early } = await loadChat(acct);
  const nick = cleanName(res && res.nickname);
  $('peer-name').textContent = nick && nick !== acct ? nick : cleanName(res && res.peer_nickname) || acct;
  $('peer-account').textContent = acct;
  renderPresence();
  $('peer-avatar').textContent = firstChar($('peer-name').textContent);
  avatarStyle($('peer-avatar'), acct);
  S.sas[acct] = res && res.sas ? res.sas : null;
  const messages = (res && res.messages) || [];
  drawChat(res, early);
  renderConvs();
  markRead(acct, messages.filter((m) => m.dir === 'in' && m.state !== 'read').map((m) => m.mid));
  // Only when the user has not put the focus elsewhere while the chat was loading.
  if (!focusedField()) ta.focus();
}

function focusedField() {
  const el = document.activeElement;
  return !!el && el !== document.body && el.matches('input, textarea, select, [contenteditable]');
}

// What the message list shows, so that messages can be added at its end as renderMessages
// would have drawn them: the last day and direction drawn, and every message of the open
// conversation by id (drawn or waiting in `older`), whose records follow its ticks and edits.
const drawn = { day: '', dir: '', mids: new Map() };
// Messages that came since the last frame, drawn together in the next one.
let rowsWaiting = new Map();
// The oldest messages of the open conversation (and notices between them) are not in the
// document: they wait here, oldest first, and are drawn a chunk at a time as the reader scrolls
// up. Following the bottom of a flood moves rows from the top back here, so the document holds
// a bounded window whatever the length of the conversation.
let older = [];
const WINDOW = 300;
const CHUNK = 150;
// Ticks that arrived before their row was drawn (a send's acknowledgement can come before the
// send's answer), kept for a few hundred messages.
const earlyTicks = new Map();

function dayKey(ts) {
  const d = toDate(ts);
  return d.getFullYear() + '-' + d.getMonth() + '-' + d.getDate();
}

function atBottomOf(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 140;
}

// One frame for what the events since the last one changed. A hidden page gets no animation
// frames, so a timer draws then.
let frameAsked = false;
function drawSoon() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(drawFrame);
  if (document.hidden) setTimeout(drawFrame, 250);
}

function drawFrame() {
  if (!frameAsked) return;
  frameAsked = false;
  flushRows();
  flushConvs();
}

// The markup of `list` (messages and notices) drawn after the state `at` ({day, dir}), which
// it moves along: day separators and runs as one whole drawing would have them.
function rowsHtml(list, at) {
  let html = '';
  for (const m of list) {
    if (m.notice !== undefined) {
      html += '<div class="sys-row"><span>' + m.notice + '</span></div>';
      at.dir = '';
      continue;
    }
    const day = dayKey(m.ts);
    if (day !== at.day) {
      html += '<div class="day-sep">' + esc(fmtDay(m.ts)) + '</div>';
      at.day = day;
      at.dir = '';
    }
    html += msgHtml(m, m.dir !== at.dir);
    at.dir = m.dir;
  }
  return html;
}

// The drawing state after the items of `list`.
function stateAfter(list) {
  const at = { day: '', dir: '' };
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].notice !== undefined) continue;
    at.day = dayKey(list[i].ts);
    break;
  }
  const last = list[list.length - 1];
  if (last) at.dir = last.notice !== undefined ? '' : last.dir;
  return at;
}

function known(m) {
  if (m.mid !== undefined && m.mid !== null) drawn.mids.set(String(m.mid), m);
}

function renderMessages(list) {
  const box = $('msg-scroll');
  const atBottom = atBottomOf(box);
  drawn.mids = new Map();
  for (const m of list) known(m);
  rowsWaiting = new Map();
  const cut = Math.max(0, list.length - WINDOW);
  older = list.slice(0, cut);
  const at = stateAfter(older);
  box.innerHTML = rowsHtml(list.slice(cut), at);
  drawn.day = at.day;
  drawn.dir = at.dir;
  if (atBottom) toBottom(box);
}

// Adds one message of the open conversation at the end of the list. Messages added before the
// next frame are drawn together in it (flushRows), with one insertion and one look at the
// scroll position: a flood of them costs one layout per frame, not one per message.
function addMessage(m) {
  if (!m || m.mid === undefined || m.mid === null) return;
  const mid = String(m.mid);
  if (drawn.mids.has(mid) || rowsWaiting.has(mid)) return;
  rowsWaiting.set(mid, m);
  drawSoon();
}

function flushRows() {
  if (!rowsWaiting.size) return;
  const list = Array.from(rowsWaiting.values());
  rowsWaiting = new Map();
  for (const m of list) {
    const tick = earlyTicks.get(String(m.mid));
    if (tick !== undefined && m.dir === 'out') {
      earlyTicks.delete(String(m.mid));
      m.state = tick;
    }
    known(m);
  }
  const box = $('msg-scroll');
  const atBottom = atBottomOf(box);
  const at = { day: drawn.day, dir: drawn.dir };
  box.insertAdjacentHTML('beforeend', rowsHtml(list, at));
  drawn.day = at.day;
  drawn.dir = at.dir;
  if (atBottom) {
    trimTop(box);
    toBottom(box);
  }
  // What was drawn together is read together.
  if (S.active) markRead(S.active, list.filter((m) => m.dir === 'in' && m.state !== 'read').map((m) => m.mid));
}

// Moves the rows above the newest WINDOW back into `older`, once the list holds twice that.
// A day separator stays with the message after it.
function trimTop(box) {
  if (box.childElementCount <= 2 * WINDOW) return;
  const cut = [];
  let el = box.firstElementChild;
  for (let left = box.childElementCount; el && left > WINDOW; left--, el = el.nextElementSibling) cut.push(el);
  while (cut.length && cut[cut.length - 1].classList.contains('day-sep')) cut.pop();
  if (!cut.length) return;
  for (const row of cut) {
    if (row.classList.contains('sys-row')) older.push({ notice: row.firstElementChild ? row.firstElementChild.innerHTML : '' });
    else if (row.classList.contains('msg')) {
      const m = drawn.mids.get(row.dataset.mid);
      if (m) older.push(m);
    }
  }
  const range = document.createRange();
  range.setStartBefore(cut[0]);
  range.setEndAfter(cut[cut.length - 1]);
  range.deleteContents();
}

// Draws the next chunk of `older` above the rows, leaving the rows in view where they stood.
function showOlder() {
  if (!older.length) return;
  const box = $('msg-scroll');
  const chunk = older.splice(Math.max(0, older.length - CHUNK));
  const anchor = box.firstElementChild;
  const before = anchor ? anchor.getBoundingClientRect().top : 0;
  box.insertAdjacentHTML('afterbegin', rowsHtml(chunk, stateAfter(older)));
  if (!anchor) return;
  const shift = anchor.getBoundingClientRect().top - before;
  if (shift) {
    const was = box.style.scrollBehavior;
    box.style.scrollBehavior = 'auto';
    box.scrollTop += shift;
    box.style.scrollBehavior = was;
  }
}

$('msg-scroll').addEventListener('scroll', (e) => {
  if (older.length && e.currentTarget.scrollTop < 800) showOlder();
}, { passive: true });

// Read receipts: one mark_read at a time, each for every message drawn since the one before
// (at most READ_BATCH), so that a flood is read in a few receipts.
const READ_BATCH = 500;
const readsWaiting = new Map();
let readRun = null;
function markRead(acct, mids) {
  if (!mids.length) return;
  let list = readsWaiting.get(acct);
  if (!list) readsWaiting.set(acct, (list = []));
  for (const mid of mids) list.push(mid);
  if (!readRun) readRun = sendReads();
}

async function sendReads() {
  try {
    while (readsWaiting.size) {
      const [acct, list] = readsWaiting.entries().next().value;
      const batch = list.splice(0, READ_BATCH);
      if (!list.length) readsWaiting.delete(acct);
      const args = { accountId: acct, mid: batch[0] };
      if (batch.length > 1) args.mids = batch.slice(1);
      try { await invoke('mark_read', args); } catch (e) { /* a receipt's failure is not shown */ }
    }
  } finally {
    readRun = null;
  }
}

function msgHtml(m, first) {
  if (m.dir === 'sys') return '<div class="sys-row"><span>' + esc(m.body) + '</span></div>';
  // Retracted is a state the back end keeps; a text that merely reads "[已撤回]" is a text.
  const retracted = m.state === 'retracted';
  const tick = m.dir === 'out' ? '<span class="' + tickClass(m.state) + '">' + esc(tickText(m.state)) + '</span>' : '';
  const text = retracted ? '<span class="edited">消息已撤回</span>' : linkify(plain(m.body));
  const cls = 'msg ' + esc(m.dir) + (first ? ' first' : '') + (retracted ? ' retracted' : '');
  return '<div class="' + cls + '" data-mid="' + esc(m.mid) + '" data-state="' + esc(m.state || '') + '">'
    + '<div class="msg-body"><div class="bubble" dir="auto">' + text + '</div>'
    + '<div class="msg-meta"><span>' + esc(fmtTime(m.ts)) + '</span>' + tick + '</div></div></div>';
}

function appendNotice(text, html) {
  flushRows();
  const box = $('msg-scroll');
  const row = document.createElement('div');
  row.className = 'sys-row';
  row.innerHTML = '<span>' + (html === undefined ? esc(text) : html) + '</span>';
  box.appendChild(row);
  toBottom(box);
  // A notice ends the run of messages before it.
  drawn.dir = '';
  return row;
}

function rowOfMid(mid) {
  return $('msg-scroll').querySelector('.msg[data-mid="' + CSS.escape(String(mid)) + '"]');
}

// To the bottom at once. The list scrolls smoothly by its style, and a smooth scroll still on
// its way would make the next look at the position find the list short of its bottom: a flood
// of messages would leave the reader behind after its first batch.
function toBottom(box) {
  const was = box.style.scrollBehavior;
  box.style.scrollBehavior = 'auto';
  box.scrollTop = box.scrollHeight;
  box.style.scrollBehavior = was;
}

function scrollToBottom() {
  toBottom($('msg-scroll'));
}

// open_chat of `acct`, with the messages that arrive meanwhile kept for after the redraw.
async function loadChat(acct) {
  const load = { acct, early: [] };
  loading = load;
  try {
    return { res: await invoke('open_chat', { accountId: acct }), early: load.early };
  } finally {
    if (loading === load) loading = null;
  }
}

function drawChat(res, early) {
  renderMessages((res && res.messages) || []);
  for (const m of early) addMessage(m);
  flushRows();
}

async function reloadActive() {
  if (!S.active) return;
  const { res, early } = await loadChat(S.active);
  drawChat(res, early);
}

// Loads the open conversation again after the shell had to merge message events (the page
// fell behind a flood), one open_chat at a time; the messages it had not drawn yet get their
// read receipts.
let reloadRun = null;
let reloadAgain = false;
function reloadMissed() {
  if (reloadRun) { reloadAgain = true; return reloadRun; }
  reloadRun = (async () => {
    try {
      do {
        reloadAgain = false;
        const acct = S.active;
        if (!acct) return;
        const { res, early } = await loadChat(acct);
        if (S.active !== acct) return;
        const seen = drawn.mids;
        const messages = (res && res.messages) || [];
        drawChat(res, early);
        markRead(acct, messages.filter((m) => m.dir === 'in' && m.state !== 'read' && !seen.has(String(m.mid))).map((m) => m.mid));
      } while (reloadAgain);
    } finally {
      reloadRun = null;
    }
  })();
  return reloadRun;
}

$('btn-chat-menu').addEventListener('click', (ev) => {
  const menu = $('menu-chat');
  const r = ev.currentTarget.getBoundingClientRect();
  menu.classList.remove('hidden');
  menu.style.left = Math.min(window.innerWidth - 176, r.right - 160) + 'px';
  menu.style.top = (r.bottom + 6) + 'px';
});

$('menu-chat').addEventListener('click', async (ev) => {
  const item = ev.target.closest('[data-act]');
  if (!item) return;
  $('menu-chat').classList.add('hidden');
  const acct = S.active;
  if (!acct) return;
  try {
    switch (item.dataset.act) {
      case 'copy-account':
        await navigator.clipboard.writeText(acct);
        toast('已复制', 'ok');
        break;
      case 'rename': {
        const shown = nickOf(acct);
        const entered = window.prompt('备注名（只在自己这边显示）', shown === acct ? '' : shown);
        if (entered === null) return;
        await invoke('rename_contact', { accountId: acct, nickname: entered.trim() || acct });
        await refreshContacts();
        $('peer-name').textContent = nickOf(acct);
        break;
      }
      case 'clear':
        if (!window.confirm('清空这个会话的聊天记录？对方那边不受影响。')) return;
        await invoke('clear_messages', { accountId: acct });
        renderMessages([]);
        break;
      case 'delete':
        if (!window.confirm('删除这个会话？本机将不再保留与对方的记录。')) return;
        await invoke('delete_contact', { accountId: acct });
        closeChat();
        await refreshContacts();
        break;
      default:
    }
  } catch (e) {
    toast(errText(e), 'err');
  }
});

function closeChat() {
  S.active = null;
  hideTyping();
  $('chat-main').classList.add('hidden');
  $('chat-empty').classList.remove('hidden');
  $('view-app').classList.remove('chat-open');
}

/* ---------- composer and message actions ---------- */

const ta = $('in-msg');
let typingAt = 0;
let menuMid = null;

function autoGrow() {
  ta.style.height = 'auto';
  ta.style.height = Math.min(ta.scrollHeight, 168) + 'px';
}

function syncComposerHint() {
  const touch = window.innerWidth <= 860 || (window.matchMedia && window.matchMedia('(hover: none)').matches);
  ta.placeholder = touch ? '输入消息…' : '输入消息，Enter 发送 · Shift+Enter 换行';
}

function refreshComposer() {
  autoGrow();
  $('btn-send').disabled = ta.value.trim() === '';
  $('composer-count').textContent = ta.value.length > 600 ? ta.value.length + ' / 4000' : '';
}

function setComposer(text) {
  ta.value = text;
  refreshComposer();
}

function notifyTyping() {
  if (!S.active) return;
  if (now() - typingAt < 2500) return;
  typingAt = now();
  quiet(invoke('send_control', { accountId: S.active, kind: 'typing', refId: null, text: null }));
}

async function doSend() {
  if (!S.active) return;
  const text = ta.value.trim();
  if (!text) return;
  if (S.editing) { await commitEdit(text); return; }
  setComposer('');
  const acct = S.active;
  let row;
  try {
    row = await invoke('send_text', { accountId: acct, text });
  } catch (e) {
    // Only a send that failed gives its text back, and never over something typed since.
    if (ta.value.trim() === '') setComposer(text);
    toast(errText(e), 'err');
    return;
  }
  // The answer is the row as stored: it is added to the list and to the contact's row
  // without loading the whole conversation again.
  if (row && typeof row === 'object' && row.mid !== undefined) {
    showOwnMessage(acct, row);
    return;
  }
  try {
    if (S.active) {
      await reloadActive();
      scrollToBottom();
    }
    quiet(refreshContacts());
  } catch (e) {
    toast(errText(e), 'err');
  }
}

function showOwnMessage(acct, row) {
  const m = { mid: row.mid, dir: 'out', body: row.body, state: row.state, ts: row.ts };
  if (S.active === acct) {
    if (loading && loading.acct === acct) {
      loading.early.push(m);
    } else {
      addMessage(m);
      flushRows();
      scrollToBottom();
    }
  }
  touchContact(acct, m.body, m.ts);
}

function cancelEdit() {
  S.editing = null;
  setComposer('');
  $('composer-hint').textContent = '端到端加密 · 节点不可读';
}

async function commitEdit(text) {
  const ed = S.editing;
  try {
    await invoke('send_control', { accountId: ed.acct, kind: 'edit', refId: ed.mid, text });
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  cancelEdit();
  try { await reloadActive(); } catch (e) { toast(errText(e), 'err'); }
  // The list's preview may be the text just changed.
  quiet(refreshContacts());
}

syncComposerHint();
window.addEventListener('resize', syncComposerHint, { passive: true });

ta.addEventListener('input', () => {
  refreshComposer();
  notifyTyping();
});

ta.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) {
    if (e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    doSend();
  } else if (e.key === 'Escape' && S.editing) {
    cancelEdit();
  }
});

$('btn-send').addEventListener('click', () => doSend());

$('msg-scroll').addEventListener('contextmenu', (e) => {
  const row = e.target.closest('.msg');
  if (!row) return;
  e.preventDefault();
  menuMid = row.dataset.mid;
  const own = row.classList.contains('out') && !row.classList.contains('retracted');
  const menu = $('menu-msg');
  menu.querySelector('[data-act="edit"]').classList.toggle('hidden', !own);
  menu.querySelector('[data-act="retract"]').classList.toggle('hidden', !own);
  menu.classList.remove('hidden');
  const r = row.getBoundingClientRect();
  menu.style.left = Math.min(window.innerWidth - menu.offsetWidth - 10, Math.max(10, r.left)) + 'px';
  menu.style.top = Math.min(window.innerHeight - menu.offsetHeight - 10, r.bottom + 4) + 'px';
});

$('menu-msg').addEventListener('click', async (ev) => {
  const item = ev.target.closest('[data-act]');
  if (!item) return;
  $('menu-msg').classList.add('hidden');
  const row = $$('#msg-scroll .msg').find((r) => r.dataset.mid === menuMid);
  const bubble = row && row.querySelector('.bubble');
  const text = bubble ? bubble.textContent : '';
  try {
    switch (item.dataset.act) {
      case 'copy':
        await navigator.clipboard.writeText(text);
        toast('已复制', 'ok');
        break;
      case 'retract':
        await invoke('send_control', { accountId: S.active, kind: 'retract', refId: menuMid, text: null });
        await reloadActive();
        quiet(refreshContacts());
        break;
      case 'edit':
        S.editing = { mid: menuMid, acct: S.active };
        setComposer(text);
        ta.focus();
        $('composer-hint').textContent = '正在编辑消息 · Esc 取消 · Enter 保存';
        break;
      default:
    }
  } catch (e) {
    toast(errText(e), 'err');
  }
});

/* ---------- sheets and settings ---------- */

const ACCOUNT_RE = /^[A-Z2-7]{4}-[A-Z2-7]{4}$/;

$$('[data-close]').forEach((b) => b.addEventListener('click', closeSheets));
$$('.sheet').forEach((s) => s.addEventListener('click', (e) => { if (e.target === s) closeSheets(); }));
['btn-me', 'btn-show-me', 'btn-show-me-2'].forEach((id) => $(id).addEventListener('click', () => openSheet('sheet-me')));
['btn-new', 'btn-new-2', 'btn-new-3'].forEach((id) => $(id).addEventListener('click', () => openSheet('sheet-new')));
['btn-settings', 'btn-settings-2', 'btn-conn'].forEach((id) => $(id).addEventListener('click', () => openSheet('sheet-set')));

$('btn-sas').addEventListener('click', () => {
  const sas = S.sas[S.active];
  $('sas-big').textContent = Array.isArray(sas) && sas.length ? sas.join('') : '尚未建立会话';
  openSheet('sheet-sas');
});

$('btn-back').addEventListener('click', closeChat);

$('btn-copy-id').addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(S.me ? S.me.account_id : '');
    toast('账号已复制', 'ok');
  } catch (e) { /* nothing to say */ }
});

$('btn-copy-invite').addEventListener('click', async () => {
  const text = '我在用「Velmora」和你聊天，端到端加密、服务器不留存。\n'
    + '网页版 ' + WEB_CLIENT + ' ，我的账号是 ' + (S.me ? S.me.account_id : '');
  try {
    await navigator.clipboard.writeText(text);
    toast('邀请文本已复制', 'ok');
  } catch (e) { /* nothing to say */ }
});

const toggleTheme = () => setTheme(document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark');
$('btn-theme').addEventListener('click', toggleTheme);
$('btn-rail-theme').addEventListener('click', toggleTheme);
$$('#seg-theme button').forEach((b) => b.addEventListener('click', () => setTheme(b.dataset.themeVal)));

$('btn-lock').addEventListener('click', (ev) => whileBusy(ev.currentTarget, async () => {
  // The back end drops the unlocked identity first; a reload alone would lead straight back in.
  try {
    await invoke('lock_identity', {});
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  location.reload();
}));

$('in-search').addEventListener('input', () => {
  S.query = $('in-search').value;
  $('btn-search-clear').classList.toggle('hidden', S.query === '');
  renderConvs();
});

$('btn-search-clear').addEventListener('click', () => {
  $('in-search').value = '';
  S.query = '';
  $('btn-search-clear').classList.add('hidden');
  renderConvs();
});

$('in-peer-account').addEventListener('input', () => {
  const field = $('in-peer-account');
  let v = field.value.toUpperCase().replace(/[^A-Z2-7-]/g, '');
  if (v.length === 8 && !v.includes('-')) v = v.slice(0, 4) + '-' + v.slice(4);
  v = v.slice(0, 9);
  field.value = v;
  const hint = $('new-hint');
  if (!v) {
    hint.textContent = '';
    hint.className = 'inline-hint';
  } else if (!ACCOUNT_RE.test(v)) {
    hint.textContent = '账号是 8 位 Base32（A-Z 与 2-7），形如 K7Q2-M4XB';
    hint.className = 'inline-hint err';
  } else {
    hint.textContent = '格式正确';
    hint.className = 'inline-hint ok';
  }
});

$('btn-create-conv').addEventListener('click', async () => {
  const btn = $('btn-create-conv');
  const accountId = $('in-peer-account').value.trim().toUpperCase();
  const nickname = $('in-peer-nick').value.trim() || accountId;
  if (!ACCOUNT_RE.test(accountId)) { toast('账号格式不对：8 位 Base32，形如 K7Q2-M4XB', 'err'); return; }
  if (S.me && accountId === S.me.account_id) { toast('不能和自己聊', 'err'); return; }
  btn.disabled = true;
  try {
    await invoke('add_contact', { accountId, nickname });
    closeSheets();
    $('in-peer-account').value = '';
    $('in-peer-nick').value = '';
    $('new-hint').textContent = '';
    await refreshContacts();
    await openChat(accountId);
    toast('会话已建立，发第一条消息完成握手', 'ok');
  } catch (e) {
    toast(errText(e), 'err');
  } finally {
    btn.disabled = false;
  }
});

$('btn-node-apply').addEventListener('click', () => {
  let url = $('in-node').value.trim();
  if (!url) return;
  if (url.startsWith('https://')) url = 'wss://' + url.slice(8);
  else if (url.startsWith('http://')) url = 'ws://' + url.slice(7);
  if (!url.startsWith('ws://') && !url.startsWith('wss://')) { toast('地址要以 ws:// 或 wss:// 开头', 'err'); return; }
  connect(url, false);
});

$('btn-node-reset').addEventListener('click', () => {
  localStorage.removeItem('node.url');
  $('in-node').value = DEFAULT_NODE;
  connect(DEFAULT_NODE, false);
});

$('btn-home-node').addEventListener('click', async () => {
  let res;
  try {
    res = await invoke('start_home_node', { port: 0 });
  } catch (e) {
    toast(errText(e), 'err');
    return;
  }
  const url = 'ws://127.0.0.1:' + res.port;
  $('in-node').value = url;
  $('btn-join-code').classList.remove('hidden');
  await connect(url, false);
  toast('家庭节点已启动（端口 ' + res.port + '），手机可扫码接入', 'ok');
});

$('btn-join-code').addEventListener('click', async () => {
  try {
    const res = await invoke('join_code', {});
    // The SVG comes from our own back end's QR generator; it is the only markup placed as is.
    $('qr-panel').innerHTML = '<div class="qr-wrap">' + String(res.svg || '')
      + '<div class="mono qr-code">' + esc(res.code) + '</div>'
      + '<p class="step-note">手机浏览器打开 ' + esc(WEB_CLIENT) + ' ，在设置里粘贴这串接入码</p></div>';
    $('qr-panel').classList.remove('hidden');
  } catch (e) {
    toast(errText(e), 'err');
  }
});

$('cb-store').addEventListener('change', async () => {
  const cb = $('cb-store');
  const enabled = cb.checked;
  try {
    await invoke('store_enable', { enabled });
    toast(enabled ? '已开启离线暂存' : '已关闭离线暂存', 'ok');
  } catch (e) {
    cb.checked = !enabled;
    toast(errText(e), 'err');
  }
});

document.addEventListener('click', (e) => {
  if (e.target.closest('.pop') || e.target.closest('#btn-chat-menu') || e.target.closest('.msg')) return;
  $$('.pop').forEach((p) => p.classList.add('hidden'));
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') closeSheets();
  if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
    e.preventDefault();
    $('in-search').focus();
  }
});

/* ---------- back-end events and file drop ---------- */

// File transfers started from this page: the queue of dropped paths per contact and the
// transfer now running for each, so that notices go to their own conversation.
const fileQueue = new Map();    // account id -> paths waiting
const sendingTo = new Map();    // account id -> mid of the running transfer, or '' while send_file runs
const transferOf = new Map();   // mid -> account id
const progressRow = new Map();  // mid -> its progress notice
const earlyEnd = new Set();     // mids that ended before send_file returned
const earlyProgress = new Map();  // mid -> bytes sent, seen before send_file returned

function baseName(p) {
  return String(p).split(/[\\/]/).pop();
}

function noticeFor(acct, text, html) {
  if (acct && acct === S.active) return appendNotice(text, html);
  return null;
}

function showFileHint() {
  const tray = $('file-tray');
  tray.classList.remove('hidden');
  tray.innerHTML = '<div class="file-item"><span class="fname">把文件直接拖进窗口即可点对点直传（不经过服务器）</span>'
    + '<button class="btn-link" data-x>知道了</button></div>';
}

$('btn-attach').addEventListener('click', showFileHint);
$('file-tray').addEventListener('click', (e) => {
  if (!e.target.closest('[data-x]')) return;
  $('file-tray').innerHTML = '';
  $('file-tray').classList.add('hidden');
});

function queueFiles(acct, paths) {
  const q = fileQueue.get(acct) || [];
  q.push(...paths);
  fileQueue.set(acct, q);
  if (!sendingTo.has(acct)) startNextFile(acct);
}

async function startNextFile(acct) {
  const q = fileQueue.get(acct) || [];
  const path = q.shift();
  if (path === undefined) {
    fileQueue.delete(acct);
    sendingTo.delete(acct);
    return;
  }
  sendingTo.set(acct, '');
  noticeFor(acct, '📤 正在直连发送「' + baseName(path) + '」…');
  let res;
  try {
    res = await invoke('send_file', { accountId: acct, path });
  } catch (e) {
    noticeFor(acct, '发送失败：' + errText(e));
    startNextFile(acct);
    return;
  }
  const mid = res && res.mid ? String(res.mid) : '';
  if (!mid) { startNextFile(acct); return; }
  sendingTo.set(acct, mid);
  transferOf.set(mid, acct);
  if (earlyProgress.has(mid)) { showProgress(mid, earlyProgress.get(mid)); earlyProgress.delete(mid); }
  if (earlyEnd.has(mid)) { earlyEnd.delete(mid); endTransfer(mid); }
}

function endTransfer(mid) {
  const acct = transferOf.get(mid);
  transferOf.delete(mid);
  progressRow.delete(mid);
  if (acct && sendingTo.get(acct) === mid) startNextFile(acct);
}

function showProgress(mid, sent) {
  const acct = transferOf.get(mid);
  const text = '📤 传输中… ' + Math.round((Number(sent) || 0) / 1024) + ' KB';
  if (acct !== S.active) return;
  const row = progressRow.get(mid);
  if (row && row.parentNode === $('msg-scroll')) {
    row.firstChild.textContent = text;
    return;
  }
  progressRow.set(mid, appendNotice(text));
}

function bindDrop() {
  let p;
  try {
    p = webviewApi.getCurrentWebview().onDragDropEvent(onDrag);
  } catch (e) {
    p = Promise.reject(e);
  }
  Promise.resolve(p).catch((e) => console.warn(LOG_TAG + ' 拖拽事件不可用', e));
}

function onDrag(ev) {
  const d = (ev && ev.payload) || ev || {};
  const veil = $('drop-veil');
  if (d.type === 'over') { veil.classList.remove('hidden'); return; }
  if (d.type === 'leave') { veil.classList.add('hidden'); return; }
  if (d.type !== 'drop') return;
  veil.classList.add('hidden');
  const paths = Array.isArray(d.paths) ? d.paths.map(String) : [];
  if (!paths.length) return;
  if (!$('view-auth').classList.contains('hidden')) {
    const backup = paths.find((x) => /\.(identity|json)$/i.test(x));
    if (backup) {
      $('in-import-path').value = backup;
      showStep('import');
      toast('已选择备份文件，输入主密码即可', 'ok');
      return;
    }
  }
  if (!S.active) { toast('先打开一个会话再拖文件', 'err'); return; }
  queueFiles(S.active, paths);
}

// A received message is drawn from the event itself; the conversation is loaded again only
// when the shell merged several of them ("coalesced") because the page had fallen behind.
listen('evt://message', (ev) => {
  const p = (ev && ev.payload) || {};
  const acct = p.account_id;
  if (acct === S.active) hideTyping();
  if (S.active && acct === S.active) {
    const m = { mid: p.mid, dir: 'in', body: p.body, state: p.state, ts: p.ts };
    if (p.coalesced === true) {
      // The reload sends the receipts of every message it finds undrawn, this one included.
      quiet(reloadMissed());
    } else if (loading && loading.acct === acct) {
      loading.early.push(m);
    } else {
      // Its receipt goes with those of the messages drawn in the same frame.
      addMessage(m);
    }
  } else if (S.contacts.some((c) => c.account_id === acct)) {
    toast('收到新消息', 'ok');
  } else if (!strangers.has(acct)) {
    // Someone who is not a contact: one notice, not one per text, until the user adds them.
    toast('收到陌生账号 ' + String(acct) + ' 的消息', 'ok');
  }
  touchContact(acct, p.body, p.ts);
});

listen('evt://conn', (ev) => {
  const p = (ev && ev.payload) || {};
  if (p.online === true) {
    setConn('on');
    clearBanner();
  } else {
    setConn('off');
    showBanner('连接已断开，请到设置里重新连接', 'warn');
    // Without a node nobody's presence is known any more.
    S.peerOnline = new Set();
    renderPresence();
    renderConvs();
  }
});

listen('evt://presence', (ev) => {
  const p = (ev && ev.payload) || {};
  if (Array.isArray(p.snapshot_accounts)) {
    S.peerOnline = new Set(p.snapshot_accounts.filter((a) => a && a.online === true).map((a) => a.account_id));
  } else if (p.account_id !== undefined && p.account_id !== null) {
    if (p.online === true) S.peerOnline.add(p.account_id);
    else S.peerOnline.delete(p.account_id);
  }
  renderPresence();
});

function renderPresence() {
  const st = $('peer-status');
  // The list's dots change with no chat open as well.
  if (!st || !S.active) { renderConvs(); return; }
  const online = S.peerOnline.has(S.active);
  st.className = 'peer-status' + (online ? ' online' : '');
  // The account id stays beside any name, online or not; only a header whose name is the id
  // itself leaves it out.
  const bare = nickOf(S.active) === S.active;
  const acct = '<span id="peer-account" class="mono"' + (bare ? ' hidden' : '') + '>' + esc(S.active) + '</span>';
  st.innerHTML = online ? (bare ? '在线' : '在线 · ') + acct : bare ? '离线' + acct : '账号 ' + acct;
  renderConvs();
}

listen('evt://typing', (ev) => {
  const p = (ev && ev.payload) || {};
  if (!S.active || p.account_id !== S.active) return;
  $('typing').classList.remove('hidden');
  if (typingTimer) clearTimeout(typingTimer);
  typingTimer = setTimeout(() => { $('typing').classList.add('hidden'); typingTimer = null; }, 4000);
});

listen('evt://ack', (ev) => {
  const p = (ev && ev.payload) || {};
  if (!p.mid || !p.state) return;
  // The record follows the tick, so that a row drawn later (from `older`, or in the next
  // frame) shows it.
  const m = drawn.mids.get(String(p.mid)) || rowsWaiting.get(String(p.mid));
  if (m) m.state = p.state;
  const row = m && rowsWaiting.has(String(p.mid)) ? null : rowOfMid(p.mid);
  if (!row) {
    if (m) return;
    earlyTicks.delete(String(p.mid));
    earlyTicks.set(String(p.mid), p.state);
    if (earlyTicks.size > 500) earlyTicks.delete(earlyTicks.keys().next().value);
    return;
  }
  row.setAttribute('data-state', p.state);
  const tick = row.querySelector('.tick');
  if (tick) {
    tick.className = tickClass(p.state);
    tick.textContent = tickText(p.state);
  }
});

// An edit or a retraction changes its one row in place; the list is asked again, once at a
// time, because the row's preview may be the text just changed.
listen('evt://edit', (ev) => {
  const p = (ev && ev.payload) || {};
  if (S.active && p.account_id === S.active && p.mid !== undefined && p.mid !== null) {
    flushRows();
    const m = drawn.mids.get(String(p.mid));
    const retract = p.retracted === true || p.state === 'retracted';
    if (m && retract) m.state = 'retracted';
    else if (m && m.state !== 'retracted') m.body = p.body;
    const row = rowOfMid(p.mid);
    const bubble = row && row.querySelector('.bubble');
    if (bubble) {
      if (retract) {
        row.classList.add('retracted');
        row.setAttribute('data-state', 'retracted');
        bubble.innerHTML = '<span class="edited">消息已撤回</span>';
        const tick = row.querySelector('.tick');
        if (tick) {
          tick.className = tickClass('retracted');
          tick.textContent = tickText('retracted');
        }
      } else if (!row.classList.contains('retracted')) {
        bubble.innerHTML = linkify(plain(p.body));
      }
    }
  }
  quiet(refreshList());
});

listen('evt://profile', async () => {
  try { await refreshList(); } catch (e) { return; }
  if (S.active) {
    $('peer-name').textContent = nickOf(S.active);
    renderPresence();
  }
});

listen('evt://file', (ev) => {
  const p = (ev && ev.payload) || {};
  const mid = p.mid === undefined || p.mid === null ? '' : String(p.mid);
  // The sending side's running count comes as {"mid", "sent"} with no state.
  const state = p.state === undefined && p.sent !== undefined ? 'progress' : p.state;
  switch (state) {
    case 'received':
      noticeFor(p.account_id, '', '📥 收到文件「' + isolated(p.name || '') + '」（'
        + esc(((Number(p.size) || 0) / 1024).toFixed(1)) + ' KB）已保存：' + isolated(p.path || ''));
      break;
    case 'sent':
    case 'error': {
      const acct = p.account_id || transferOf.get(mid);
      noticeFor(acct, p.state === 'sent' ? '✅ 文件已直连送达' : '⚠ 文件传输失败：' + (p.error || '未知错误'));
      if (transferOf.has(mid)) endTransfer(mid);
      else if (acct && sendingTo.get(acct) === '') earlyEnd.add(mid);
      break;
    }
    case 'progress':
      if (transferOf.has(mid)) showProgress(mid, p.sent);
      else earlyProgress.set(mid, p.sent);
      break;
    default:
  }
});

/* ---------- version check ---------- */

let pendingUpdate = null;

function cmpVer(a, b) {
  const pa = String(a).split('.');
  const pb = String(b).split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = parseInt(pa[i], 10) || 0;
    const y = parseInt(pb[i], 10) || 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

// The version document is taken only over https; plain http only from this machine (tests).
function trustedUpdateAddress(u) {
  try {
    const x = new URL(u, location.href);
    if (x.protocol === 'https:') return true;
    return x.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(x.hostname);
  } catch (e) {
    return false;
  }
}

async function checkUpdate() {
  try {
    const last = Number(localStorage.getItem('update.last_check') || 0);
    if (now() - last < 86400000) return;
    const url = UPDATE_URL + (UPDATE_URL.includes('?') ? '&' : '?') + 'ts=' + now();
    if (!trustedUpdateAddress(url)) return;
    const res = await fetch(url, { cache: 'no-store' });
    if (!res.ok || !trustedUpdateAddress(res.url || url)) return;
    let doc;
    try { doc = JSON.parse(await res.text()); } catch (e) { return; }
    if (!doc || typeof doc !== 'object' || !doc.version) return;
    localStorage.setItem('update.last_check', String(now()));
    const version = String(doc.version);
    if (cmpVer(version, APP_VERSION) <= 0) return;
    if (localStorage.getItem('update.skip_version') === version) return;
    pendingUpdate = doc;
    // Title and note come from the network: they are placed as text, never as markup.
    $('update-title').textContent = '有新版本 v' + version;
    const note = Array.isArray(doc.notes) && doc.notes.length && doc.notes[0] ? String(doc.notes[0]) : '';
    $('update-sub').textContent = note || '当前 v' + APP_VERSION + '，建议更新';
    $('update-bar').classList.remove('hidden');
  } catch (e) {
    /* the check is silent */
  }
}

if ($('btn-update-later')) {
  $('btn-update-later').addEventListener('click', () => {
    $('update-bar').classList.add('hidden');
    if (pendingUpdate) localStorage.setItem('update.skip_version', String(pendingUpdate.version));
  });
}

if ($('btn-update-go')) {
  $('btn-update-go').addEventListener('click', async () => {
    const page = pendingUpdate && pendingUpdate.page ? String(pendingUpdate.page) : '';
    try {
      await invoke('open_download_page', { url: page || DOWNLOAD_PAGE });
      $('update-bar').classList.add('hidden');
      toast('已在浏览器中打开下载页');
    } catch (e) {
      toast('打开浏览器失败：' + errText(e), 'err');
    }
  });
}

/* ---------- start-up ---------- */

// The welcome step names the folder where this platform keeps the data, as the page API gives it.
function showDataDir() {
  const dir = pathApi && typeof pathApi.dataDir === 'string' ? pathApi.dataDir : '';
  if (dir) $('data-dir').textContent = dir;
}

(async function startUp() {
  applyTheme();
  showDataDir();
  setTimeout(checkUpdate, 2500);
  $('in-node').value = storedNode();
  bindDrop();
  let entered = false;
  try {
    const st = await invoke('identity_status', {});
    if (st && st.unlocked) {
      await enterApp();
      entered = true;
    } else if (st && st.creating) {
      $('resume-hint').classList.remove('hidden');
      $('resume-pw-wrap').classList.remove('hidden');
      const back = document.querySelector('.step[data-step="backup"] [data-back]');
      if (back) back.classList.add('hidden');
      const dir = await downloadsFolder();
      if (!$('in-export-path').value) $('in-export-path').value = joinPath(dir, 'quorvel.identity');
      showStep('backup');
    } else if (st && st.has_local) {
      $('btn-unlock').classList.remove('hidden');
      showStep('unlock');
    } else {
      showStep('welcome');
    }
  } catch (e) {
    showStep('welcome');
  }
  $('boot').classList.add('hidden');
  if (!entered) showAuth();
}());
