// Screenshots of the page at the layout's widths, in both themes, printed and with reduced
// motion. With QUORVEL_SHOTS_DIR set every shot is kept there for a person to look at (else in
// a temporary folder removed afterwards); a few are compared with the reference images in ref/
// (QUORVEL_UPDATE_REFS=1 writes them anew).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { fixture, emit, settle, openStep, UNLOCKED } = require('./lib');

const env = fixture(test);
const os = require('node:os');
const OUT = process.env.QUORVEL_SHOTS_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-shots-'));
if (!process.env.QUORVEL_SHOTS_DIR) test.after(() => fs.rmSync(OUT, { recursive: true, force: true }));
const REF = path.join(__dirname, 'ref');
const UPDATE = process.env.QUORVEL_UPDATE_REFS === '1';

const T0 = new Date('2026-03-12T10:00:00+08:00').getTime();
const CONTACTS = [
  { account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '明天见，记得带上那本书', last_ts: T0 - 3600e3 },
  { account_id: 'BBBB-3333', nickname: 'BBBB-3333', peer_nickname: 'Ann', last_body: '一条很长很长的消息预览，长到需要用省略号截断才不会把列表撑宽', last_ts: T0 - 3 * 86400e3 },
  { account_id: 'CCCC-4444', nickname: '老王', peer_nickname: '', last_body: '', last_ts: 0 },
];
const CHAT = {
  nickname: '小红', peer_nickname: '', sas: ['🐶', '🍎', '🚗', '⭐'], messages: [
    { mid: '1', dir: 'in', body: '你好呀', state: 'delivered', ts: T0 - 86400e3 },
    { mid: '2', dir: 'out', body: '你好！这条消息比较长，用来看气泡怎么换行 https://example.com/a/very/long/path/that/keeps/going', state: 'read', ts: T0 - 3000e3 },
    { mid: '3', dir: 'out', body: '[已撤回]', state: 'retracted', ts: T0 - 2000e3 },
    { mid: '4', dir: 'in', body: 'Averyveryveryveryveryveryveryveryveryveryveryveryveryveryveryverylongwordwithoutanybreak', state: 'delivered', ts: T0 - 1500e3 },
    { mid: '5', dir: 'out', body: '晚点聊', state: 'queued', ts: T0 - 1000e3 },
  ],
};
const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident'.split(' ');

async function scene(name, opts) {
  const app = name !== 'welcome' && name !== 'words';
  const page = await env.open({
    viewport: { width: opts.width, height: 780 },
    colorScheme: opts.theme,
    reducedMotion: opts.reduced ? 'reduce' : 'no-preference',
    storage: { 'ui.theme': opts.theme },
    clock: T0,
    answers: app
      ? { identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'N0DEFP' }, open_chat: CHAT }
      : { create_identity: { mnemonic: WORDS, account_id: 'K7Q2-M4XB' } },
  });
  if (name === 'chat' || name === 'settings') {
    await page.locator('.conv', { hasText: '小红' }).click();
    await settle(page);
    await emit(page, 'evt://presence', { snapshot_accounts: [{ account_id: 'AAAA-2222', online: true }] });
    await emit(page, 'evt://typing', { account_id: 'AAAA-2222' });
  }
  if (name === 'settings') await page.evaluate(() => openSheet('sheet-set'));
  if (name === 'words') {
    await openStep(page, '#btn-create');
    await page.fill('#in-nickname', '阿明');
    await page.fill('#in-password', '12345678');
    await page.fill('#in-password2', '12345678');
    await page.click('#btn-gen');
    await page.waitForSelector('.step[data-step="words"]:not(.hidden)');
  }
  if (opts.print) await page.emulateMedia({ media: 'print' });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.mouse.move(0, 779);
  const file = path.join(OUT, `${name}-${opts.width}-${opts.theme}${opts.print ? '-print' : ''}${opts.reduced ? '-reduced' : ''}.png`);
  const png = await page.screenshot({ path: file, animations: 'disabled', fullPage: !!opts.print });
  return { page, png, file };
}

// Decodes both pictures in Chromium and counts the pixels that differ noticeably.
async function diff(page, a, b) {
  return page.evaluate(async ([x, y]) => {
    const load = (b64) => new Promise((res, rej) => { const i = new Image(); i.onload = () => res(i); i.onerror = rej; i.src = 'data:image/png;base64,' + b64; });
    const [ia, ib] = await Promise.all([load(x), load(y)]);
    if (ia.width !== ib.width || ia.height !== ib.height) return { size: [ia.width, ia.height, ib.width, ib.height] };
    const px = (img) => { const c = document.createElement('canvas'); c.width = img.width; c.height = img.height; const g = c.getContext('2d'); g.drawImage(img, 0, 0); return g.getImageData(0, 0, img.width, img.height).data; };
    const da = px(ia); const db = px(ib);
    let off = 0;
    for (let i = 0; i < da.length; i += 4) {
      const d = Math.max(Math.abs(da[i] - db[i]), Math.abs(da[i + 1] - db[i + 1]), Math.abs(da[i + 2] - db[i + 2]));
      if (d > 48) off++;
    }
    return { ratio: off / (da.length / 4) };
  }, [a.toString('base64'), b.toString('base64')]);
}

test('layouts at 1180, 861, 860 and 460 in both themes', async () => {
  fs.mkdirSync(OUT, { recursive: true });
  for (const width of [1180, 861, 860, 460]) {
    for (const theme of ['dark', 'light']) {
      for (const name of ['welcome', 'chat', 'settings']) {
        const { page } = await scene(name, { width, theme });
        const got = await page.evaluate(() => ({
          theme: document.documentElement.dataset.theme,
          rail: getComputedStyle(document.querySelector('.rail')).display,
          art: getComputedStyle(document.querySelector('.auth-art')).display,
          listScroll: (() => { const l = $('conv-list'); return l.scrollWidth - l.clientWidth; })(),
          msgScroll: (() => { const l = $('msg-scroll'); return l.scrollWidth - l.clientWidth; })(),
          qrHidden: getComputedStyle($('qr-panel')).display,
        }));
        assert.equal(got.theme, theme);
        assert.equal(got.qrHidden, 'none');
        if (name !== 'welcome') {
          assert.equal(got.rail, width <= 860 ? 'none' : 'flex', `${width} rail`);
          assert.equal(got.listScroll, 0, 'no sideways scroll in the list');
          assert.equal(got.msgScroll, 0, 'no sideways scroll in the messages');
        } else {
          assert.equal(got.art, width <= 1024 ? 'none' : 'flex', `${width} presentation column`);
        }
        await page.close2();
      }
    }
  }
});

test('print and reduced motion', async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const { page } = await scene('words', { width: 1180, theme: 'dark', print: true });
  const printed = await page.evaluate(() => ({
    buttons: $$('.btn').filter((b) => getComputedStyle(b).display !== 'none').length,
    art: getComputedStyle(document.querySelector('.auth-art')).display,
    bg: getComputedStyle(document.body).backgroundColor,
    cell: getComputedStyle(document.querySelector('.w')).borderTopColor,
    words: $$('.w').length,
  }));
  assert.deepEqual(printed, { buttons: 0, art: 'none', bg: 'rgb(255, 255, 255)', cell: 'rgb(153, 153, 153)', words: 12 });
  await page.close2();
  const r = await scene('chat', { width: 1180, theme: 'light', reduced: true });
  const motion = await r.page.evaluate(() => ['.ring.r1', '.dots i', '.sheet', '.conn-dot'].map((s) => {
    const el = document.querySelector(s);
    return el ? getComputedStyle(el).animationDuration : null;
  }));
  assert.ok(motion.every((d) => d === null || d === '1e-06s' || d === '0.001ms' || parseFloat(d) < 0.001), JSON.stringify(motion));
  await r.page.close2();
});

test('reference images', async () => {
  fs.mkdirSync(OUT, { recursive: true });
  fs.mkdirSync(REF, { recursive: true });
  const refs = [
    ['welcome', { width: 1180, theme: 'dark', reduced: true }],
    ['chat', { width: 1180, theme: 'light', reduced: true }],
    ['settings', { width: 860, theme: 'dark', reduced: true }],
    ['words', { width: 460, theme: 'light', reduced: true, print: true }],
  ];
  for (const [name, opts] of refs) {
    const { page, png, file } = await scene(name, opts);
    const ref = path.join(REF, path.basename(file));
    if (UPDATE || !fs.existsSync(ref)) {
      fs.copyFileSync(file, ref);
    } else {
      const d = await diff(page, png, fs.readFileSync(ref));
      assert.ok(!d.size, `${name}: size differs ${d.size}`);
      assert.ok(d.ratio < 0.01, `${path.basename(ref)}: ${(d.ratio * 100).toFixed(2)} % of the pixels differ`);
    }
    await page.close2();
  }
});
