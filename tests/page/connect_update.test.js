// connect, the connection indicator and banner, event refusals, and the daily version check.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, calls, emit, text, visible, toastText, settle, UNLOCKED } = require('./lib');

const env = fixture(test);

const CONTACTS = ['AAAA-AAAA', 'BBBB-BBBB', 'CCCC-CCCC'].map((a) => ({ account_id: a, nickname: a, peer_nickname: '', last_body: '', last_ts: 0 }));
const storage = (page) => page.evaluate(() => Object.assign({}, localStorage));

test('connect succeeds: address, fingerprint, storage switch and profiles', async () => {
  const page = await env.open({
    storage: { 'node.url': 'ws://127.0.0.1:7700' },
    answers: { identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'NODEFP' }, send_control: { $error: '会话不存在' } },
  });
  await settle(page);
  assert.deepEqual(await calls(page, 'connect_node'), [{ url: 'ws://127.0.0.1:7700', expectedFp: null }]);
  assert.equal((await storage(page))['node.url'], 'ws://127.0.0.1:7700');
  assert.equal(await text(page, '#node-fp'), '节点 NODEFP');
  assert.equal(await page.isDisabled('#cb-store'), false);
  assert.equal(await text(page, '#conn-text'), '已连接 · 端到端加密');
  assert.equal(await page.getAttribute('#conn-dot', 'class'), 'conn-dot on');
  assert.equal(await text(page, '#my-node'), '节点 127.0.0.1:7700');
  assert.equal(await page.inputValue('#in-node'), 'ws://127.0.0.1:7700');
  // Silent at start-up; every contact gets the own nickname, failures ignored.
  assert.equal(await toastText(page), null);
  assert.deepEqual(await calls(page, 'send_control'), CONTACTS.map((c) => ({ accountId: c.account_id, kind: 'profile', refId: null, text: '阿明' })));
  assert.deepEqual(page.errors, []);
  await page.close2();
});

test('connect fails: banner, indicator, nothing stored', async () => {
  const page = await env.open({
    answers: { identity_status: UNLOCKED, connect_node: { $error: 'WebSocketError: Connection refused' } },
  });
  await settle(page);
  assert.equal((await storage(page))['node.url'], undefined);
  assert.equal(await text(page, '#conn-text'), '未连接');
  assert.equal(await page.getAttribute('#conn-dot', 'class'), 'conn-dot');
  assert.equal(await text(page, '#node-fp'), '');
  assert.equal(await page.isDisabled('#cb-store'), true);
  assert.equal(await page.$$eval('#banner-slot > *', (els) => els.map((e) => e.outerHTML).join('')),
    '<div class="banner warn"><span>连不上节点：Connection refused</span></div>');
  assert.deepEqual(await calls(page, 'connect_node'), [{ url: 'ws://127.0.0.1:9/default', expectedFp: null }]);
  // The back end's report of a later connection removes the banner.
  await emit(page, 'evt://conn', { online: true });
  assert.equal(await page.locator('#banner-slot > *').count(), 0);
  assert.equal(await text(page, '#conn-text'), '已连接 · 端到端加密');
  await page.close2();
});

test('a refused subscription writes one console line and changes nothing', async () => {
  const page = await env.open({ refuse: ['evt://typing', 'evt://ack'] });
  await settle(page);
  const lines = page.consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
  assert.deepEqual(lines, [
    '[quorvel] 事件订阅失败：evt://typing — event.listen not allowed',
    '[quorvel] 事件订阅失败：evt://ack — event.listen not allowed',
  ]);
  assert.deepEqual(page.errors, []);
  assert.equal(await visible(page, '.step[data-step="welcome"]'), true);
  await page.close2();
});

const T0 = new Date('2026-06-01T12:00:00Z').getTime();
const HOUR = 3600 * 1000;

const DOC = (o) => ({ status: 200, type: 'application/json', body: JSON.stringify(o) });

test('version check', async (t) => {
  const cases = [
    { name: 'never checked, newer version', doc: DOC({ version: '0.5.0', notes: ['更快的文件直传'] }), hits: 1, bar: ['有新版本 v0.5.0', '更快的文件直传'], stored: true },
    { name: 'checked 23 h ago', last: T0 - 23 * HOUR, doc: DOC({ version: '0.5.0' }), hits: 0 },
    { name: 'checked 25 h ago', last: T0 - 25 * HOUR, doc: DOC({ version: '0.5.0' }), hits: 1, bar: ['有新版本 v0.5.0', '当前 v0.4.1，建议更新'], stored: true },
    { name: 'a time in the future', last: T0 + 2 * HOUR, doc: DOC({ version: '0.5.0' }), hits: 0 },
    { name: 'not a number', lastText: 'soon', doc: DOC({ version: '0.5.0', notes: [] }), hits: 1, bar: ['有新版本 v0.5.0', '当前 v0.4.1，建议更新'], stored: true },
    { name: 'not JSON', doc: { status: 200, type: 'text/html', body: '<html>404</html>' }, hits: 1 },
    { name: 'failing status', doc: { status: 500, type: 'application/json', body: '{"version":"9"}' }, hits: 1 },
    { name: 'no version', doc: DOC({ notes: ['x'] }), hits: 1 },
    { name: 'same version', doc: DOC({ version: '0.4.1.0' }), hits: 1, stored: true },
    { name: 'skipped version', skip: '0.5.0', doc: DOC({ version: '0.5.0' }), hits: 1, stored: true },
    { name: 'empty first note', doc: DOC({ version: '0.4.10', notes: [''] }), hits: 1, bar: ['有新版本 v0.4.10', '当前 v0.4.1，建议更新'], stored: true },
    { name: 'markup stays text', doc: DOC({ version: '1.0', notes: ['<img src=x onerror="window.__pwned=1"><b>粗</b>'] }), hits: 1, bar: ['有新版本 v1.0', '<img src=x onerror="window.__pwned=1"><b>粗</b>'], stored: true },
    { name: 'plain http elsewhere is refused', url: 'http://updates.invalid/version.json', doc: DOC({ version: '0.5.0' }), hits: 0, outside: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      env.server.version = c.doc;
      env.server.versionHits = 0;
      const st = {};
      if (c.last !== undefined) st['update.last_check'] = String(c.last);
      if (c.lastText) st['update.last_check'] = c.lastText;
      if (c.skip) st['update.skip_version'] = c.skip;
      const page = await env.open({ clock: T0, paused: true, storage: st, settings: c.url ? { updateUrl: c.url } : {} });
      // The check was scheduled at load, at T0: the clock stands still until it is moved.
      const loaded = await page.evaluate(() => Date.now());
      await page.clock.pauseAt(T0 + 2400);
      assert.equal(env.server.versionHits, 0, 'nothing before 2500 ms');
      await page.clock.runFor(Math.max(200, loaded + 2600 - (T0 + 2400)));
      for (let i = 0; i < 40 && env.server.versionHits < c.hits; i++) await page.waitForTimeout(50);
      await page.waitForTimeout(200);
      await settle(page);
      assert.equal(env.server.versionHits, c.hits);
      if (c.hits) assert.match(env.server.lastVersionQuery, /^\?ts=\d+$/);
      if (c.outside !== undefined) assert.equal(page.outside.length, c.outside);
      const s = await storage(page);
      if (c.stored) assert.ok(Number(s['update.last_check']) >= T0 + 2500, 'time stored');
      else assert.equal(s['update.last_check'], st['update.last_check']);
      if (c.bar) {
        assert.equal(await visible(page, '#update-bar'), true);
        assert.deepEqual([await text(page, '#update-title'), await text(page, '#update-sub')], c.bar);
        assert.equal(await page.locator('#update-bar img, #update-bar b b').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      } else {
        assert.equal(await visible(page, '#update-bar'), false);
      }
      await page.close2();
    });
  }
});

test('update bar: skip and go', async (t) => {
  const cases = [
    { name: 'skip stores the version', doc: { version: '0.5.0' }, click: '#btn-update-later', skip: '0.5.0', hidden: true, calls: [] },
    { name: 'go opens the default download page', doc: { version: '0.5.0' }, click: '#btn-update-go', hidden: true, calls: [{ url: 'http://127.0.0.1:9/download' }], toast: ['已在浏览器中打开下载页', 'toast '] },
    { name: 'go opens the document page', doc: { version: '0.5.0', page: 'http://127.0.0.1:9/download/0.5.0' }, click: '#btn-update-go', hidden: true, calls: [{ url: 'http://127.0.0.1:9/download/0.5.0' }] },
    { name: 'a refused page keeps the bar', doc: { version: '0.5.0', page: 'http://127.0.0.1:9/elsewhere' }, open: { $error: '只允许打开官网下载页' }, click: '#btn-update-go', hidden: false, calls: [{ url: 'http://127.0.0.1:9/elsewhere' }], toast: ['打开浏览器失败：只允许打开官网下载页', 'toast err'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      env.server.version = DOC(c.doc);
      const page = await env.open({ clock: T0, answers: c.open ? { open_download_page: c.open } : {} });
      await page.clock.runFor(2600);
      await page.waitForSelector('#update-bar:not(.hidden)');
      await page.click(c.click);
      await settle(page);
      assert.equal(await visible(page, '#update-bar'), !c.hidden);
      assert.equal((await storage(page))['update.skip_version'], c.skip);
      assert.deepEqual(await calls(page, 'open_download_page'), c.calls);
      if (c.toast) assert.deepEqual([await toastText(page), await page.getAttribute('#toast', 'class')], c.toast);
      await page.close2();
    });
  }
});

test('toast: a second notice replaces the first and keeps its own 2400 ms', async () => {
  const page = await env.open({ clock: T0, paused: true });
  await page.evaluate(() => toast('一', 'ok'));
  await page.clock.runFor(2000);
  await page.evaluate(() => toast('二', 'err'));
  assert.equal(await toastText(page), '二');
  assert.equal(await page.getAttribute('#toast', 'class'), 'toast err');
  await page.clock.runFor(2300);
  assert.equal(await toastText(page), '二');
  await page.clock.runFor(200);
  assert.equal(await toastText(page), null);
  await page.close2();
});

test('theme: stored preference, unknown value, system following', async () => {
  const cases = [
    { pref: undefined, scheme: 'dark', theme: 'dark', on: ['system'] },
    { pref: 'system', scheme: 'dark', theme: 'dark', on: ['system'] },
    { pref: 'system', scheme: 'light', theme: 'light', on: ['system'] },
    { pref: 'dark', scheme: 'light', theme: 'dark', on: ['dark'] },
    { pref: 'blue', scheme: 'dark', theme: 'light', on: [] },
  ];
  for (const c of cases) {
    const page = await env.open({ colorScheme: c.scheme, storage: c.pref ? { 'ui.theme': c.pref } : {} });
    assert.equal(await page.getAttribute('html', 'data-theme'), c.theme, JSON.stringify(c));
    assert.deepEqual(await page.$$eval('#seg-theme button.on', (b) => b.map((x) => x.dataset.themeVal)), c.on);
    if (c.pref === 'system' && c.scheme === 'dark') {
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    }
    await page.close2();
  }
});
