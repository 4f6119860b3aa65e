// Back-end events, file notices and file drops against the fake page API.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, calls, emit, setAnswer, text, visible, toastText, settle, UNLOCKED } = require('./lib');

const env = fixture(test);

const CONTACTS = [
  { account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '', last_ts: 0 },
  { account_id: 'BBBB-3333', nickname: 'BBBB-3333', peer_nickname: '', last_body: '', last_ts: 0 },
];
const MSGS = [
  { mid: 'o1', dir: 'out', body: '在吗', state: 'sent', ts: 1000 },
  { mid: 'i1', dir: 'in', body: '在', state: 'delivered', ts: 2000 },
];

function openApp(extra, opts) {
  return env.open(Object.assign({
    answers: Object.assign({
      identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'f' },
      open_chat: { nickname: '小红', peer_nickname: '', messages: MSGS, sas: null },
    }, extra || {}),
  }, opts || {}));
}

async function openChat(page, acct) {
  await page.evaluate((a) => openChat(a), acct || 'AAAA-2222');
  await settle(page);
}

const notices = (page) => page.$$eval('#msg-scroll .sys-row', (els) => els.map((e) => e.textContent));

const rowsShown = (page) => page.$$eval('#msg-scroll .msg', (els) => els.map((e) => e.dataset.mid + ':' + e.querySelector('.bubble').textContent));
const preview = (page, acct) => page.$eval('.conv[data-acct="' + acct + '"] .conv-last', (e) => e.textContent);

test('evt://message for the open chat and for another', async () => {
  const page = await openApp();
  await openChat(page);
  await page.evaluate(() => $('typing').classList.remove('hidden'));
  const opens = (await calls(page, 'open_chat')).length;
  const lists = (await calls(page, 'list_contacts')).length;
  await emit(page, 'evt://message', { account_id: 'AAAA-2222', mid: 'i9', dir: 'in', body: 'x', state: 'delivered', ts: 3000 });
  await settle(page);
  // Drawn from the event: no open_chat, no list_contacts; the contact's row shows the text.
  assert.equal((await calls(page, 'open_chat')).length, opens);
  assert.deepEqual(await rowsShown(page), ['o1:在吗', 'i1:在', 'i9:x']);
  assert.deepEqual(await page.$eval('.msg[data-mid="i9"]', (r) => [r.className, r.dataset.state]), ['msg in', 'delivered']);
  assert.deepEqual((await calls(page, 'mark_read')).at(-1), { accountId: 'AAAA-2222', mid: 'i9' });
  assert.equal((await calls(page, 'list_contacts')).length, lists);
  assert.equal(await preview(page, 'AAAA-2222'), 'x');
  assert.equal(await visible(page, '#typing'), false);
  assert.equal(await toastText(page), null);
  // The same message again (a reload already drew it) is not drawn twice.
  await emit(page, 'evt://message', { account_id: 'AAAA-2222', mid: 'i9', dir: 'in', body: 'x', state: 'delivered', ts: 3000 });
  await settle(page);
  assert.equal((await rowsShown(page)).length, 3);

  await emit(page, 'evt://message', { account_id: 'BBBB-3333', mid: 'j1', body: 'hi', ts: 4000 });
  await settle(page);
  assert.equal(await toastText(page), '收到新消息');
  assert.equal((await calls(page, 'open_chat')).length, opens);
  assert.equal((await calls(page, 'list_contacts')).length, lists);
  assert.equal(await preview(page, 'BBBB-3333'), 'hi');
  assert.deepEqual(await page.$$eval('#conv-list .conv', (els) => els.map((e) => e.dataset.acct)), ['BBBB-3333', 'AAAA-2222'],
    'the row moves to its place by time');
  assert.equal((await rowsShown(page)).length, 3, 'another conversation\'s message is not drawn here');

  // A contact the page does not know yet needs the list; merged events need the conversation.
  await emit(page, 'evt://message', { account_id: 'CCCC-4444', mid: 'k1', body: 'new', ts: 5000 });
  await settle(page);
  assert.equal((await calls(page, 'list_contacts')).length, lists + 1);
  // The shell merged i10 to i12: the reload draws them and sends their receipts, and only theirs.
  await setAnswer(page, 'open_chat', { nickname: '小红', peer_nickname: '', sas: null, messages: [...MSGS,
    { mid: 'i9', dir: 'in', body: 'x', state: 'delivered', ts: 3000 },
    ...['i10', 'i11', 'i12'].map((mid, k) => ({ mid, dir: 'in', body: mid, state: 'delivered', ts: 6000 + k }))] });
  const readsBefore = (await calls(page, 'mark_read')).length;
  await emit(page, 'evt://message', { account_id: 'AAAA-2222', mid: 'i12', body: 'i12', state: 'delivered', ts: 6002, coalesced: true });
  await settle(page);
  assert.equal((await calls(page, 'open_chat')).length, opens + 1);
  assert.deepEqual((await calls(page, 'mark_read')).slice(readsBefore), [{ accountId: 'AAAA-2222', mid: 'i10', mids: ['i11', 'i12'] }],
    'read together in one receipt');
  assert.deepEqual((await rowsShown(page)).slice(-3), ['i10:i10', 'i11:i11', 'i12:i12']);
  await page.close2();
});

test('a flood of messages for the open chat: drawn from the events, in order, one layout per frame, one receipt', async () => {
  const page = await openApp();
  await openChat(page);
  const opens = (await calls(page, 'open_chat')).length;
  const lists = (await calls(page, 'list_contacts')).length;
  const reads = (await calls(page, 'mark_read')).length;
  const N = 500;
  await page.evaluate((n) => {
    for (let i = 0; i < n; i++) {
      window.__fake.emit('evt://message', { account_id: 'AAAA-2222', mid: 'f' + i, dir: 'in', body: 'flood ' + i, state: 'delivered', ts: 10000 + i });
    }
  }, N);
  await settle(page);
  const mids = await page.$$eval('#msg-scroll .msg', (els) => els.map((e) => e.dataset.mid));
  assert.equal(mids.length, N + 2);
  assert.deepEqual(mids.slice(2), Array.from({ length: N }, (_, i) => 'f' + i));
  assert.equal((await calls(page, 'open_chat')).length, opens);
  assert.equal((await calls(page, 'list_contacts')).length, lists);
  // Drawn in one frame, so read in one mark_read that names every one of them, in order.
  assert.deepEqual((await calls(page, 'mark_read')).slice(reads),
    [{ accountId: 'AAAA-2222', mid: 'f0', mids: Array.from({ length: N - 1 }, (_, i) => 'f' + (i + 1)) }]);
  assert.equal(await preview(page, 'AAAA-2222'), 'flood ' + (N - 1));
  await page.close2();
});

test('evt://ack sets each tick in place', async () => {
  const page = await openApp();
  await openChat(page);
  const cases = [
    ['delivered', '✓✓', 'tick'], ['stored', '⏳ 已暂存', 'tick pending'], ['queued', '⏳ 待送达', 'tick pending'],
    ['read', '✓✓ 已读', 'tick read'], ['pending', '·', 'tick'], ['failed', '!', 'tick'], ['expired', '✕', 'tick'],
    ['retracted', '', 'tick'], ['weird', '', 'tick'], ['sent', '✓', 'tick'],
  ];
  for (const [state, tick, cls] of cases) {
    await emit(page, 'evt://ack', { mid: 'o1', state });
    assert.deepEqual(await page.$eval('.msg[data-mid="o1"]', (r) => [r.dataset.state, r.querySelector('.tick').textContent, r.querySelector('.tick').className]), [state, tick, cls], state);
  }
  // Unknown mids and empty states change nothing; the received row has no tick.
  await emit(page, 'evt://ack', { mid: 'o1', state: '' });
  await emit(page, 'evt://ack', { mid: 'x"]', state: 'read' });
  await emit(page, 'evt://ack', { mid: 'i1', state: 'read' });
  assert.equal(await page.$eval('.msg[data-mid="o1"]', (r) => r.dataset.state), 'sent');
  assert.equal(await page.$eval('.msg[data-mid="i1"]', (r) => [r.dataset.state, r.querySelector('.tick')].join()), 'read,');
  await page.close2();
});

const statusText = (page) => page.evaluate(() => [...$('peer-status').childNodes].filter((n) => !n.hidden).map((n) => n.textContent).join(''));
const dots = (page) => page.$$eval('#conv-list .conv', (els) => els.filter((e) => e.querySelector('.on-dot')).map((e) => e.querySelector('.conv-name').textContent));

test('presence: snapshot, single notices, connection loss', async () => {
  const page = await openApp();
  await openChat(page);
  assert.equal(await statusText(page), '账号 AAAA-2222');
  await emit(page, 'evt://presence', { account_id: 'CCCC-4444', online: true });
  await emit(page, 'evt://presence', { snapshot_accounts: [{ account_id: 'AAAA-2222', online: true }, { account_id: 'BBBB-3333', online: false }], opk_low: null });
  assert.deepEqual(await page.evaluate(() => [...S.peerOnline]), ['AAAA-2222']);
  // Online, the account id still stands beside the name.
  assert.equal(await statusText(page), '在线 · AAAA-2222');
  assert.equal(await page.getAttribute('#peer-status', 'class'), 'peer-status online');
  assert.deepEqual(await dots(page), ['小红']);
  await emit(page, 'evt://presence', { account_id: null, online: true });
  await emit(page, 'evt://presence', { online: true });
  assert.deepEqual(await page.evaluate(() => [...S.peerOnline]), ['AAAA-2222']);
  await emit(page, 'evt://presence', { account_id: 'BBBB-3333', online: true });
  assert.deepEqual(await dots(page), ['小红', 'BBBB-3333']);
  // Opening another conversation after an online one still finds the account element.
  await openChat(page, 'BBBB-3333');
  assert.equal(await text(page, '#peer-account'), 'BBBB-3333');
  assert.equal(await statusText(page), '在线');
  await emit(page, 'evt://presence', { account_id: 'BBBB-3333', online: false });
  assert.equal(await statusText(page), '离线');
  // Once the connection is gone nobody is shown online.
  await emit(page, 'evt://conn', { online: false });
  assert.deepEqual(await dots(page), []);
  assert.equal(await page.getAttribute('#peer-status', 'class'), 'peer-status');
  assert.equal(await text(page, '#conn-text'), '未连接');
  assert.equal(await text(page, '#banner-slot'), '连接已断开，请到设置里重新连接');
  await emit(page, 'evt://conn', { online: true });
  assert.equal(await text(page, '#banner-slot'), '');
  assert.equal(await text(page, '#conn-text'), '已连接 · 端到端加密');
  await page.close2();
});

test('typing: 4000 ms per notice, only for the open chat, gone on switching', async () => {
  const T0 = new Date('2026-03-12T10:00:00Z').getTime();
  const page = await openApp({}, { clock: T0, paused: true });
  await openChat(page);
  await emit(page, 'evt://typing', { account_id: 'BBBB-3333' });
  assert.equal(await visible(page, '#typing'), false);
  await emit(page, 'evt://typing', { account_id: 'AAAA-2222' });
  assert.equal(await visible(page, '#typing'), true);
  await page.clock.runFor(3000);
  await emit(page, 'evt://typing', { account_id: 'AAAA-2222' });
  await page.clock.runFor(3999);
  assert.equal(await visible(page, '#typing'), true);
  await page.clock.runFor(1);
  assert.equal(await visible(page, '#typing'), false);
  await emit(page, 'evt://typing', { account_id: 'AAAA-2222' });
  await openChat(page, 'BBBB-3333');
  assert.equal(await visible(page, '#typing'), false);
  await page.close2();
});

test('evt://edit changes its row in place and asks for the list; evt://profile renames the header', async () => {
  const page = await openApp();
  await emit(page, 'evt://edit', { account_id: 'AAAA-2222', mid: 'o1', body: 'x', edited: true });
  await settle(page);
  assert.equal((await calls(page, 'open_chat')).length, 0);
  await openChat(page);
  const opens = (await calls(page, 'open_chat')).length;
  const lists = (await calls(page, 'list_contacts')).length;
  const row = (mid) => page.$eval('.msg[data-mid="' + mid + '"]', (r) => [r.className, r.dataset.state, r.querySelector('.bubble').textContent]);
  await emit(page, 'evt://edit', { account_id: 'AAAA-2222', mid: 'i1', body: '改了 https://a.example/x', edited: true });
  await settle(page);
  assert.deepEqual(await row('i1'), ['msg in first', 'delivered', '改了 https://a.example/x']);
  assert.equal(await page.locator('.msg[data-mid="i1"] .bubble a').count(), 1);
  // Another conversation's edit leaves these rows alone.
  await emit(page, 'evt://edit', { account_id: 'BBBB-3333', mid: 'o1', body: 'nope', edited: true });
  await settle(page);
  assert.deepEqual(await row('o1'), ['msg out first', 'sent', '在吗']);
  // A retraction, received or own, by its flag or its state.
  for (const p of [{ retracted: true, edited: false }, { state: 'retracted' }]) {
    await page.evaluate(() => openChat('AAAA-2222'));
    await settle(page);
    await emit(page, 'evt://edit', { account_id: 'AAAA-2222', mid: 'o1', body: '[已撤回]', ...p });
    await settle(page);
    assert.deepEqual(await row('o1'), ['msg out first retracted', 'retracted', '消息已撤回'], JSON.stringify(p));
    assert.equal(await page.$eval('.msg[data-mid="o1"] .tick', (t) => t.textContent), '');
  }
  assert.equal((await calls(page, 'open_chat')).length, opens + 2, 'only the two openings above');
  assert.ok((await calls(page, 'list_contacts')).length > lists);
  // The list's preview follows: a retracted last message shows as stored.
  await setAnswer(page, 'list_contacts', [CONTACTS[0], { ...CONTACTS[1], last_body: '[已撤回]' }]);
  await emit(page, 'evt://edit', { account_id: 'BBBB-3333', mid: 'o1', body: '[已撤回]', edited: false, retracted: true });
  await settle(page);
  assert.match(await text(page, '#conv-list'), /\[已撤回\]/);
  await openChat(page, 'BBBB-3333');
  await setAnswer(page, 'list_contacts', [CONTACTS[0], { ...CONTACTS[1], peer_nickname: 'Bob' }]);
  await emit(page, 'evt://profile', { account_id: 'BBBB-3333', peer_nickname: 'Bob' });
  await settle(page);
  assert.equal(await text(page, '#peer-name'), 'Bob');
  await page.close2();
});

test('a flood of edits runs one list_contacts at a time, and one more after it', async () => {
  const page = await openApp();
  await openChat(page);
  await setAnswer(page, 'list_contacts', { $defer: true });
  const lists = (await calls(page, 'list_contacts')).length;
  await page.evaluate(() => {
    for (let i = 0; i < 200; i++) window.__fake.emit('evt://edit', { account_id: 'AAAA-2222', mid: 'i1', body: 'e' + i, edited: true });
  });
  await settle(page);
  assert.equal(await text(page, '.msg[data-mid="i1"] .bubble'), 'e199');
  assert.equal((await calls(page, 'list_contacts')).length, lists + 1);
  const list = { $value: CONTACTS };
  await page.evaluate((v) => window.__fake.resolve('list_contacts', v.$value), list);
  await settle(page);
  assert.equal((await calls(page, 'list_contacts')).length, lists + 2, 'the edits made meanwhile give one more');
  await page.evaluate((v) => window.__fake.resolve('list_contacts', v.$value), list);
  await settle(page);
  assert.equal((await calls(page, 'list_contacts')).length, lists + 2);
  assert.equal(await page.evaluate(() => window.__fake.pending('list_contacts')), 0);
  await page.close2();
});

test('file notices go to their own conversation', async () => {
  const page = await openApp();
  await openChat(page);
  const cases = [
    [{ mid: 'r1', account_id: 'AAAA-2222', name: 'a.txt', size: 1536, path: '/dl/a.txt', state: 'received' }, '📥 收到文件「a.txt」（1.5 KB）已保存：/dl/a.txt'],
    [{ mid: 'r2', account_id: 'AAAA-2222', name: '<b>空</b>', size: 0, path: '/dl/e', state: 'received' }, '📥 收到文件「<b>空</b>」（0.0 KB）已保存：/dl/e'],
    [{ mid: 'r3', account_id: 'AAAA-2222', state: 'error', error: '' }, '⚠ 文件传输失败：未知错误'],
    [{ mid: 'r4', account_id: 'AAAA-2222', state: 'error', error: 'ICE failed' }, '⚠ 文件传输失败：ICE failed'],
    [{ mid: 'r5', account_id: 'BBBB-3333', name: 'b.txt', size: 10, path: '/dl/b.txt', state: 'received' }, null],
    [{ mid: 'r6', account_id: 'AAAA-2222', state: 'other' }, null],
  ];
  for (const [payload, want] of cases) {
    const before = (await notices(page)).length;
    await emit(page, 'evt://file', payload);
    const after = await notices(page);
    if (want === null) assert.equal(after.length, before, JSON.stringify(payload));
    else assert.equal(after.at(-1), want);
  }
  assert.equal(await page.locator('#msg-scroll .sys-row b').count(), 0);
  // Notices are not kept: a redraw removes them.
  await page.evaluate(() => reloadActive());
  await settle(page);
  assert.deepEqual(await notices(page), []);
  await page.close2();
});

const drag = (page, payload) => page.evaluate((p) => window.__fake.drag(p), payload);

test('a drop starts one transfer per contact at a time, with one progress row', async () => {
  const page = await openApp({ send_file: { $seq: [{ mid: 'f1' }, { $error: '读取文件失败：No such file' }, { mid: 'f3' }, { mid: 'f4' }] } });
  await openChat(page);
  await drag(page, { type: 'enter', paths: ['/x'], position: { x: 1, y: 1 } });
  assert.equal(await visible(page, '#drop-veil'), false);
  await drag(page, { type: 'over', position: { x: 1, y: 1 } });
  assert.equal(await visible(page, '#drop-veil'), true);
  await drag(page, { type: 'drop', paths: ['/home/u/一.txt', 'C:\\a/b\\二.bin', '/home/u/三.pdf', '/home/u/四.png'], position: { x: 1, y: 1 } });
  await settle(page);
  assert.equal(await visible(page, '#drop-veil'), false);
  assert.deepEqual(await calls(page, 'send_file'), [{ accountId: 'AAAA-2222', path: '/home/u/一.txt' }]);
  for (const sent of [1536, 16384, 32768]) await emit(page, 'evt://file', { mid: 'f1', state: 'progress', sent });
  assert.deepEqual(await notices(page), ['📤 正在直连发送「一.txt」…', '📤 传输中… 32 KB']);
  // The back end's own form of a count, {"mid", "sent"} with no state, updates the same row.
  for (const sent of [49152, 65536]) await emit(page, 'evt://file', { mid: 'f1', sent });
  assert.deepEqual(await notices(page), ['📤 正在直连发送「一.txt」…', '📤 传输中… 64 KB']);
  // The end of one transfer starts the next; a failed start goes on to the one after it.
  await emit(page, 'evt://file', { mid: 'f1', account_id: 'AAAA-2222', state: 'sent' });
  await settle(page);
  assert.deepEqual((await calls(page, 'send_file')).map((a) => a.path), ['/home/u/一.txt', 'C:\\a/b\\二.bin', '/home/u/三.pdf']);
  assert.deepEqual((await notices(page)).slice(2), ['✅ 文件已直连送达', '📤 正在直连发送「二.bin」…', '发送失败：读取文件失败：No such file', '📤 正在直连发送「三.pdf」…']);
  // Progress of a transfer whose conversation is not on screen shows nowhere.
  await openChat(page, 'BBBB-3333');
  await emit(page, 'evt://file', { mid: 'f3', state: 'progress', sent: 2048 });
  await emit(page, 'evt://file', { mid: 'f3', account_id: 'AAAA-2222', state: 'error', error: 'peer left' });
  await settle(page);
  assert.deepEqual(await notices(page), []);
  assert.deepEqual((await calls(page, 'send_file')).map((a) => a.path).at(-1), '/home/u/四.png');
  assert.equal((await calls(page, 'send_file')).length, 4);
  await page.close2();
});

test('drops: identity view, no chat open, empty list, leave', async (t) => {
  const cases = [
    { name: 'backup on the identity view', status: { unlocked: false }, paths: ['/a/photo.png', '/b/ME.IDENTITY', '/c/x.json'], import: '/b/ME.IDENTITY', toast: '已选择备份文件，输入主密码即可' },
    { name: 'json backup', status: { unlocked: false }, paths: ['/c/x.JSON'], import: '/c/x.JSON', toast: '已选择备份文件，输入主密码即可' },
    { name: 'no backup on the identity view', status: { unlocked: false }, paths: ['/a/photo.png'], toast: '先打开一个会话再拖文件' },
    { name: 'no chat open', status: UNLOCKED, paths: ['/a/me.identity'], toast: '先打开一个会话再拖文件' },
    { name: 'empty path list', status: { unlocked: false }, paths: [], toast: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openApp({ identity_status: c.status });
      await drag(page, { type: 'over', position: {} });
      await drag(page, { type: 'drop', paths: c.paths, position: {} });
      assert.equal(await visible(page, '#drop-veil'), false);
      assert.equal(await toastText(page), c.toast);
      if (c.import) {
        assert.equal(await page.inputValue('#in-import-path'), c.import);
        assert.equal(await visible(page, '.step[data-step="import"]'), true);
      }
      assert.equal((await calls(page, 'send_file')).length, 0);
      await page.close2();
    });
  }
  await t.test('leave hides the veil', async () => {
    const page = await openApp();
    await drag(page, { type: 'over', position: {} });
    await drag(page, { type: 'leave' });
    assert.equal(await visible(page, '#drop-veil'), false);
    await page.close2();
  });
});

test('file hint and a missing drag-and-drop facility', async () => {
  const page = await openApp({}, { noDrop: true });
  await openChat(page);
  await page.click('#btn-attach');
  await page.click('#btn-attach');
  assert.deepEqual(await page.$$eval('#file-tray .file-item', (e) => e.map((x) => x.querySelector('.fname').textContent)), ['把文件直接拖进窗口即可点对点直传（不经过服务器）']);
  await page.click('#file-tray [data-x]');
  assert.equal(await visible(page, '#file-tray'), false);
  assert.equal(await page.locator('#file-tray > *').count(), 0);
  assert.ok(page.consoleLines.some((l) => l.type === 'warning' && l.text.startsWith('[quorvel] 拖拽事件不可用')));
  await page.close2();
});
