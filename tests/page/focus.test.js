// Keys land in the field the user clicked into, however late the page's own timers run: the
// clock is held, the user clicks into a field at once, then every timer is let run before
// typing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, settle, UNLOCKED } = require('./lib');

const env = fixture(test);

const CONTACTS = [{ account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '', last_ts: 0 }];

test('a field clicked into right after a screen is shown keeps the focus', async (t) => {
  const cases = [
    { name: 'create step', show: '#btn-create', into: '#in-password', others: ['#in-nickname', '#in-password2'] },
    { name: 'import step', show: '#btn-import', into: '#in-import-pw', others: ['#in-import-path'] },
    {
      name: 'chat opened while its answer is awaited', status: UNLOCKED, show: '.conv', into: '#in-search',
      others: ['#in-msg'], deferChat: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answers = { list_contacts: CONTACTS, connect_node: { node_fp: 'f' } };
      if (c.status) answers.identity_status = c.status;
      if (c.deferChat) answers.open_chat = { $defer: true };
      const page = await env.open({ answers, clock: true, paused: true });
      await page.click(c.show);
      await page.click(c.into);
      if (c.deferChat) {
        await page.evaluate(() => window.__fake.resolve('open_chat', { nickname: '小红', peer_nickname: '', messages: [] }));
        await settle(page);
      }
      await page.clock.runFor(2000);
      await settle(page);
      await page.keyboard.type('Alice');
      assert.equal(await page.inputValue(c.into), 'Alice');
      for (const sel of c.others) assert.equal(await page.inputValue(sel), '', sel);
      assert.deepEqual(page.errors, []);
      await page.close2();
    });
  }
});

// Typing and then clicking into the next field with no pause between: each key stays where it
// was typed.
test('typing and clicking on at once in the create step', async () => {
  const page = await env.open();
  await page.click('#btn-create');
  await page.keyboard.type('Alice');
  await page.click('#in-password');
  await page.keyboard.type('alice-pass');
  await page.click('#in-password2');
  await page.keyboard.type('alice-pass');
  assert.equal(await page.inputValue('#in-nickname'), 'Alice');
  assert.equal(await page.inputValue('#in-password'), 'alice-pass');
  assert.equal(await page.inputValue('#in-password2'), 'alice-pass');
  await page.close2();
});

// The first screen takes the keys at once, as a screen shown later does.
test('the first screen and a shown step have the focus at once', async (t) => {
  const cases = [
    { name: 'unlock at start', status: { unlocked: false, creating: false, has_local: true }, field: '#in-unlock-pw' },
    { name: 'create step', show: '#btn-create', field: '#in-nickname' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await env.open({ answers: c.status ? { identity_status: c.status } : {} });
      if (c.show) await page.click(c.show);
      await page.keyboard.type('pw-123456');
      assert.equal(await page.inputValue(c.field), 'pw-123456');
      await page.close2();
    });
  }
});
