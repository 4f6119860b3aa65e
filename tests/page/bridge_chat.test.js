// Two people in Chromium, each on a test bridge with a real back end, through a real home node
// on 127.0.0.1: they make identities, add each other, talk, edit and retract, send a file,
// lock and unlock, and restart and go on talking.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const {
  LOOPBACK_ONLY, tempDir, startBridge, startNode, openBridgePage, createIdentity, addContact,
} = require('./bridge_fixture');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const env = { bridges: [], dirs: [] };
const SHOTS = process.env.QUORVEL_SHOTS_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-shots-'));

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
  const { bridge, page } = await openOn(dir);
  await createIdentity(page, nickname, password, env.node.fp);
  return { dir, bridge, page, account: await page.textContent('#me-account'), password };
}

async function openOn(dir) {
  const bridge = await startBridge(dir);
  env.bridges.push(bridge);
  const page = await openBridgePage(env.browser, bridge, { defaultNode: env.node.url });
  return { bridge, page };
}

async function unlock(p) {
  await p.page.waitForSelector('.step[data-step="unlock"]:not(.hidden)');
  await p.page.fill('#in-unlock-pw', p.password);
  await p.page.click('#btn-do-unlock');
  await p.page.waitForSelector('#view-app:not(.hidden)');
  await p.page.waitForFunction((fp) => document.getElementById('node-fp').textContent === '节点 ' + fp, env.node.fp);
}

// The list shows the contact of that name online.
const onlineInList = (p, nickname) => p.page.waitForFunction((name) => [...document.querySelectorAll('#conv-list .conv')]
  .some((r) => r.querySelector('.conv-name').textContent === name && r.querySelector('.on-dot')), nickname);

async function openConv(p, nickname) {
  await p.page.locator('.conv', { hasText: nickname }).click();
  await p.page.waitForFunction((name) => document.getElementById('peer-name').textContent === name, nickname);
}

async function send(p, text) {
  await p.page.fill('#in-msg', text);
  await p.page.press('#in-msg', 'Enter');
}

const bubble = (p, sel, text) => p.page.waitForFunction(([s, t]) =>
  [...document.querySelectorAll('#msg-scroll ' + s + ' .bubble')].some((b) => b.textContent.includes(t)), [sel, text]);

// The same for a text further up a long conversation: the list is scrolled up until it is drawn.
const bubbleAbove = (p, sel, text) => p.page.waitForFunction(([s, t]) => {
  const box = document.getElementById('msg-scroll');
  box.style.scrollBehavior = 'auto';
  box.scrollTop = 0;
  return [...box.querySelectorAll(s + ' .bubble')].some((b) => b.textContent.includes(t));
}, [sel, text], { polling: 100 });


// Every tick the newest outgoing message shows, in the order shown, and every state the back
// end reported for it. The receiver confirms each text as soon as it is stored, so "✓✓" and
// "✓✓ 已读" may reach the page in one batch and be drawn in one frame.
function watchTicks() {
  window.__ticks = [];
  window.__acks = [];
  window.__QUORVEL__.event.listen('evt://ack', (e) => window.__acks.push(e.payload));
  new MutationObserver(() => {
    const out = document.querySelectorAll('#msg-scroll .msg.out');
    const tick = out.length ? out[out.length - 1].querySelector('.tick') : null;
    const t = tick ? tick.textContent : '';
    if (t && window.__ticks[window.__ticks.length - 1] !== t) window.__ticks.push(t);
  }).observe(document.getElementById('msg-scroll'), { subtree: true, childList: true, characterData: true, attributes: true });
}

const lastTickIs = (p, t) => p.page.waitForFunction((want) => {
  const out = document.querySelectorAll('#msg-scroll .msg.out');
  return out.length > 0 && out[out.length - 1].querySelector('.tick').textContent === want;
}, t);

test('both make identities and add each other', async () => {
  env.amy = await person('阿明', 'amy-password');
  env.bob = await person('小白', 'bob-password');
  await addContact(env.amy, env.bob, '小白');
  await addContact(env.bob, env.amy, '阿明');
});

test('a message shows ✓, then ✓✓, then ✓✓ 已读', async () => {
  const { amy, bob } = env;
  // Bob locks and unlocks: he is back on the node with no conversation open.
  await bob.page.click('#btn-settings');
  await bob.page.click('#btn-lock');
  await unlock(bob);
  assert.equal(await bob.page.textContent('#me-account'), bob.account);

  // While Bob's back end is paused the node has the message but Bob has not taken it: "✓".
  await amy.page.evaluate(watchTicks);
  bob.bridge.proc.kill('SIGSTOP');
  try {
    await send(amy, '你好，小白');
    await lastTickIs(amy, '✓');
  } finally {
    bob.bridge.proc.kill('SIGCONT');
  }
  // Bob's back end stores it, which the node reports ("✓✓"), and confirms it at once ("✓✓ 已读").
  await bob.page.waitForFunction(() => /你好，小白/.test(document.getElementById('conv-list').textContent));
  await lastTickIs(amy, '✓✓ 已读');
  const mid = await amy.page.evaluate(() => [...document.querySelectorAll('#msg-scroll .msg.out')].at(-1).dataset.mid);
  const acks = await amy.page.evaluate(() => window.__acks);
  assert.deepEqual(acks.filter((a) => a.mid === mid).map((a) => a.state), ['delivered', 'read']);
  const ticks = (await amy.page.evaluate(() => window.__ticks)).filter((t) => t !== '·');
  assert.deepEqual(ticks.filter((t) => t !== '✓✓'), ['✓', '✓✓ 已读']);
  assert.ok(ticks.indexOf('✓✓') === -1 || ticks.indexOf('✓✓') === 1, ticks.join(' '));
  await openConv(bob, '阿明');
  await bubble(bob, '.msg.in', '你好，小白');
});

test('a message sent while the peer is locked reaches him once he unlocks', async () => {
  const { amy, bob } = env;
  await bob.page.click('#btn-settings');
  await bob.page.click('#btn-lock');
  await bob.page.waitForSelector('.step[data-step="unlock"]:not(.hidden)');
  await amy.page.waitForFunction(() => !document.getElementById('peer-status').classList.contains('online'));
  await send(amy, '你在吗');
  await lastTickIs(amy, '⏳ 待送达');
  await unlock(bob);
  await lastTickIs(amy, '✓✓ 已读');
  // Amy stayed online: Bob's list says so before any conversation is open.
  await onlineInList(bob, '阿明');
  await openConv(bob, '阿明');
  await bubble(bob, '.msg.in', '你在吗');
});

test('typing, edit and retract are seen by the peer', async () => {
  const { amy, bob } = env;
  assert.equal(await bob.page.isVisible('#typing'), false);
  // A typing notice goes at most once in 2.5 s, and one went with the text before.
  await amy.page.waitForTimeout(2600);
  await amy.page.type('#in-msg', '我');
  await bob.page.waitForSelector('#typing:not(.hidden)');
  await amy.page.press('#in-msg', 'Enter');
  await bubble(bob, '.msg.in', '我');

  const mine = await amy.page.waitForFunction(() => {
    const m = [...document.querySelectorAll('#msg-scroll .msg.out')].find((r) => r.querySelector('.bubble').textContent.startsWith('我'));
    return m && m.dataset.mid;
  });
  const row = `.msg[data-mid="${await mine.jsonValue()}"]`;
  await amy.page.click(row + ' .bubble', { button: 'right' });
  await amy.page.click('#menu-msg [data-act="edit"]');
  assert.equal(await amy.page.inputValue('#in-msg'), '我');
  await amy.page.fill('#in-msg', '我改了这句');
  await amy.page.press('#in-msg', 'Enter');
  await bob.page.waitForFunction((r) => {
    const b = document.querySelector('#msg-scroll ' + r + ' .bubble');
    return b && b.textContent.includes('我改了这句');
  }, row);

  await amy.page.click(row + ' .bubble', { button: 'right' });
  await amy.page.click('#menu-msg [data-act="retract"]');
  await bob.page.waitForFunction((r) => {
    const m = document.querySelector('#msg-scroll ' + r);
    return m && m.classList.contains('retracted') && m.textContent.includes('消息已撤回');
  }, row);
  await amy.page.waitForSelector('#msg-scroll ' + row + '.retracted');
});

test('a flood of texts into the open conversation is drawn from the events, in stored order', async () => {
  const { amy, bob } = env;
  const N = 300;
  // What Amy's page asks of its back end meanwhile, by command.
  await amy.page.evaluate(() => {
    window.__asked = {};
    window.__read = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (m) {
      try {
        const { cmd: c, args } = JSON.parse(m);
        if (c) window.__asked[c] = (window.__asked[c] || 0) + 1;
        if (c === 'mark_read') window.__read.push(args.mid, ...(args.mids || []));
      } catch (e) { /* not a call */ }
      return send.call(this, m);
    };
  });
  const before = await amy.page.$$eval('#msg-scroll .msg.in', (els) => els.length);
  await bob.page.evaluate(async ([acct, n]) => {
    let next = 0;
    const worker = async () => {
      while (next < n) {
        const i = next++;
        await window.__QUORVEL__.core.invoke('send_text', { accountId: acct, text: '洪水 ' + i });
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
  }, [amy.account, N]);
  await amy.page.waitForFunction((n) => document.querySelectorAll('#msg-scroll .msg.in').length >= n, before + N, { timeout: 60000 });
  const asked = await amy.page.evaluate(() => window.__asked);
  assert.equal(asked.open_chat || 0, 0, 'no open_chat per message');
  // The previous test's own retraction may still bring one list_contacts; none comes per message.
  assert.ok((asked.list_contacts || 0) <= 1, 'no list_contacts per message: ' + asked.list_contacts);
  // The page shows what the store holds, in its order, and follows the newest.
  const shown = await amy.page.$$eval('#msg-scroll .msg', (els) => els.map((e) => e.dataset.mid));
  const chat = await amy.page.evaluate(async (acct) =>
    (await window.__QUORVEL__.core.invoke('open_chat', { accountId: acct })).messages, bob.account);
  assert.deepEqual(shown, chat.map((m) => m.mid));
  // Every text of the flood is read once, in the order drawn (how many go in one receipt
  // depends on how they arrive: one frame's texts go together).
  const flood = chat.filter((m) => m.dir === 'in' && /^洪水 /.test(m.body)).map((m) => m.mid);
  await amy.page.waitForFunction((n) => window.__read.length >= n, flood.length);
  assert.deepEqual(await amy.page.evaluate(() => window.__read), flood);
  const view = await amy.page.evaluate(() => {
    const box = document.getElementById('msg-scroll');
    return { gap: box.scrollHeight - box.scrollTop - box.clientHeight, scroller: box.scrollHeight > box.clientHeight };
  });
  assert.equal(view.scroller, true);
  assert.ok(view.gap < 140, 'at the newest message: ' + view.gap);
  assert.match(await amy.page.textContent('.conv.active .conv-last'), /^洪水 \d+$/);
});

test('a dropped file arrives byte for byte', { skip: !LOOPBACK_ONLY && 'peer connections run only in a loopback-only network namespace' }, async () => {
  const { amy, bob } = env;
  const bytes = Buffer.alloc(200 * 1024 + 123);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 0xff;
  const file = path.join(bob.dir, '照片 1.bin');
  fs.writeFileSync(file, bytes);
  // Every text the sender's progress rows show, and the most of them shown at once.
  await bob.page.evaluate(() => {
    window.__progress = { texts: [], most: 0, events: [] };
    window.__QUORVEL__.event.listen('evt://file', (e) => window.__progress.events.push(e.payload));
    const box = document.getElementById('msg-scroll');
    new MutationObserver(() => {
      const rows = [...box.querySelectorAll('.sys-row')].filter((r) => r.textContent.startsWith('📤 传输中'));
      window.__progress.most = Math.max(window.__progress.most, rows.length);
      for (const r of rows) if (window.__progress.texts.at(-1) !== r.textContent) window.__progress.texts.push(r.textContent);
    }).observe(box, { subtree: true, childList: true, characterData: true });
  });
  // The shell's drop event, as the window would deliver it.
  await bob.page.evaluate((p) => window.__QUORVEL_RX__([{ event: 'drag-drop', payload: { paths: [p], position: { x: 600, y: 400 } } }]), file);
  await bob.page.waitForFunction(() => /✅ 文件已直连送达/.test(document.getElementById('msg-scroll').textContent), null, { timeout: 60000 });
  // The back end's {"mid", "sent"} counts show in one row, updated in place up to the whole file.
  const progress = await bob.page.evaluate(() => window.__progress);
  const counts = progress.events.filter((e) => e.state === undefined).map((e) => e.sent);
  assert.equal(counts.length, Math.ceil(bytes.length / 16384), 'one count per piece, with no "state"');
  assert.equal(counts.at(-1), bytes.length);
  // However many of them come in one batch, they share one row, which ends at the whole file.
  assert.equal(progress.most, 1, 'one progress row: ' + progress.texts.join(' | '));
  assert.equal(progress.texts.at(-1), '📤 传输中… 200 KB');
  const notice = await amy.page.waitForFunction(() => {
    // The name is kept to letters, digits and ".-_": the space becomes "_".
    const m = /📥 收到文件「照片_1\.bin」（200\.1 KB）已保存：(.+)$/m.exec(document.getElementById('msg-scroll').innerText);
    return m && m[1].trim();
  }, null, { timeout: 60000 });
  const saved = await notice.jsonValue();
  assert.ok(fs.readFileSync(saved).equals(bytes), 'the received file differs from the one sent');
});

test('the main view in both themes', async () => {
  const { amy } = env;
  for (const theme of ['dark', 'light']) {
    await amy.page.evaluate((t) => { localStorage.setItem('ui.theme', t); }, theme);
    await amy.page.click('#btn-settings');
    await amy.page.click(`#seg-theme [data-theme-val="${theme}"]`);
    await amy.page.keyboard.press('Escape');
    assert.equal(await amy.page.getAttribute('html', 'data-theme'), theme);
    const file = path.join(SHOTS, `bridge-main-${theme}.png`);
    await amy.page.screenshot({ path: file });
    console.log('# screenshot ' + file);
  }
});

test('both restart and go on talking', async () => {
  const { amy, bob } = env;
  for (const p of [amy, bob]) {
    await p.page.context().close();
    await p.bridge.stop();
  }
  for (const p of [amy, bob]) {
    Object.assign(p, await openOn(p.dir));
    await unlock(p);
  }
  await onlineInList(bob, '阿明');
  await onlineInList(amy, '小白');
  await openConv(amy, '小白');
  await openConv(bob, '阿明');
  // Before the flood of the test above: drawn once the list is scrolled up to it.
  await bubbleAbove(amy, '.msg.out', '你在吗');
  await send(bob, '重启之后还在');
  await bubble(amy, '.msg.in', '重启之后还在');
  await lastTickIs(bob, '✓✓ 已读');
});
