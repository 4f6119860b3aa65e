// Floods and long conversations against the fake page API: each text drawn once and in order,
// read in one receipt per frame; a long conversation drawn as a window that scrolling up fills
// in with its day groups and states; a stranger's flood that does not drive the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, calls, emit, setAnswer, settle, UNLOCKED } = require('./lib');

const env = fixture(test);

const T0 = new Date('2026-03-12T10:00:00+08:00').getTime();
const CONTACTS = [
  { account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '', last_ts: 0 },
  { account_id: 'BBBB-3333', nickname: '老王', peer_nickname: '', last_body: '', last_ts: 0 },
];
const DAY_MS = 86400e3;
// The day of a time stamp in the page's time zone (Asia/Shanghai, which keeps no summer time).
const dayOf = (ts) => new Date(ts + 8 * 3600e3).toISOString().slice(0, 10);

// n messages two minutes apart, ending an hour before T0: about a week of days for 5,000.
function history(n) {
  return Array.from({ length: n }, (_, i) => ({
    mid: 'h' + i, dir: i % 4 === 1 ? 'out' : 'in', body: '第 ' + i + ' 条',
    state: i % 4 === 1 || i % 8 === 0 ? 'delivered' : 'read', ts: T0 - 3600e3 - (n - i) * 120e3,
  }));
}

function openApp(chat, opts) {
  return env.open(Object.assign({
    answers: { identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'f' }, open_chat: chat },
    clock: T0,
  }, opts || {}));
}

// Every child of the list, as a whole drawing would give it: separators and rows with their
// run mark and state.
const drawing = (page) => page.$$eval('#msg-scroll > *', (els) => els.map((e) => (e.classList.contains('day-sep')
  ? 'sep'
  : e.dataset.mid + (e.classList.contains('first') ? '^' : '') + ':' + e.dataset.state + ':' + e.querySelector('.bubble').textContent)));

function expected(list) {
  const out = [];
  let day = '';
  let dir = '';
  for (const m of list) {
    if (dayOf(m.ts) !== day) { out.push('sep'); day = dayOf(m.ts); dir = ''; }
    out.push(m.mid + (m.dir !== dir ? '^' : '') + ':' + m.state + ':' + (m.state === 'retracted' ? '消息已撤回' : m.body));
    dir = m.dir;
  }
  return out;
}

// Scrolls the list up until its first child is the conversation's first day separator.
async function scrollToTop(page) {
  await page.waitForFunction(() => {
    const box = $('msg-scroll');
    box.style.scrollBehavior = 'auto';
    box.scrollTop = 0;
    return older.length === 0 && box.scrollTop === 0;
  }, null, { polling: 50 });
}

const atBottom = (page) => page.evaluate(() => {
  const box = $('msg-scroll');
  return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
});

test('a flood into the open conversation: each text drawn once, in order, read in one receipt per frame', async () => {
  const page = await openApp({ nickname: '小红', peer_nickname: '', messages: history(10), sas: null }, { clock: false });
  await page.evaluate(() => openChat('AAAA-2222'));
  await settle(page);
  const reads = (await calls(page, 'mark_read')).length;
  const N = 3000;
  // Bursts of 100 texts, one task each as the shell sends them, with a frame after each burst;
  // the animation frames and the insertions into the list are counted meanwhile.
  const seen = await page.evaluate(async (n) => {
    const count = { frames: 0, inserts: 0 };
    let on = true;
    const tick = () => { if (on) { count.frames++; requestAnimationFrame(tick); } };
    requestAnimationFrame(tick);
    const watch = new MutationObserver((records) => { count.inserts += records.filter((r) => r.addedNodes.length).length; });
    watch.observe($('msg-scroll'), { childList: true });
    const task = () => new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => r(); ch.port2.postMessage(0); });
    for (let i = 0; i < n; i++) {
      await task();
      window.__fake.emit('evt://message', { account_id: 'AAAA-2222', mid: 'f' + i, dir: 'in', body: '洪水 ' + i, state: 'delivered', ts: Date.now() });
      if (i % 100 === 99) await new Promise((r) => requestAnimationFrame(() => r()));
    }
    await new Promise((r) => requestAnimationFrame(() => r()));
    on = false;
    await task();
    watch.disconnect();
    return count;
  }, N);
  assert.ok(seen.inserts <= seen.frames + 1, seen.inserts + ' insertions in ' + seen.frames + ' frames');
  assert.ok(seen.inserts <= N / 10, seen.inserts + ' insertions for ' + N + ' texts');
  await settle(page);
  const marks = (await calls(page, 'mark_read')).slice(reads);
  assert.ok(marks.length >= 1 && marks.length <= seen.inserts, marks.length + ' receipts for ' + seen.inserts + ' insertions');
  assert.deepEqual(marks.flatMap((a) => [a.mid, ...(a.mids || [])]), Array.from({ length: N }, (_, i) => 'f' + i),
    'each text read once, in order');
  assert.ok(marks.every((a) => a.accountId === 'AAAA-2222'));
  assert.equal(await atBottom(page), true, 'the reader followed the flood');
  // The document holds a window of rows, not the whole flood.
  const rows = await page.evaluate(() => $('msg-scroll').childElementCount);
  assert.ok(rows <= 700, rows + ' rows in the document');
  assert.equal((await calls(page, 'list_contacts')).length, 1, 'the list is not asked again');
  assert.equal((await calls(page, 'open_chat')).length, 1);
  // Up to the top, everything is there once, in order, with its day groups and runs.
  await scrollToTop(page);
  const all = [...history(10).map((m) => m.mid), ...Array.from({ length: N }, (_, i) => 'f' + i)];
  assert.deepEqual((await drawing(page)).filter((x) => x !== 'sep').map((x) => x.split(/[\^:]/)[0]), all);
  assert.deepEqual(page.errors, []);
  await page.close2();
});

test('a conversation of 5,000 messages: a window at the bottom, the first message at the top, states right', async () => {
  const list = history(5000);
  const page = await openApp({ nickname: '小红', peer_nickname: '', messages: list, sas: null });
  await page.locator('.conv', { hasText: '小红' }).click();
  await settle(page);
  assert.equal(await atBottom(page), true);
  assert.equal(await page.$eval('#msg-scroll .msg:last-child', (r) => r.dataset.mid), 'h4999');
  const rows = await page.evaluate(() => $('msg-scroll').childElementCount);
  assert.ok(rows < 1000, rows + ' rows drawn at first');
  // What the opening drew is read in receipts of at most 500 ids, each unread message once.
  const marks = await calls(page, 'mark_read');
  assert.deepEqual(marks.flatMap((a) => [a.mid, ...(a.mids || [])]), list.filter((m) => m.dir === 'in' && m.state !== 'read').map((m) => m.mid));
  assert.ok(marks.every((a) => 1 + (a.mids || []).length <= 500));
  // Changes to messages not drawn yet: a tick, a retraction and an edit.
  await emit(page, 'evt://ack', { mid: 'h1', state: 'read' });
  await emit(page, 'evt://edit', { account_id: 'AAAA-2222', mid: 'h5', body: '[已撤回]', state: 'retracted' });
  await emit(page, 'evt://edit', { account_id: 'AAAA-2222', mid: 'h9', body: '改过了', edited: true });
  await settle(page);
  list[1].state = 'read';
  list[5].state = 'retracted';
  list[9].body = '改过了';
  await scrollToTop(page);
  assert.equal(await page.$eval('#msg-scroll .msg', (r) => r.dataset.mid), 'h0');
  assert.deepEqual(await drawing(page), expected(list));
  // And back down: the newest in view, and a new text is followed.
  await page.evaluate(() => scrollToBottom());
  await emit(page, 'evt://message', { account_id: 'AAAA-2222', mid: 'n1', dir: 'in', body: '新的', state: 'delivered', ts: T0 });
  await settle(page);
  assert.equal(await atBottom(page), true);
  assert.equal(await page.$eval('#msg-scroll .msg:last-child', (r) => r.dataset.mid), 'n1');
  assert.deepEqual(page.errors, []);
  await page.close2();
});

test('a stranger\'s flood: one notice, one look at the list, nothing drawn; a contact again after adding', async () => {
  const page = await openApp({ nickname: '老王', peer_nickname: '', messages: [], sas: null });
  await page.evaluate(() => openChat('BBBB-3333'));
  await settle(page);
  await page.evaluate(() => {
    window.__toasts = [];
    const shown = toast;
    window.toast = (t, k) => { window.__toasts.push(t); shown(t, k); };
  });
  const lists = (await calls(page, 'list_contacts')).length;
  await page.evaluate(() => {
    for (let i = 0; i < 1000; i++) {
      window.__fake.emit('evt://message', { account_id: 'ZZZZ-9999', mid: 's' + i, dir: 'in', body: '广告 ' + i, state: 'delivered', ts: 5000 + i });
    }
  });
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['收到陌生账号 ZZZZ-9999 的消息']);
  assert.equal((await calls(page, 'list_contacts')).length, lists + 1);
  assert.deepEqual(await calls(page, 'mark_read'), []);
  assert.equal(await page.locator('#msg-scroll .msg').count(), 0);
  assert.equal(await page.locator('#conv-list .conv[data-acct="ZZZZ-9999"]').count(), 0);
  // Once added, the account's texts are a contact's.
  await setAnswer(page, 'list_contacts', [...CONTACTS, { account_id: 'ZZZZ-9999', nickname: '新朋友', peer_nickname: '', last_body: '', last_ts: 0 }]);
  await page.evaluate(() => refreshContacts());
  await emit(page, 'evt://message', { account_id: 'ZZZZ-9999', mid: 's-after', dir: 'in', body: '你好', state: 'delivered', ts: 9000 });
  await settle(page);
  assert.deepEqual((await page.evaluate(() => window.__toasts)).slice(1), ['收到新消息']);
  assert.equal(await page.$eval('.conv[data-acct="ZZZZ-9999"] .conv-last', (e) => e.textContent), '你好');
  assert.equal((await calls(page, 'list_contacts')).length, lists + 2);
  await page.close2();
});
