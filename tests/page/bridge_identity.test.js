// A new identity through the page against the real back end: created and exported, then
// unlocked with its password after the back end starts again, and after the lock button.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { tempDir, startBridge, openBridgePage } = require('./bridge_fixture');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const PASSWORD = 'secret-pass';
let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
});
after(async () => { if (browser) await browser.close(); });

// A bridge on a fresh data folder, stopped and removed after the test.
async function withBridge(t) {
  const dir = tempDir();
  const bridges = [];
  t.after(async () => {
    for (const b of bridges) await b.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { dir, start: async () => { const b = await startBridge(dir); bridges.push(b); return b; } };
}

async function createThroughPage(page, dir) {
  await page.click('#btn-create');
  await page.fill('#in-nickname', '阿明');
  await page.fill('#in-password', PASSWORD);
  await page.fill('#in-password2', PASSWORD);
  await page.click('#btn-gen');
  await page.waitForSelector('.step[data-step="words"]:not(.hidden)');
  const words = await page.$$eval('#word-grid .w', (els) => els.length);
  assert.equal(words, 12);
  await page.check('#cb-words-saved');
  await page.click('#btn-words-next');
  await page.waitForSelector('.step[data-step="backup"]:not(.hidden)');
  // The default path is in the bridge's own downloads folder.
  const exportPath = await page.inputValue('#in-export-path');
  assert.ok(exportPath.startsWith(path.join(dir, 'Downloads') + path.sep), exportPath);
  await page.click('#btn-export');
  await page.waitForSelector('#view-app:not(.hidden)');
  return exportPath;
}

test('create and export an identity through the page', async (t) => {
  const env = await withBridge(t);
  const bridge = await env.start();
  const page = await openBridgePage(browser, bridge);
  await page.waitForSelector('.step[data-step="welcome"]:not(.hidden)');
  const exportPath = await createThroughPage(page, env.dir);

  assert.equal(await page.textContent('#me-name'), '阿明');
  const status = await page.evaluate(() => window.__QUORVEL__.core.invoke('identity_status', {}));
  assert.equal(status.unlocked, true);
  assert.equal(status.nickname, '阿明');
  assert.equal(await page.textContent('#me-account'), status.account_id);
  assert.ok(exportPath.endsWith('quorvel-' + status.account_id.replace(/-/g, '') + '.identity'));
  // The backup is the sealed identity file, not the words or the password in clear.
  const backup = fs.readFileSync(exportPath, 'utf8');
  assert.ok(!backup.includes(PASSWORD));
  assert.ok(fs.existsSync(path.join(env.dir, 'quorvel', 'local.identity')));
  await page.context().close();
});

test('after a restart and after the lock button the page unlocks with the password', async (t) => {
  const env = await withBridge(t);
  let bridge = await env.start();
  let page = await openBridgePage(browser, bridge);
  await page.waitForSelector('.step[data-step="welcome"]:not(.hidden)');
  await createThroughPage(page, env.dir);
  const account = await page.textContent('#me-account');
  await page.context().close();
  await bridge.stop();

  bridge = await env.start();
  page = await openBridgePage(browser, bridge);
  await page.waitForSelector('.step[data-step="unlock"]:not(.hidden)');
  await page.fill('#in-unlock-pw', 'not-the-password');
  await page.click('#btn-do-unlock');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '密码不对');
  await page.fill('#in-unlock-pw', PASSWORD);
  await page.click('#btn-do-unlock');
  await page.waitForSelector('#view-app:not(.hidden)');
  assert.equal(await page.textContent('#me-account'), account);

  // Locking reloads the page onto the password screen: the back end holds no identity now.
  await page.click('#btn-settings');
  await page.click('#btn-lock');
  await page.waitForSelector('.step[data-step="unlock"]:not(.hidden)');
  const locked = await page.evaluate(() => window.__QUORVEL__.core.invoke('identity_status', {}));
  assert.deepEqual(locked, { unlocked: false, creating: false, has_local: true });
  await page.fill('#in-unlock-pw', PASSWORD);
  await page.click('#btn-do-unlock');
  await page.waitForSelector('#view-app:not(.hidden)');
  assert.equal(await page.textContent('#me-account'), account);
  await page.context().close();
});
