// Conversation list, chat view, composer and message actions against the fake page API.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, calls, setAnswer, text, visible, toastText, settle, UNLOCKED } = require('./lib');

const env = fixture(test);

const CONTACTS = [
  { account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '早', last_ts: 1000 },
  { account_id: 'BBBB-3333', nickname: 'BBBB-3333', peer_nickname: 'Ann', last_body: '', last_ts: 0 },
  { account_id: 'CCCC-4444', nickname: '老王', peer_nickname: '', last_body: '<b>x</b>', last_ts: 5000 },
  { account_id: 'DDDD-5555', nickname: '', peer_nickname: '', last_body: '', last_ts: 0 },
  { account_id: 'EEEE-6666', nickname: '阿花', peer_nickname: '', last_body: '同时', last_ts: 1000 },
];

const DAY = 86400000;
const T0 = new Date('2026-03-12T10:00:00+08:00').getTime();
const MESSAGES = [
  { mid: 'm1', dir: 'in', body: '昨天的', state: 'delivered', ts: T0 - DAY },
  { mid: 'm2', dir: 'in', body: '一', state: 'delivered', ts: T0 - 5000 },
  { mid: 'm3', dir: 'in', body: '二', state: 'read', ts: T0 - 4000 },
  { mid: 'm4', dir: 'out', body: '三\n第二行', state: 'sent', ts: T0 - 3000 },
  { mid: 'm5', dir: 'out', body: '[已撤回]', state: 'retracted', ts: T0 - 2000 },
  { mid: 'm6', dir: 'in', body: '<b>不是粗体</b> http://a.cn', state: 'delivered', ts: T0 - 1000 },
];

const CHAT = { nickname: '小红', peer_nickname: '', messages: MESSAGES, sas: ['🐶', '🍎', '🚗', '⭐'] };

function openApp(extra, opts) {
  return env.open(Object.assign({
    answers: Object.assign({ identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'f' }, open_chat: CHAT }, extra || {}),
  }, opts || {}));
}

const rows = (page) => page.$$eval('#conv-list .conv', (els) => els.map((e) => [
  e.querySelector('.conv-name').textContent, e.querySelector('.conv-last').textContent, e.classList.contains('active'),
]));

test('list: order with stable ties, names, previews, count', async () => {
  const page = await openApp();
  assert.deepEqual(await rows(page), [
    ['老王', '<b>x</b>', false], ['小红', '早', false], ['阿花', '同时', false], ['Ann', '还没有消息', false], ['DDDD-5555', '还没有消息', false],
  ]);
  assert.equal(await text(page, '#conv-count'), '5');
  assert.equal(await visible(page, '#conv-empty'), false);
  assert.equal(await page.locator('#conv-list b').count(), 0, 'previews are text');
  await page.close2();
});

test('list: empty state', async () => {
  const page = await openApp({ list_contacts: [] });
  assert.equal(await visible(page, '#conv-empty'), true);
  assert.equal(await text(page, '#conv-count'), '');
  assert.equal(await page.locator('#conv-list > *').count(), 0);
  await page.close2();
});

test('list: search', async () => {
  const page = await openApp();
  const cases = [
    ['aaaa', ['小红']],
    ['AAAA2222', []],
    ['ann', []],
    ['老', ['老王']],
    ['   ', ['老王', '小红', '阿花', 'Ann', 'DDDD-5555']],
    ['zzz', []],
  ];
  for (const [q, want] of cases) {
    await page.fill('#in-search', q);
    assert.deepEqual((await rows(page)).map((r) => r[0]), want, q);
    assert.equal(await text(page, '#conv-count'), '5');
    assert.equal(await visible(page, '#conv-empty'), false);
    assert.equal(await visible(page, '#btn-search-clear'), true);
  }
  await page.click('#btn-search-clear');
  assert.equal(await page.inputValue('#in-search'), '');
  assert.equal(await visible(page, '#btn-search-clear'), false);
  assert.equal((await rows(page)).length, 5);
  await page.close2();
});

test('opening a chat: header, day groups, runs, ticks, read receipts, safety code', async () => {
  const page = await openApp({}, { clock: T0 });
  await page.locator('.conv', { hasText: '小红' }).click();
  await settle(page);
  assert.equal(await text(page, '#peer-name'), '小红');
  assert.equal(await text(page, '#peer-account'), 'AAAA-2222');
  assert.equal(await text(page, '#peer-avatar'), '小');
  assert.equal(await page.getAttribute('#view-app', 'class'), 'app chat-open');
  assert.equal(await visible(page, '#chat-empty'), false);
  const list = await page.$$eval('#msg-scroll > *', (els) => els.map((e) => e.className === 'day-sep'
    ? 'sep:' + e.textContent
    : [e.className, e.dataset.state, e.querySelector('.bubble').innerHTML, (e.querySelector('.tick') || {}).className || null, (e.querySelector('.tick') || {}).textContent || null].join('|')));
  assert.deepEqual(list, [
    'sep:昨天',
    'msg in first|delivered|昨天的||',
    'sep:今天',
    'msg in first|delivered|一||',
    'msg in|read|二||',
    'msg out first|sent|三\n第二行|tick|✓',
    'msg out retracted|retracted|<span class="edited">消息已撤回</span>|tick|',
    'msg in first|delivered|&lt;b&gt;不是粗体&lt;/b&gt; <a href="http://a.cn" target="_blank" rel="noopener">http://a.cn</a>||',
  ]);
  // What one opening draws is read in one receipt.
  assert.deepEqual(await calls(page, 'mark_read'), [{ accountId: 'AAAA-2222', mid: 'm1', mids: ['m2', 'm6'] }]);
  assert.deepEqual((await rows(page)).filter((r) => r[2]).map((r) => r[0]), ['小红']);
  await page.click('#btn-sas');
  assert.equal(await text(page, '#sas-big'), '🐶🍎🚗⭐');
  await page.keyboard.press('Escape');
  // Opening again sends the receipts again.
  await page.locator('.conv', { hasText: '小红' }).click();
  await settle(page);
  assert.deepEqual((await calls(page, 'mark_read')).slice(1), [{ accountId: 'AAAA-2222', mid: 'm1', mids: ['m2', 'm6'] }]);
  await page.close2();
});

test('header names and the safety code without a session', async () => {
  const cases = [
    { chat: { nickname: 'BBBB-3333', peer_nickname: 'Ann', messages: [], sas: null }, acct: 'BBBB-3333', name: 'Ann', status: '账号 BBBB-3333' },
    { chat: { nickname: 'DDDD-5555', peer_nickname: '', messages: [] }, acct: 'DDDD-5555', name: 'DDDD-5555', status: '离线' },
    { chat: { nickname: '老王', peer_nickname: 'W', messages: [] }, acct: 'CCCC-4444', name: '老王', status: '账号 CCCC-4444' },
  ];
  for (const c of cases) {
    const page = await openApp({ open_chat: c.chat });
    await page.evaluate((a) => openChat(a), c.acct);
    assert.equal(await text(page, '#peer-name'), c.name);
    assert.equal(await page.evaluate(() => [...$('peer-status').childNodes].filter((n) => !n.hidden).map((n) => n.textContent).join('')), c.status);
    await page.click('#btn-sas');
    assert.equal(await text(page, '#sas-big'), '尚未建立会话');
    await page.close2();
  }
});

test('conversation menu: copy, rename, clear, delete', async (t) => {
  const cases = [
    { name: 'copy account', act: 'copy-account', check: async (page) => {
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'AAAA-2222');
      assert.equal(await toastText(page), '已复制');
    } },
    { name: 'rename', act: 'rename', dialog: { accept: '  阿红 ', defaultValue: '小红' }, after: [{ ...CONTACTS[0], nickname: '阿红' }],
      check: async (page) => {
        assert.deepEqual(await calls(page, 'rename_contact'), [{ accountId: 'AAAA-2222', nickname: '阿红' }]);
        assert.equal(await text(page, '#peer-name'), '阿红');
      } },
    { name: 'rename to blanks stores the id', act: 'rename', dialog: { accept: '   ', defaultValue: '小红' },
      check: async (page) => assert.deepEqual(await calls(page, 'rename_contact'), [{ accountId: 'AAAA-2222', nickname: 'AAAA-2222' }]) },
    { name: 'rename cancelled', act: 'rename', dialog: { dismiss: true },
      check: async (page) => assert.equal((await calls(page, 'rename_contact')).length, 0) },
    { name: 'rename failing', act: 'rename', dialog: { accept: 'x' }, answers: { rename_contact: { $error: '本地库未打开' } },
      check: async (page) => {
        assert.equal(await toastText(page), '本地库未打开');
        assert.equal(await text(page, '#peer-name'), '小红');
      } },
    { name: 'clear', act: 'clear', dialog: { accept: true, message: '清空这个会话的聊天记录？对方那边不受影响。' },
      check: async (page) => {
        assert.deepEqual(await calls(page, 'clear_messages'), [{ accountId: 'AAAA-2222' }]);
        assert.equal(await page.locator('#msg-scroll > *').count(), 0);
        assert.equal((await rows(page))[1][1], '早', 'the row keeps its preview');
      } },
    { name: 'clear cancelled', act: 'clear', dialog: { dismiss: true },
      check: async (page) => {
        assert.equal((await calls(page, 'clear_messages')).length, 0);
        assert.ok(await page.locator('#msg-scroll .msg').count() > 0);
      } },
    { name: 'delete', act: 'delete', dialog: { accept: true, message: '删除这个会话？本机将不再保留与对方的记录。' }, after: CONTACTS.slice(1),
      check: async (page) => {
        assert.deepEqual(await calls(page, 'delete_contact'), [{ accountId: 'AAAA-2222' }]);
        assert.equal(await visible(page, '#chat-empty'), true);
        assert.equal(await page.getAttribute('#view-app', 'class'), 'app');
        assert.equal(await page.evaluate(() => S.active), null);
        assert.equal((await rows(page)).length, 4);
      } },
    { name: 'delete failing', act: 'delete', dialog: { accept: true }, answers: { delete_contact: { $error: 'disk I/O error' } },
      check: async (page) => {
        assert.equal(await toastText(page), 'disk I/O error');
        assert.equal(await visible(page, '#chat-main'), true);
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openApp(c.answers);
      await page.locator('.conv', { hasText: '小红' }).click();
      await settle(page);
      if (c.after) await setAnswer(page, 'list_contacts', c.after);
      const seen = [];
      // The page goes on only once the dialog is answered, which may come after the click.
      let answered = null;
      const dialogDone = new Promise((r) => { answered = r; });
      page.on('dialog', async (d) => {
        seen.push([d.type(), d.message(), d.defaultValue()]);
        if (c.dialog.dismiss) await d.dismiss();
        else await d.accept(typeof c.dialog.accept === 'string' ? c.dialog.accept : undefined);
        answered();
      });
      await page.click('#btn-chat-menu');
      assert.equal(await visible(page, '#menu-chat'), true);
      // A click inside the menu but on no entry leaves it open (once its opening animation has
      // ended: on a loaded machine a click during it can land beside the growing menu).
      await page.waitForFunction(() => $('menu-chat').getAnimations().every((a) => a.playState === 'finished'));
      await page.locator('#menu-chat').click({ position: { x: 60, y: 2 } });
      assert.equal(await visible(page, '#menu-chat'), true);
      await page.click(`#menu-chat [data-act="${c.act}"]`);
      if (c.dialog) await dialogDone;
      await settle(page);
      assert.equal(await visible(page, '#menu-chat'), false);
      if (c.dialog && c.dialog.message) assert.equal(seen[0][1], c.dialog.message);
      if (c.dialog && c.dialog.defaultValue !== undefined) assert.deepEqual(seen[0], ['prompt', '备注名（只在自己这边显示）', c.dialog.defaultValue]);
      await c.check(page);
      await page.close2();
    });
  }
});

test('conversation menu stays inside the window', async () => {
  const page = await openApp();
  await page.locator('.conv').first().click();
  await page.click('#btn-chat-menu');
  const [left, want] = await page.evaluate(() => {
    const r = $('btn-chat-menu').getBoundingClientRect();
    return [$('menu-chat').style.left, Math.min(window.innerWidth - 176, r.right - 160) + 'px'];
  });
  assert.equal(left, want);
  assert.ok(parseFloat(left) <= 1180 - 176);
  await page.mouse.click(600, 400);
  assert.equal(await visible(page, '#menu-chat'), false);
  await page.close2();
});

const key = (page, init) => page.evaluate((i) => {
  const e = new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, i));
  $('in-msg').dispatchEvent(e);
  return e.defaultPrevented;
}, init);

test('composer: Enter, Shift+Enter, IME, blanks, counter', async () => {
  const page = await openApp();
  await page.locator('.conv', { hasText: '小红' }).click();
  await settle(page);
  await page.fill('#in-msg', '  \n  ');
  assert.equal(await page.isDisabled('#btn-send'), true);
  await page.press('#in-msg', 'Enter');
  assert.equal((await calls(page, 'send_text')).length, 0);
  assert.equal(await page.inputValue('#in-msg'), '  \n  ');
  await page.fill('#in-msg', '你好');
  assert.equal(await key(page, { key: 'Enter', isComposing: true }), false);
  assert.equal(await key(page, { key: 'Enter', keyCode: 229 }), false);
  assert.equal((await calls(page, 'send_text')).length, 0);
  await page.press('#in-msg', 'Shift+Enter');
  await page.type('#in-msg', '第二行');
  assert.equal(await page.inputValue('#in-msg'), '你好\n第二行');
  assert.equal((await calls(page, 'send_text')).length, 0);
  for (const [n, want] of [[600, ''], [601, '601 / 4000']]) {
    await page.fill('#in-msg', 'x'.repeat(n));
    assert.equal(await text(page, '#composer-count'), want);
  }
  await page.fill('#in-msg', '😀'.repeat(2001));
  assert.equal(await text(page, '#composer-count'), '4002 / 4000');
  // The field grows to 168 px, then scrolls.
  await page.fill('#in-msg', 'a\n'.repeat(30));
  assert.equal(await page.evaluate(() => $('in-msg').style.height), '168px');
  await page.fill('#in-msg', '  发出去  ');
  await page.press('#in-msg', 'Control+Enter');
  await settle(page);
  assert.deepEqual(await calls(page, 'send_text'), [{ accountId: 'AAAA-2222', text: '发出去' }]);
  assert.equal(await page.inputValue('#in-msg'), '');
  assert.equal(await page.isDisabled('#btn-send'), true);
  assert.equal(await text(page, '#composer-count'), '');
  assert.equal((await calls(page, 'open_chat')).length, 2);
  assert.ok((await calls(page, 'list_contacts')).length >= 2);
  await page.close2();
});

test('sending: what comes back into the field', async (t) => {
  const cases = [
    { name: 'send_text fails: the text comes back', answers: { send_text: { $error: '还没连上节点，请先连接' } }, field: '再试一次', toast: '还没连上节点，请先连接' },
    { name: 'reload fails after a send: nothing comes back', answers: { open_chat: { $seq: [CHAT, { $error: '本地库未打开' }] } }, field: '', toast: '本地库未打开' },
    { name: 'send_text fails after more was typed: the new text stays', answers: { send_text: { $defer: true } }, typeMeanwhile: '新的', reject: '身份未解锁', field: '新的', toast: '身份未解锁' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openApp(c.answers);
      await page.locator('.conv', { hasText: '小红' }).click();
      await settle(page);
      await page.fill('#in-msg', ' 再试一次 ');
      await page.press('#in-msg', 'Enter');
      if (c.typeMeanwhile) {
        await page.type('#in-msg', c.typeMeanwhile);
        await page.evaluate((r) => window.__fake.reject('send_text', r), c.reject);
      }
      await settle(page);
      assert.equal(await page.inputValue('#in-msg'), c.field);
      assert.equal(await page.isDisabled('#btn-send'), c.field === '');
      assert.equal(await toastText(page), c.toast);
      await page.close2();
    });
  }
});

test('typing notices: at most one per 2500 ms', async () => {
  const page = await openApp({}, { clock: T0, paused: true });
  // Nothing while no conversation is open.
  await page.evaluate(() => { $('in-msg').value = 'x'; $('in-msg').dispatchEvent(new Event('input')); });
  const typing = async () => (await calls(page, 'send_control')).filter((a) => a.kind === 'typing');
  assert.equal((await typing()).length, 0);
  await page.evaluate(() => openChat('AAAA-2222'));
  await page.type('#in-msg', 'a');
  assert.deepEqual(await typing(), [{ accountId: 'AAAA-2222', kind: 'typing', refId: null, text: null }]);
  await page.clock.runFor(2499);
  await page.type('#in-msg', 'b');
  await page.press('#in-msg', 'Backspace');
  assert.equal((await typing()).length, 1);
  await page.clock.runFor(1);
  await page.type('#in-msg', 'c');
  assert.equal((await typing()).length, 2);
  await page.close2();
});

test('message menu: entries by row, copy, edit, retract', async () => {
  const page = await openApp({ send_control: { mid: 'c1' } });
  await page.locator('.conv', { hasText: '小红' }).click();
  await settle(page);
  const entries = async (mid) => {
    await page.click(`.msg[data-mid="${mid}"] .bubble`, { button: 'right' });
    return page.$$eval('#menu-msg button:not(.hidden)', (b) => b.map((x) => x.dataset.act));
  };
  assert.deepEqual(await entries('m2'), ['copy']);
  assert.deepEqual(await entries('m5'), ['copy']);
  assert.deepEqual(await entries('m4'), ['copy', 'edit', 'retract']);
  // Right click on a day separator opens nothing.
  await page.keyboard.press('Escape');
  await page.click('.day-sep', { button: 'right' });
  assert.equal(await visible(page, '#menu-msg'), false);

  await entries('m5');
  await page.click('#menu-msg [data-act="copy"]');
  await settle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '消息已撤回');
  assert.equal(await toastText(page), '已复制');

  await entries('m4');
  await page.click('#menu-msg [data-act="edit"]');
  assert.equal(await page.inputValue('#in-msg'), '三\n第二行');
  assert.equal(await text(page, '#composer-hint'), '正在编辑消息 · Esc 取消 · Enter 保存');
  assert.equal(await page.isDisabled('#btn-send'), false);
  await page.press('#in-msg', 'Escape');
  assert.equal(await page.inputValue('#in-msg'), '');
  assert.equal(await text(page, '#composer-hint'), '端到端加密 · 节点不可读');

  await entries('m4');
  await page.click('#menu-msg [data-act="edit"]');
  await page.fill('#in-msg', ' 改过了 ');
  await setAnswer(page, 'send_control', { $error: '节点未连接' });
  await page.press('#in-msg', 'Enter');
  await settle(page);
  assert.equal(await toastText(page), '节点未连接');
  assert.equal(await text(page, '#composer-hint'), '正在编辑消息 · Esc 取消 · Enter 保存');
  await setAnswer(page, 'send_control', { mid: 'c2' });
  const before = (await calls(page, 'open_chat')).length;
  await page.press('#in-msg', 'Enter');
  await settle(page);
  const edits = (await calls(page, 'send_control')).filter((a) => a.kind === 'edit');
  assert.deepEqual(edits.at(-1), { accountId: 'AAAA-2222', kind: 'edit', refId: 'm4', text: '改过了' });
  assert.equal(await text(page, '#composer-hint'), '端到端加密 · 节点不可读');
  assert.equal(await page.evaluate(() => S.editing), null);
  assert.equal((await calls(page, 'open_chat')).length, before + 1);

  const lists = (await calls(page, 'list_contacts')).length;
  await entries('m4');
  await page.click('#menu-msg [data-act="retract"]');
  await settle(page);
  // The list is asked again: its preview may be the retracted text.
  assert.equal((await calls(page, 'list_contacts')).length, lists + 1);
  assert.deepEqual((await calls(page, 'send_control')).filter((a) => a.kind === 'retract'), [{ accountId: 'AAAA-2222', kind: 'retract', refId: 'm4', text: null }]);
  assert.equal((await calls(page, 'open_chat')).length, before + 2);
  await page.close2();
});

test('an edit goes to the conversation it began in', async () => {
  const page = await openApp({ send_control: { mid: 'c1' } });
  await page.evaluate(() => openChat('AAAA-2222'));
  await page.click('.msg[data-mid="m4"] .bubble', { button: 'right' });
  await page.click('#menu-msg [data-act="edit"]');
  await page.evaluate(() => openChat('CCCC-4444'));
  await page.fill('#in-msg', '新文字');
  await page.press('#in-msg', 'Enter');
  await settle(page);
  assert.deepEqual((await calls(page, 'send_control')).filter((a) => a.kind === 'edit'), [{ accountId: 'AAAA-2222', kind: 'edit', refId: 'm4', text: '新文字' }]);
  assert.deepEqual((await calls(page, 'open_chat')).at(-1), { accountId: 'CCCC-4444' });
  await page.close2();
});

test('message menu placement at the window edges', async () => {
  const many = Array.from({ length: 40 }, (_, i) => ({ mid: 'n' + i, dir: 'out', body: 'msg ' + i, state: 'sent', ts: T0 + i }));
  for (const width of [1180, 460]) {
    const page = await openApp({ open_chat: { nickname: '小红', messages: many } }, { viewport: { width, height: 600 }, reducedMotion: 'reduce' });
    await page.evaluate(() => openChat('AAAA-2222'));
    await page.evaluate(() => { const b = $('msg-scroll'); b.style.scrollBehavior = 'auto'; b.scrollTop = b.scrollHeight; });
    await page.click('.msg[data-mid="n39"] .bubble', { button: 'right' });
    const got = await page.evaluate(() => {
      const m = $('menu-msg').getBoundingClientRect();
      const r = document.querySelector('.msg[data-mid="n39"]').getBoundingClientRect();
      return { left: m.left, right: m.right, bottom: m.bottom, rowLeft: r.left, rowBottom: r.bottom, w: innerWidth, h: innerHeight };
    });
    assert.ok(got.rowBottom + 4 + 100 > got.h - 10, 'the row is near the bottom');
    assert.equal(Math.round(got.bottom), got.h - 10);
    assert.equal(Math.round(got.left), Math.round(Math.min(got.w - (got.right - got.left) - 10, Math.max(10, got.rowLeft))));
    assert.ok(got.right <= got.w - 10);
    await page.close2();
  }
});
