// Sheets, settings, shortcuts and the lock against the fake page API.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, calls, setAnswer, text, visible, toastText, settle, UNLOCKED } = require('./lib');

const env = fixture(test);

function openApp(extra, opts) {
  return env.open(Object.assign({
    answers: Object.assign({ identity_status: UNLOCKED, list_contacts: [], connect_node: { node_fp: 'FP1' } }, extra || {}),
  }, opts || {}));
}

const storage = (page) => page.evaluate(() => Object.assign({}, localStorage));

test('node address: rewriting and checks', async (t) => {
  const cases = [
    { typed: ' https://n.example.org:8443/ws ', url: 'wss://n.example.org:8443/ws' },
    { typed: 'http://192.0.2.1:7700', url: 'ws://192.0.2.1:7700' },
    { typed: 'wss://n.example.org', url: 'wss://n.example.org' },
    { typed: 'WSS://N.EXAMPLE.ORG', toast: '地址要以 ws:// 或 wss:// 开头' },
    { typed: 'HTTPS://n.example.org', toast: '地址要以 ws:// 或 wss:// 开头' },
    { typed: 'n.example.org', toast: '地址要以 ws:// 或 wss:// 开头' },
    { typed: '   ', nothing: true },
  ];
  for (const c of cases) {
    await t.test(c.typed, async () => {
      const page = await openApp();
      await settle(page);
      await page.click('#btn-settings');
      await page.fill('#in-node', c.typed);
      await page.click('#btn-node-apply');
      await settle(page);
      const sent = (await calls(page, 'connect_node')).slice(1);
      if (c.url) {
        assert.deepEqual(sent, [{ url: c.url, expectedFp: null }]);
        assert.equal((await storage(page))['node.url'], c.url);
        assert.equal(await page.inputValue('#in-node'), c.typed);
        assert.equal(await toastText(page), '已连接节点');
      } else {
        assert.deepEqual(sent, []);
        assert.equal(await toastText(page), c.toast || null);
      }
      await page.close2();
    });
  }
});

test('restore the default node', async () => {
  const page = await openApp({}, { storage: { 'node.url': 'ws://127.0.0.1:7000' } });
  await settle(page);
  await setAnswer(page, 'connect_node', { $error: 'timeout' });
  await page.click('#btn-settings-2');
  await page.click('#btn-node-reset');
  await settle(page);
  assert.equal((await storage(page))['node.url'], undefined);
  assert.equal(await page.inputValue('#in-node'), 'ws://127.0.0.1:9/default');
  assert.deepEqual((await calls(page, 'connect_node')).at(-1), { url: 'ws://127.0.0.1:9/default', expectedFp: null });
  await page.close2();
});

test('home node, then its join code', async () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect width="21" height="21" fill="#fff"/><path d="M0 0h7v7H0z" fill="#000"/></svg>';
  const page = await openApp({
    start_home_node: { port: 41234, fp: 'HFP' },
    join_code: { $seq: [{ $error: '家庭节点未启动，请先启动' }, { code: 'quorvel://join?node=ws://192.0.2.7:41234&fp=<HFP>', node_url: 'ws://192.0.2.7:41234', fp: 'HFP', svg }] },
  });
  await settle(page);
  await page.click('#btn-conn');
  assert.equal(await visible(page, '#btn-join-code'), false);
  await page.click('#btn-home-node');
  await settle(page);
  assert.deepEqual(await calls(page, 'start_home_node'), [{ port: 0 }]);
  assert.equal(await page.inputValue('#in-node'), 'ws://127.0.0.1:41234');
  assert.deepEqual((await calls(page, 'connect_node')).at(-1), { url: 'ws://127.0.0.1:41234', expectedFp: null });
  assert.equal(await toastText(page), '家庭节点已启动（端口 41234），手机可扫码接入');
  assert.equal(await visible(page, '#btn-join-code'), true);
  await page.click('#btn-join-code');
  await settle(page);
  assert.equal(await toastText(page), '家庭节点未启动，请先启动');
  assert.equal(await visible(page, '#qr-panel'), false);
  await page.click('#btn-join-code');
  await settle(page);
  assert.equal(await visible(page, '#qr-panel'), true);
  assert.equal(await page.locator('#qr-panel .qr-wrap > svg').count(), 1);
  assert.equal(await text(page, '#qr-panel .qr-code'), 'quorvel://join?node=ws://192.0.2.7:41234&fp=<HFP>');
  assert.equal(await text(page, '#qr-panel .step-note'), '手机浏览器打开 http://127.0.0.1:9/web ，在设置里粘贴这串接入码');
  await page.close2();
});

test('home node failing', async () => {
  const page = await openApp({ start_home_node: { $error: '端口绑定失败：Address in use' } });
  await settle(page);
  const before = (await calls(page, 'connect_node')).length;
  await page.evaluate(() => $('btn-home-node').click());
  await settle(page);
  assert.equal(await toastText(page), '端口绑定失败：Address in use');
  assert.equal((await calls(page, 'connect_node')).length, before);
  assert.equal(await page.locator('#btn-join-code.hidden').count(), 1);
  await page.close2();
});

test('offline storage switch', async () => {
  const page = await openApp({ store_enable: { $seq: [{ enabled: true }, { $error: '节点拒绝设置暂存开关' }] } });
  await settle(page);
  await page.click('#btn-settings');
  await page.click('#cb-store');
  await settle(page);
  assert.equal(await page.isChecked('#cb-store'), true);
  assert.equal(await toastText(page), '已开启离线暂存');
  await page.click('#cb-store');
  await settle(page);
  assert.deepEqual(await calls(page, 'store_enable'), [{ enabled: true }, { enabled: false }]);
  assert.equal(await page.isChecked('#cb-store'), true, 'a refused switch goes back');
  assert.equal(await toastText(page), '节点拒绝设置暂存开关');
  await page.close2();
});

test('theme toggles and is kept across a reload', async () => {
  const page = await openApp({}, { colorScheme: 'dark' });
  await page.click('#btn-rail-theme');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal((await storage(page))['ui.theme'], 'light');
  await page.reload();
  await page.waitForSelector('#boot.hidden', { state: 'attached' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.deepEqual(await page.$$eval('#seg-theme button.on', (b) => b.map((x) => x.dataset.themeVal)), ['light']);
  await page.click('#btn-settings');
  await page.click('#seg-theme [data-theme-val="system"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.click('#seg-theme [data-theme-val="dark"]');
  assert.equal((await storage(page))['ui.theme'], 'dark');
  await page.close2();
});

test('sheets: openers, closers, Escape, backdrop, Ctrl+K', async () => {
  const page = await openApp();
  await settle(page);
  const openers = [['#btn-me', 'sheet-me'], ['#btn-show-me', 'sheet-me'], ['#btn-show-me-2', 'sheet-me'], ['#btn-new', 'sheet-new'],
    ['#btn-new-2', 'sheet-new'], ['#btn-new-3', 'sheet-new'], ['#btn-settings', 'sheet-set'], ['#btn-settings-2', 'sheet-set'], ['#btn-conn', 'sheet-set']];
  const open = () => page.$$eval('.sheet:not(.hidden)', (s) => s.map((x) => x.id));
  for (const [btn, sheet] of openers) {
    await page.click(btn);
    assert.deepEqual(await open(), [sheet], btn);
    await page.keyboard.press('Escape');
    assert.deepEqual(await open(), []);
  }
  assert.equal(await page.locator('[data-close]').count(), 7);
  for (const sel of ['#sheet-new .sheet-head [data-close]', '#sheet-new .sheet-actions [data-close]']) {
    await page.click('#btn-new');
    await page.click(sel);
    assert.deepEqual(await open(), []);
  }
  await page.click('#btn-me');
  await page.mouse.click(5, 5);
  assert.deepEqual(await open(), [], 'a click on the backdrop closes');
  await page.click('#btn-me');
  await page.click('#sheet-me .id-card');
  assert.deepEqual(await open(), ['sheet-me'], 'a click on the card does not');
  await page.keyboard.press('Escape');
  for (const combo of ['Control+k', 'Control+Shift+K', 'Meta+k']) {
    await page.focus('#btn-new');
    await page.keyboard.press(combo);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'in-search', combo);
  }
  await page.close2();
});

test('own account: copy id and invitation', async () => {
  const page = await openApp();
  await settle(page);
  await page.click('#btn-me');
  assert.deepEqual([await text(page, '#my-name'), await text(page, '#my-account'), await text(page, '#my-avatar'), await text(page, '#my-node')],
    ['阿明', 'K7Q2-M4XB', '阿', '节点 127.0.0.1:9/default']);
  await page.click('#btn-copy-id');
  await settle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'K7Q2-M4XB');
  assert.equal(await toastText(page), '账号已复制');
  await page.click('#btn-copy-invite');
  await settle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    '我在用「Velmora」和你聊天，端到端加密、服务器不留存。\n网页版 http://127.0.0.1:9/web ，我的账号是 K7Q2-M4XB');
  assert.equal(await toastText(page), '邀请文本已复制');
  await page.close2();
});

test('new conversation: account field and checks', async () => {
  const page = await openApp({ add_contact: { $defer: true }, open_chat: { nickname: 'ZZZZ-7777', messages: [], sas: null } });
  await settle(page);
  await page.click('#btn-new');
  const cases = [
    ['k7q2m4xa', 'K7Q2-M4XA', ['格式正确', 'inline-hint ok']],
    ['abcdefg', 'ABCDEFG', ['账号是 8 位 Base32（A-Z 与 2-7），形如 K7Q2-M4XB', 'inline-hint err']],
    ['K7Q2-M4XAB', 'K7Q2-M4XA', ['格式正确', 'inline-hint ok']],
    ['a0b1c8d9!?-', 'ABCD-', ['账号是 8 位 Base32（A-Z 与 2-7），形如 K7Q2-M4XB', 'inline-hint err']],
    ['ABCDEFGHIJ', 'ABCDEFGHI', ['账号是 8 位 Base32（A-Z 与 2-7），形如 K7Q2-M4XB', 'inline-hint err']],
    ['', '', ['', 'inline-hint']],
  ];
  for (const [typed, want, hint] of cases) {
    await page.fill('#in-peer-account', typed);
    assert.equal(await page.inputValue('#in-peer-account'), want, typed);
    assert.deepEqual([await text(page, '#new-hint'), await page.getAttribute('#new-hint', 'class')], hint, typed);
  }
  for (const [typed, toastWant] of [['k7q2m4xb', '不能和自己聊'], ['abc', '账号格式不对：8 位 Base32，形如 K7Q2-M4XB']]) {
    await page.fill('#in-peer-account', typed);
    await page.click('#btn-create-conv');
    assert.equal(await toastText(page), toastWant);
  }
  assert.equal((await calls(page, 'add_contact')).length, 0);
  await page.fill('#in-peer-account', 'zzzz7777');
  await page.click('#btn-create-conv');
  assert.equal(await page.isDisabled('#btn-create-conv'), true);
  await page.click('#btn-create-conv', { force: true });
  assert.deepEqual(await calls(page, 'add_contact'), [{ accountId: 'ZZZZ-7777', nickname: 'ZZZZ-7777' }]);
  await page.evaluate(() => window.__fake.resolve('add_contact', null));
  await settle(page);
  assert.equal(await page.isDisabled('#btn-create-conv'), false);
  assert.equal(await visible(page, '#sheet-new'), false);
  assert.deepEqual([await page.inputValue('#in-peer-account'), await page.inputValue('#in-peer-nick'), await text(page, '#new-hint')], ['', '', '']);
  assert.deepEqual((await calls(page, 'open_chat')).at(-1), { accountId: 'ZZZZ-7777' });
  assert.equal(await toastText(page), '会话已建立，发第一条消息完成握手');
  await page.close2();
});

test('back button closes the conversation', async () => {
  const page = await openApp({ list_contacts: [{ account_id: 'AAAA-2222', nickname: 'a', peer_nickname: '', last_body: '', last_ts: 0 }] }, { viewport: { width: 460, height: 780 } });
  await page.click('.conv');
  await settle(page);
  assert.equal(await page.getAttribute('#view-app', 'class'), 'app chat-open');
  await page.click('#btn-back');
  assert.equal(await page.getAttribute('#view-app', 'class'), 'app');
  assert.equal(await visible(page, '#chat-empty'), true);
  assert.equal(await page.evaluate(() => S.active), null);
  await page.close2();
});

test('lock: the back end drops the identity, then the page reloads to unlock', async () => {
  const page = await openApp({ lock_identity: { $seq: [{ $error: '存储保存失败' }, { ok: true }] } });
  await settle(page);
  await page.click('#btn-settings');
  await page.click('#btn-lock');
  await settle(page);
  assert.equal(await toastText(page), '存储保存失败');
  assert.equal(await visible(page, '#view-app'), true, 'no reload when the lock failed');
  // What the back end answers once it is locked.
  await setAnswer(page, 'identity_status', { unlocked: false, creating: false, has_local: true }, true);
  await page.evaluate(() => window.__fake.clearCalls());
  await Promise.all([page.waitForEvent('load'), page.click('#btn-lock')]);
  await page.waitForSelector('#boot.hidden', { state: 'attached' });
  const order = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
  assert.deepEqual(order, ['lock_identity', 'identity_status']);
  assert.deepEqual(await calls(page, 'lock_identity'), [{}]);
  assert.equal(await visible(page, '.step[data-step="unlock"]'), true);
  assert.equal(await visible(page, '#view-app'), false);
  await page.close2();
});
