// Two people in Chromium, each on a test bridge with a real back end, through a real home node
// on 127.0.0.1: they make identities, add each other and talk, and one locks and unlocks.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { chromium } = require('playwright-core');
const { tempDir, startBridge, startNode, openBridgePage } = require('./bridge_fixture');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const env = { bridges: [], dirs: [] };

before(async () => {
  env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  env.node = await startNode();
});
after(async () => {
  if (env.browser) await env.browser.close();
  for (const b of env.bridges) await b.stop();
  if (env.node) await env.node.stop();
  for (const d of env.dirs) fs.rmSync(d, { recursive: true, force: true });
});

// One person: a bridge on a fresh data folder and a page on it, with a new identity, connected
// to the home node.
async function person(nickname, password) {
  const dir = tempDir();
  env.dirs.push(dir);
  const bridge = await startBridge(dir);
  env.bridges.push(bridge);
  const page = await openBridgePage(env.browser, bridge, { defaultNode: env.node.url });
  await page.waitForSelector('.step[data-step="welcome"]:not(.hidden)');
  await page.click('#btn-create');
  await page.fill('#in-nickname', nickname);
  await page.fill('#in-password', password);
  await page.fill('#in-password2', password);
  await page.click('#btn-gen');
  await page.waitForSelector('.step[data-step="words"]:not(.hidden)');
  await page.check('#cb-words-saved');
  await page.click('#btn-words-next');
  await page.click('#btn-export');
  await page.waitForSelector('#view-app:not(.hidden)');
  await page.waitForFunction((fp) => document.getElementById('node-fp').textContent === '节点 ' + fp, env.node.fp);
  return { page, account: await page.textContent('#me-account'), password };
}

async function addContact(p, other, nickname) {
  await p.page.click('#btn-new');
  await p.page.fill('#in-peer-account', other.account);
  await p.page.fill('#in-peer-nick', nickname);
  await p.page.click('#btn-create-conv');
  await p.page.waitForFunction((name) => document.getElementById('peer-name').textContent === name, nickname);
}

// Every state the newest outgoing message shows, in the order shown.
function watchTicks() {
  window.__ticks = [];
  new MutationObserver(() => {
    const out = document.querySelectorAll('#msg-scroll .msg.out');
    const tick = out.length ? out[out.length - 1].querySelector('.tick') : null;
    const t = tick ? tick.textContent : '';
    if (t && window.__ticks[window.__ticks.length - 1] !== t) window.__ticks.push(t);
  }).observe(document.getElementById('msg-scroll'), { subtree: true, childList: true, characterData: true, attributes: true });
}

test('two people talk through a home node, and one locks and unlocks', async () => {
  const amy = await person('阿明', 'amy-password');
  const bob = await person('小白', 'bob-password');
  await addContact(amy, bob, '小白');
  await addContact(bob, amy, '阿明');

  // With Bob's chat open, Amy's message is read at once.
  await amy.page.evaluate(watchTicks);
  await amy.page.fill('#in-msg', '你好，小白');
  await amy.page.press('#in-msg', 'Enter');
  await bob.page.waitForFunction(() => [...document.querySelectorAll('#msg-scroll .msg.in .bubble')]
    .some((b) => b.textContent === '你好，小白'));
  await amy.page.waitForFunction(() => window.__ticks.includes('✓✓ 已读'));

  // Bob locks and unlocks: he is back on the node with his conversation.
  await bob.page.click('#btn-settings');
  await bob.page.click('#btn-lock');
  await bob.page.waitForSelector('.step[data-step="unlock"]:not(.hidden)');
  await bob.page.fill('#in-unlock-pw', bob.password);
  await bob.page.click('#btn-do-unlock');
  await bob.page.waitForSelector('#view-app:not(.hidden)');
  await bob.page.waitForFunction((fp) => document.getElementById('node-fp').textContent === '节点 ' + fp, env.node.fp);
  assert.equal(await bob.page.textContent('#me-account'), bob.account);
  assert.match(await bob.page.textContent('#conv-list'), /你好，小白/);
});
