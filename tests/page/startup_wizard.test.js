// Start-up branches and the identity wizard against the fake page API.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, calls, setAnswer, text, visible, toastText, settle, openStep, UNLOCKED } = require('./lib');

const env = fixture(test);

// Notes whether the identity view or any wizard step was ever shown, and in what state the
// page was when the splash went away.
function watchScreens() {
  window.__seen = { auth: false, steps: [], bootHiddenAfter: null };
  new MutationObserver(() => {
    const auth = document.getElementById('view-auth');
    if (auth && !auth.classList.contains('hidden')) window.__seen.auth = true;
    document.querySelectorAll('.step:not(.hidden)').forEach((s) => {
      if (auth && !auth.classList.contains('hidden') && !window.__seen.steps.includes(s.dataset.step)) window.__seen.steps.push(s.dataset.step);
    });
    const boot = document.getElementById('boot');
    if (boot && boot.classList.contains('hidden') && window.__seen.bootHiddenAfter === null) {
      window.__seen.bootHiddenAfter = window.__fake.calls.map((c) => c.cmd);
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
}

const shownStep = (page) => page.evaluate(() => $$('.step').filter((s) => !s.classList.contains('hidden')).map((s) => s.dataset.step));

test('start-up branches', async (t) => {
  const cases = [
    { name: 'unlocked', status: UNLOCKED, app: true, steps: [] },
    { name: 'creating', status: { unlocked: false, creating: true, has_local: true }, step: 'backup', path: '/home/u/Downloads/quorvel.identity', resume: true },
    { name: 'creating, no downloads folder', status: { unlocked: false, creating: true, has_local: false }, downloadDir: null, step: 'backup', path: '/quorvel.identity', resume: true },
    { name: 'creating on Windows', status: { unlocked: false, creating: true, has_local: false }, downloadDir: 'C:\\Users\\u\\Downloads', sep: '\\', step: 'backup', path: 'C:\\Users\\u\\Downloads\\quorvel.identity', resume: true },
    { name: 'has_local', status: { unlocked: false, creating: false, has_local: true }, step: 'unlock', unlockBtn: true },
    { name: 'none', status: { unlocked: false, creating: false, has_local: false }, step: 'welcome' },
    { name: 'identity_status fails', status: { $error: 'boom' }, step: 'welcome' },
    { name: 'unlocked, contacts fail', status: UNLOCKED, extra: { list_contacts: { $error: '本地库未打开' } }, step: 'welcome', noConnect: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await env.open({
        answers: Object.assign({ identity_status: c.status, connect_node: { node_fp: 'f' } }, c.extra || {}),
        downloadDir: c.downloadDir, sep: c.sep, init: watchScreens,
      });
      await settle(page);
      const seen = await page.evaluate(() => window.__seen);
      assert.equal(await visible(page, '#boot'), false);
      if (c.app) {
        assert.equal(await visible(page, '#view-app'), true);
        assert.equal(seen.auth, false, 'no wizard step is ever shown');
        assert.deepEqual(seen.bootHiddenAfter, ['identity_status', 'identity_status', 'list_contacts', 'connect_node']);
      } else {
        assert.equal(await visible(page, '#view-auth'), true);
        assert.deepEqual(await shownStep(page), [c.step]);
        assert.deepEqual(seen.steps, [c.step], 'only the first screen was shown');
      }
      if (c.path) assert.equal(await page.inputValue('#in-export-path'), c.path);
      if (c.resume) {
        assert.equal(await visible(page, '#resume-hint'), true);
        assert.equal(await visible(page, '#resume-pw-wrap'), true);
        assert.equal(await visible(page, '.step[data-step="backup"] [data-back]'), false);
      }
      assert.equal(await page.locator('#btn-unlock.hidden').count(), c.unlockBtn ? 0 : 1);
      if (c.noConnect) assert.equal((await calls(page, 'connect_node')).length, 0);
      assert.deepEqual(page.errors, []);
      await page.close2();
    });
  }
});

test('the splash stays until the first connection attempt has ended', async () => {
  const page = await env.open({ answers: { identity_status: UNLOCKED, connect_node: { $defer: true } }, wait: false });
  await page.waitForFunction(() => window.__fake.pending('connect_node') === 1);
  assert.equal(await visible(page, '#boot'), true);
  await page.evaluate(() => window.__fake.reject('connect_node', 'refused'));
  await page.waitForSelector('#boot.hidden', { state: 'attached' });
  assert.equal(await visible(page, '#view-app'), true);
  await page.close2();
});

test('create: checks in order, nothing sent until all pass', async () => {
  const page = await env.open();
  await openStep(page, '#btn-create');
  const cases = [
    ['   ', 'short', 'short', '先起个昵称'],
    ['', '1234567', '1234567', '先起个昵称'],
    ['阿明', '1234567', '1234567', '主密码至少 8 位'],
    ['阿明', '12345678', '12345678 ', '两次输入的密码不一样'],
  ];
  for (const [nick, pw, pw2, want] of cases) {
    await page.fill('#in-nickname', nick);
    await page.fill('#in-password', pw);
    await page.fill('#in-password2', pw2);
    await page.click('#btn-gen');
    assert.equal(await toastText(page), want, JSON.stringify([nick, pw, pw2]));
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast err');
  }
  assert.equal((await calls(page, 'create_identity')).length, 0);
  // Eight Chinese characters are eight code units: they pass.
  await page.fill('#in-password', '八个汉字八个汉字');
  await page.fill('#in-password2', '八个汉字八个汉字');
  await page.click('#btn-gen');
  await settle(page);
  assert.deepEqual(await calls(page, 'create_identity'), [{ nickname: '阿明', password: '八个汉字八个汉字' }]);
  await page.close2();
});

const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident'.split(' ');

test('create, words, backup and export', async () => {
  const page = await env.open({
    answers: {
      create_identity: { mnemonic: WORDS, account_id: 'K7Q2-M4XB' },
      export_and_unlock: { $seq: [{ $error: 'Error: 写入备份文件失败：Permission denied' }, { ok: true }] },
      identity_status: { $seq: [{ unlocked: false }, UNLOCKED] },
    },
  });
  // Password fields are kept out of the browser's password store and autofill.
  assert.deepEqual(await page.$$eval('input[type=password]', (els) => els.map((e) => e.getAttribute('autocomplete'))),
    ['new-password', 'new-password', 'new-password', 'new-password', 'new-password']);
  await openStep(page, '#btn-create');
  await page.fill('#in-nickname', '  阿明 ');
  await page.fill('#in-password', 'secret-pass');
  await page.fill('#in-password2', 'secret-pass');
  await page.click('#btn-gen');
  await page.waitForSelector('.step[data-step="words"]:not(.hidden)');
  assert.deepEqual(await calls(page, 'create_identity'), [{ nickname: '阿明', password: 'secret-pass' }]);
  const cells = await page.$$eval('#word-grid .w', (els) => els.map((e) => [e.querySelector('i').textContent, e.textContent]));
  assert.deepEqual(cells, WORDS.map((w, i) => [String(i + 1), (i + 1) + w]));
  assert.equal(await page.isChecked('#cb-words-saved'), false);
  assert.equal(await page.isDisabled('#btn-words-next'), true);
  // The typed passwords are gone from the fields once the identity exists.
  assert.equal(await page.inputValue('#in-password'), '');
  assert.equal(await page.inputValue('#in-password2'), '');
  // Joined with the platform's separator.
  assert.equal(await page.inputValue('#in-export-path'), '/home/u/Downloads/quorvel-K7Q2M4XB.identity');

  await page.click('#btn-copy-words');
  await settle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), WORDS.join(' '));
  assert.equal(await toastText(page), '助记词已复制');
  await page.click('#btn-print-words');
  assert.equal(await page.evaluate(() => window.__printed), 1);

  await page.click('.check span');
  assert.equal(await page.isDisabled('#btn-words-next'), false);
  await page.click('.check span');
  assert.equal(await page.isDisabled('#btn-words-next'), true);
  await page.check('#cb-words-saved');
  await page.click('#btn-words-next');
  assert.deepEqual(await shownStep(page), ['backup']);
  // The words leave the page once they have been written down.
  assert.equal(await page.locator('#word-grid .w').count(), 0);
  assert.deepEqual(await page.evaluate(() => pendingWords), []);

  await page.fill('#in-export-path', '  ');
  await page.click('#btn-export');
  assert.equal(await toastText(page), '填一个保存路径');
  await page.fill('#in-export-path', '/tmp/x/me.identity');
  await page.click('#btn-export');
  await settle(page);
  assert.equal(await toastText(page), '写入备份文件失败：Permission denied');
  assert.deepEqual(await shownStep(page), ['backup']);
  // A retry needs no password: the one typed at creation is kept until the export succeeds.
  await page.click('#btn-export');
  await page.waitForSelector('#view-app:not(.hidden)');
  assert.deepEqual(await calls(page, 'export_and_unlock'), [
    { path: '/tmp/x/me.identity', password: 'secret-pass' },
    { path: '/tmp/x/me.identity', password: 'secret-pass' },
  ]);
  assert.equal(await page.evaluate(() => pendingPassword), '');
  assert.equal(await text(page, '#me-name'), '阿明');
  await page.close2();
});

test('creating again rewrites the path and resets the words step', async () => {
  const page = await env.open({
    answers: { create_identity: { $seq: [{ mnemonic: WORDS, account_id: 'AAAA-BBBB' }, { mnemonic: WORDS, account_id: 'CCCC-DDDD' }] } },
    downloadDir: 'C:\\Users\\u\\Downloads', sep: '\\',
  });
  for (const want of ['C:\\Users\\u\\Downloads\\quorvel-AAAABBBB.identity', 'C:\\Users\\u\\Downloads\\quorvel-CCCCDDDD.identity']) {
    await openStep(page, '#btn-create');
    await page.fill('#in-nickname', 'n');
    await page.fill('#in-password', '12345678');
    await page.fill('#in-password2', '12345678');
    await page.click('#btn-gen');
    await page.waitForSelector('.step[data-step="words"]:not(.hidden)');
    assert.equal(await page.inputValue('#in-export-path'), want);
    assert.equal(await page.isChecked('#cb-words-saved'), false);
    assert.equal(await page.isDisabled('#btn-words-next'), true);
    await page.check('#cb-words-saved');
    await page.click('#btn-words-next');
    await page.click('.step[data-step="backup"] [data-back]');
  }
  await page.close2();
});

test('a wizard button is disabled while its call runs', async (t) => {
  const cases = [
    { name: 'export', cmd: 'export_and_unlock', status: { unlocked: false, creating: true }, fill: { '#in-export-pw': 'secret-pass' }, btn: '#btn-export' },
    { name: 'import', cmd: 'import_and_unlock', status: { unlocked: false }, step: '#btn-import', fill: { '#in-import-path': '/a.identity', '#in-import-pw': 'pw' }, btn: '#btn-do-import' },
    { name: 'unlock', cmd: 'unlock_local', status: { unlocked: false, has_local: true }, fill: { '#in-unlock-pw': 'pw' }, btn: '#btn-do-unlock' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await env.open({ answers: { identity_status: c.status, [c.cmd]: { $defer: true } } });
      if (c.step) await openStep(page, c.step);
      for (const [sel, v] of Object.entries(c.fill)) await page.fill(sel, v);
      await page.click(c.btn);
      await page.click(c.btn, { force: true });
      await page.dblclick(c.btn, { force: true });
      assert.equal(await page.isDisabled(c.btn), true);
      assert.equal((await calls(page, c.cmd)).length, 1);
      await page.evaluate((cmd) => window.__fake.reject(cmd, '密码不对'), c.cmd);
      await settle(page);
      assert.equal(await page.isDisabled(c.btn), false);
      assert.equal(await toastText(page), '密码不对');
      await page.close2();
    });
  }
});

test('resume mode: password checks', async () => {
  const page = await env.open({
    answers: { identity_status: { unlocked: false, creating: true }, export_and_unlock: { $error: '主密码与创建时不一致' } },
  });
  await page.click('#btn-export');
  assert.equal(await toastText(page), '输入创建时设置的主密码');
  assert.equal((await calls(page, 'export_and_unlock')).length, 0);
  await page.fill('#in-export-pw', 'wrong-one');
  await page.click('#btn-export');
  await settle(page);
  assert.equal(await toastText(page), '主密码与创建时不一致');
  assert.deepEqual(await shownStep(page), ['backup']);
  assert.equal(await page.inputValue('#in-export-pw'), 'wrong-one');
  await page.close2();
});

test('import and unlock texts', async (t) => {
  const cases = [
    { name: 'import without path', step: '#btn-import', fill: { '#in-import-pw': 'pw' }, btn: '#btn-do-import', toast: '填 .identity 文件的完整路径（也可以拖进来）', sent: 0 },
    { name: 'import without password', step: '#btn-import', fill: { '#in-import-path': ' /a.identity ' }, btn: '#btn-do-import', toast: '输入主密码', sent: 0 },
    { name: 'import failing with empty text', step: '#btn-import', fill: { '#in-import-path': '/a.identity', '#in-import-pw': 'pw' }, btn: '#btn-do-import', answer: { $error: 'Error: ' }, toast: '导入失败', sent: 1, keep: '#in-import-pw' },
    { name: 'import failing', step: '#btn-import', fill: { '#in-import-path': '/a.identity', '#in-import-pw': 'pw' }, btn: '#btn-do-import', answer: { $error: 'ImportError: 密码错误或文件损坏' }, toast: '密码错误或文件损坏', sent: 1, keep: '#in-import-pw' },
    { name: 'import succeeding', step: '#btn-import', fill: { '#in-import-path': ' /a.identity ', '#in-import-pw': 'pw' }, btn: '#btn-do-import', ok: true, args: { path: '/a.identity', password: 'pw' }, cleared: '#in-import-pw' },
    { name: 'unlock without password', fill: {}, btn: '#btn-do-unlock', toast: '输入主密码', sent: 0, local: true },
    { name: 'unlock failing', fill: { '#in-unlock-pw': 'pw' }, btn: '#btn-do-unlock', answer: { $error: '密码不对' }, toast: '密码不对', sent: 1, local: true, keep: '#in-unlock-pw' },
    { name: 'unlock succeeding', fill: { '#in-unlock-pw': ' pw ' }, btn: '#btn-do-unlock', ok: true, local: true, args: { password: ' pw ' }, cleared: '#in-unlock-pw' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const cmd = c.btn === '#btn-do-import' ? 'import_and_unlock' : 'unlock_local';
      const answers = { identity_status: { $seq: [{ unlocked: false, has_local: !!c.local }, UNLOCKED] } };
      if (c.answer) answers[cmd] = c.answer;
      const page = await env.open({ answers });
      if (c.step) await openStep(page, c.step);
      for (const [sel, v] of Object.entries(c.fill)) await page.fill(sel, v);
      await page.click(c.btn);
      await settle(page);
      if (c.ok) {
        await page.waitForSelector('#view-app:not(.hidden)');
        assert.deepEqual(await calls(page, cmd), [c.args]);
        assert.equal(await page.inputValue(c.cleared), '');
      } else {
        assert.equal(await toastText(page), c.toast);
        assert.equal((await calls(page, cmd)).length, c.sent);
        if (c.keep) assert.notEqual(await page.inputValue(c.keep), '');
      }
      await page.close2();
    });
  }
});

test('wizard navigation and focus', async () => {
  const page = await env.open({ answers: { identity_status: { unlocked: false, has_local: true } } });
  await openStep(page, '#btn-forget');
  assert.deepEqual(await shownStep(page), ['import']);
  await page.click('.step[data-step="import"] [data-back]');
  assert.deepEqual(await shownStep(page), ['welcome']);
  await openStep(page, '#btn-unlock');
  assert.deepEqual(await shownStep(page), ['unlock']);
  await page.evaluate(() => showStep('welcome'));
  await openStep(page, '#btn-create');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'in-nickname');
  await page.close2();
});
