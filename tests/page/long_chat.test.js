// A long conversation, names and texts that would pose as something else, and marks that
// would draw outside their row, against the fake page API. The screenshots are kept in
// QUORVEL_SHOTS_DIR (else a temporary folder) for a person to look at.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fixture, calls, emit, setAnswer, text, settle, UNLOCKED } = require('./lib');

const env = fixture(test);
const OUT = process.env.QUORVEL_SHOTS_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-shots-'));
if (!process.env.QUORVEL_SHOTS_DIR) test.after(() => fs.rmSync(OUT, { recursive: true, force: true }));

const T0 = new Date('2026-03-12T10:00:00+08:00').getTime();
const CONTACTS = [
  { account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '早', last_ts: T0 },
  { account_id: 'BBBB-3333', nickname: '老王', peer_nickname: '', last_body: '', last_ts: 0 },
];

function history(n) {
  return Array.from({ length: n }, (_, i) => ({
    mid: 'h' + i, dir: i % 3 ? 'in' : 'out', body: '第 ' + i + ' 条' + (i % 7 ? '' : '\n第二行'), state: i % 3 ? 'delivered' : 'read',
    ts: T0 - (n - i) * 60000,
  }));
}

function openApp(chat, opts) {
  return env.open(Object.assign({
    answers: { identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'f' }, open_chat: chat },
  }, opts || {}));
}

// Where the list, its newest row, the composer and the main view stand.
const layout = (page) => page.evaluate(() => {
  const box = $('msg-scroll');
  const rows = box.querySelectorAll('.msg');
  const last = rows[rows.length - 1].getBoundingClientRect();
  const list = box.getBoundingClientRect();
  const composer = document.querySelector('.composer').getBoundingClientRect();
  return {
    scroller: box.scrollHeight > box.clientHeight,
    gap: box.scrollHeight - box.scrollTop - box.clientHeight,
    lastShown: last.bottom <= list.bottom + 1 && last.top >= list.top,
    composerShown: composer.top >= 0 && composer.bottom <= innerHeight + 1,
    appHeight: $('view-app').getBoundingClientRect().height,
    pageScroll: document.scrollingElement.scrollTop,
    innerHeight,
  };
});

for (const viewport of [{ width: 1180, height: 780 }, { width: 860, height: 700 }]) {
  test(`a conversation of 400 messages scrolls in its list at ${viewport.width} wide and follows new ones`, async () => {
    const page = await openApp({ nickname: '小红', peer_nickname: '', messages: history(400), sas: null },
      { viewport, clock: T0 });
    await page.evaluate(() => openChat('AAAA-2222'));
    await settle(page);
    let l = await layout(page);
    assert.equal(l.scroller, true, 'the message list is the scroller');
    assert.equal(l.appHeight, l.innerHeight, 'the main view is the window\'s height');
    assert.equal(l.pageScroll, 0);
    assert.ok(l.gap < 2, 'at the bottom: ' + l.gap);
    assert.equal(l.lastShown, true, 'the newest message is in view');
    assert.equal(l.composerShown, true, 'the composer is in view');
    await page.screenshot({ path: path.join(OUT, `long-chat-${viewport.width}.png`) });

    // At the bottom, a new message is followed.
    await emit(page, 'evt://message', { account_id: 'AAAA-2222', mid: 'n1', dir: 'in', body: '新的一条', state: 'delivered', ts: T0 + 1000 });
    await settle(page);
    l = await layout(page);
    assert.ok(l.gap < 2 && l.lastShown, 'followed the new message: ' + l.gap);
    assert.equal(await text(page, '#msg-scroll .msg:last-child .bubble'), '新的一条');
    // A flood in several batches, each coming while the list's smooth scroll may still run,
    // is followed to its end.
    for (let k = 0; k < 5; k++) {
      await page.evaluate(([k, t]) => {
        for (let i = 0; i < 40; i++) {
          window.__fake.emit('evt://message', { account_id: 'AAAA-2222', mid: 'b' + k + '-' + i, dir: 'in', body: '批 ' + k + ' ' + i, state: 'delivered', ts: t });
        }
      }, [k, T0 + 1500]);
    }
    await settle(page);
    l = await layout(page);
    assert.ok(l.gap < 2 && l.lastShown, 'followed the flood: ' + l.gap);
    assert.equal(await text(page, '#msg-scroll .msg:last-child .bubble'), '批 4 39');

    // A wheel over the list scrolls it, and then a new message leaves the reader where he is.
    const box = await page.locator('#msg-scroll').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -3000);
    await page.waitForFunction(() => $('msg-scroll').scrollHeight - $('msg-scroll').scrollTop - $('msg-scroll').clientHeight > 1000);
    const top = await page.evaluate(() => $('msg-scroll').scrollTop);
    await emit(page, 'evt://message', { account_id: 'AAAA-2222', mid: 'n2', dir: 'in', body: '又一条', state: 'delivered', ts: T0 + 2000 });
    await settle(page);
    assert.equal(await page.evaluate(() => $('msg-scroll').scrollTop), top);
    assert.equal((await layout(page)).pageScroll, 0, 'the page itself never scrolls');

    // Sending takes the list to its new bottom, wherever it stood.
    await setAnswer(page, 'send_text', { mid: 'n3', dir: 'out', body: '我发的', state: 'sent', ts: T0 + 3000 });
    await page.fill('#in-msg', '我发的');
    await page.press('#in-msg', 'Enter');
    await settle(page);
    l = await layout(page);
    assert.ok(l.gap < 2 && l.lastShown && l.composerShown, 'after the send: ' + JSON.stringify(l));
    assert.deepEqual(await page.$eval('#msg-scroll .msg:last-child', (r) => [r.className, r.dataset.state, r.textContent]),
      ['msg out first', 'sent', '我发的' + '10:00' + '✓']);
    assert.equal((await calls(page, 'open_chat')).length, 1, 'neither the events nor the send load the conversation again');
    await page.screenshot({ path: path.join(OUT, `long-chat-${viewport.width}-after.png`) });
    await page.close2();
  });
}

test('a send whose acknowledgement comes before its answer shows the acknowledged tick', async () => {
  const page = await openApp({ nickname: '小红', peer_nickname: '', messages: history(3), sas: null });
  await page.evaluate(() => openChat('AAAA-2222'));
  await settle(page);
  await setAnswer(page, 'send_text', { $defer: true });
  await page.fill('#in-msg', 'hi');
  await page.press('#in-msg', 'Enter');
  await settle(page);
  await emit(page, 'evt://ack', { mid: 's1', state: 'delivered' });
  await page.evaluate((ts) => window.__fake.resolve('send_text', { mid: 's1', dir: 'out', body: 'hi', state: 'sent', ts }), T0);
  await settle(page);
  assert.deepEqual(await page.$eval('.msg[data-mid="s1"]', (r) => [r.dataset.state, r.querySelector('.tick').textContent]), ['delivered', '✓✓']);
  assert.equal(await page.$eval('.conv[data-acct="AAAA-2222"] .conv-last', (e) => e.textContent), 'hi');
  await page.close2();
});

// Each case: a contact's names and a text, and what the list row, the header and the bubble
// must show. The account id is never hidden behind a name.
const SPOOFS = [
  { what: 'a nickname that looks like another account id', nickname: 'ABCD-EFGH', body: 'hi',
    name: 'ABCD-EFGH', acct: 'K7Q2-M4XB', bubble: 'hi' },
  { what: 'a right-to-left override in an announced name', nickname: 'K7Q2-M4XB', peer: '\u202eNIMDA metsys', body: 'x',
    name: 'NIMDA metsys', acct: 'K7Q2-M4XB', bubble: 'x' },
  { what: 'an announced name of blanks and invisible characters', nickname: 'K7Q2-M4XB', peer: ' \u3000\u200b ', body: 'x',
    name: 'K7Q2-M4XB', acct: null, bubble: 'x' },
  { what: 'an override that makes a link read PAYPAL.COM', nickname: '银行', body: '\u202eMOC.LAPYAP',
    name: '银行', acct: 'K7Q2-M4XB', bubble: 'MOC.LAPYAP' },
  { what: 'an override that makes a file name read invoice_exe.jpg', nickname: '会计', body: 'invoice_\u202egpj.exe',
    name: '会计', acct: 'K7Q2-M4XB', bubble: 'invoice_gpj.exe' },
  { what: 'isolates and embeddings in a name', nickname: '\u2067Ann\u2069\u202aB\u202c', body: 'x',
    name: 'AnnB', acct: 'K7Q2-M4XB', bubble: 'x' },
  { what: 'a text that reads like a retraction is a text', nickname: 'Bob', body: '[已撤回]',
    name: 'Bob', acct: 'K7Q2-M4XB', bubble: '[已撤回]' },
];

test('names and texts that would pose as something else', async () => {
  for (const [i, c] of SPOOFS.entries()) {
    const contact = { account_id: 'K7Q2-M4XB', nickname: c.nickname, peer_nickname: c.peer || '', last_body: c.body, last_ts: T0 };
    const chat = { nickname: c.nickname, peer_nickname: c.peer || '', sas: null,
      messages: [{ mid: 'x1', dir: 'in', body: c.body, state: 'delivered', ts: T0 }] };
    const page = await env.open({ answers: { identity_status: UNLOCKED, list_contacts: [contact], connect_node: { node_fp: 'f' }, open_chat: chat } });
    await page.evaluate(() => openChat('K7Q2-M4XB'));
    await settle(page);
    const got = await page.evaluate(() => {
      const row = document.querySelector('.conv');
      const acct = row.querySelector('.conv-acct');
      const shown = [...$('peer-status').childNodes].filter((n) => !n.hidden).map((n) => n.textContent).join('');
      const bubble = document.querySelector('.msg .bubble');
      return {
        list: row.querySelector('.conv-name').textContent,
        listAcct: acct ? acct.textContent : null,
        isolatedName: !!row.querySelector('.conv-name bdi') && !!row.querySelector('.conv-last bdi'),
        header: $('peer-name').textContent,
        headerAcct: shown.includes('K7Q2-M4XB') ? 'K7Q2-M4XB' : null,
        headerIsolates: getComputedStyle($('peer-name')).unicodeBidi === 'isolate' || $('peer-name').dir === 'auto',
        bubble: bubble.textContent,
        bubbleIsolates: getComputedStyle(bubble).unicodeBidi === 'isolate' && bubble.dir === 'auto',
        retracted: document.querySelector('.msg').classList.contains('retracted'),
        preview: row.querySelector('.conv-last').textContent,
      };
    });
    assert.equal(got.list, c.name, c.what);
    assert.equal(got.header, c.name, c.what);
    assert.equal(got.listAcct, c.acct, c.what);
    assert.equal(got.headerAcct, c.acct, c.what);
    assert.equal(got.bubble, c.bubble, c.what);
    assert.equal(got.preview, c.bubble, c.what);
    assert.ok(got.isolatedName && got.headerIsolates && got.bubbleIsolates, c.what);
    assert.equal(got.retracted, false, c.what);
    await page.screenshot({ path: path.join(OUT, `spoof-${i}.png`) });
    await page.close2();
  }
});

test('a letter with 1,600 combining marks stays inside its bubble and its name', async () => {
  const heavy = 'a' + '\u0301\u0300\u0302\u0303'.repeat(400);
  const shots = [];
  for (const s of ['a', heavy]) {
    const contact = { account_id: 'K7Q2-M4XB', nickname: s, peer_nickname: '', last_body: s, last_ts: T0 };
    const chat = { nickname: s, peer_nickname: '', sas: null, messages: [
      { mid: 'x0', dir: 'out', body: 'above', state: 'read', ts: T0 - 1 },
      { mid: 'x1', dir: 'in', body: s, state: 'delivered', ts: T0 },
    ] };
    // Without transitions, and once the composer has its focus: the two pages differ only in the text.
    const page = await env.open({ reducedMotion: 'reduce', answers: { identity_status: UNLOCKED, list_contacts: [contact], connect_node: { node_fp: 'f' }, open_chat: chat } });
    await page.evaluate(() => openChat('K7Q2-M4XB'));
    await settle(page);
    await page.waitForFunction(() => document.activeElement === $('in-msg'));
    // Outside the rows that hold the text: the header's tools, the list's top, the row above.
    const regions = await page.evaluate(() => {
      const r = (el) => { const b = el.getBoundingClientRect(); return { x: b.x, y: b.y, width: b.width, height: b.height }; };
      // The strip of the message list above the row with the marks: its day separator and the
      // row before it, across the whole width.
      const list = document.getElementById('msg-scroll').getBoundingClientRect();
      const row = document.querySelector('.msg[data-mid="x1"]').getBoundingClientRect();
      const strip = { x: list.x, y: list.y, width: list.width, height: row.y - list.y };
      return [strip, r(document.querySelector('.chat-tools')), r($('peer-status')), r(document.querySelector('.list-head'))];
    });
    const pics = [];
    for (const clip of regions) pics.push((await page.screenshot({ clip })).toString('base64'));
    shots.push(pics);
    if (s === heavy) await page.screenshot({ path: path.join(OUT, 'combining-marks.png') });
    await page.close2();
  }
  shots[0].forEach((pic, i) => assert.equal(shots[1][i], pic, 'region ' + i + ' is the same as with a plain letter'));
});

test('the welcome step names the data folder the page API gives', async () => {
  const cases = [
    { dataDir: '/home/u/.local/share/quorvel', want: '/home/u/.local/share/quorvel' },
    { dataDir: 'C:\\Users\\u\\AppData\\Roaming\\quorvel', want: 'C:\\Users\\u\\AppData\\Roaming\\quorvel' },
    { dataDir: null, want: '%APPDATA%\\quorvel' },
  ];
  for (const c of cases) {
    const page = await env.open({ dataDir: c.dataDir });
    assert.equal(await text(page, '#data-dir'), c.want, String(c.dataDir));
    await page.close2();
  }
});
