// The list's online dots follow presence events while no chat is open, as right after an
// unlock or a start, when the node's snapshot is the only word on who is online.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture, emit, UNLOCKED } = require('./lib');

const env = fixture(test);

const CONTACTS = [
  { account_id: 'AAAA-2222', nickname: '小红', peer_nickname: '', last_body: '', last_ts: 2 },
  { account_id: 'BBBB-3333', nickname: '老王', peer_nickname: '', last_body: '', last_ts: 1 },
];

const dots = (page) => page.$$eval('#conv-list .conv', (els) => els.filter((e) => e.querySelector('.on-dot')).map((e) => e.querySelector('.conv-name').textContent));

test('presence with no chat open', async () => {
  const page = await env.open({ answers: { identity_status: UNLOCKED, list_contacts: CONTACTS, connect_node: { node_fp: 'f' } } });
  const steps = [
    [{ snapshot_accounts: [{ account_id: 'AAAA-2222', online: true }, { account_id: 'BBBB-3333', online: false }], opk_low: null }, ['小红']],
    [{ account_id: 'BBBB-3333', online: true }, ['小红', '老王']],
    [{ account_id: 'AAAA-2222', online: false }, ['老王']],
    [{ snapshot_accounts: [], opk_low: null }, []],
  ];
  for (const [payload, want] of steps) {
    await emit(page, 'evt://presence', payload);
    assert.deepEqual(await dots(page), want, JSON.stringify(payload));
  }
  assert.equal(await page.evaluate(() => S.active), null);
  assert.deepEqual(page.errors, []);
  await page.close2();
});
