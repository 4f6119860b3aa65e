// The test bridge in Chromium: the embedded page over HTTP and WebSocket on 127.0.0.1, with the
// real back end behind it; foreign tokens, origins and hosts are refused.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const BRIDGE = process.env.QUORVEL_TEST_BRIDGE ||
  path.resolve(__dirname, '../../build/release/tests/quorvel_test_bridge');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const env = {};

before(async () => {
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bridge-'));
  env.proc = spawn(BRIDGE, [], {
    env: { ...process.env, APPDATA: env.dir, HOME: env.dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  env.stderr = '';
  env.proc.stderr.on('data', (d) => { env.stderr += d; });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: env.proc.stdout }).once('line', resolve);
    env.proc.once('exit', (code) => reject(new Error('bridge exited ' + code + ': ' + env.stderr)));
  });
  env.url = new URL(line);
  env.token = env.url.hash.slice('#t='.length);
  env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
});

after(async () => {
  if (env.browser) await env.browser.close();
  if (env.proc) {
    const exited = new Promise((r) => env.proc.once('exit', r));
    env.proc.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(env.dir, { recursive: true, force: true });
});

test('the page gets identity_status through the bridge', async () => {
  const page = await env.browser.newPage();
  const calls = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => calls.push(String(f.payload))));
  await page.goto(env.url.href);
  await page.waitForFunction(() => document.body.innerText.trim().length > 0);
  const calledStatus = () => calls.some((c) => JSON.parse(c).cmd === 'identity_status');
  for (let i = 0; i < 100 && !calledStatus(); i++) await page.waitForTimeout(50);
  assert.ok(calledStatus(), 'the page called identity_status on load');
  assert.equal(new URL(page.url()).hash, '', 'the token is taken out of the address bar');

  const status = await page.evaluate(() => window.__QUORVEL__.core.invoke('identity_status', {}));
  assert.deepEqual(status, { unlocked: false, creating: false, has_local: false });
  const unknown = await page.evaluate(() => window.__QUORVEL__.core.invoke('nope', {}).catch((e) => e));
  assert.equal(unknown, 'command nope not found');
  const downloads = await page.evaluate(() => window.__QUORVEL__.path.downloadDir());
  assert.equal(downloads, path.join(env.dir, 'Downloads'));

  // A reload keeps working with the token kept for this tab.
  await page.reload();
  const again = await page.evaluate(() => window.__QUORVEL__.core.invoke('identity_status', {}));
  assert.equal(again.unlocked, false);

  // A message over the limit closes the socket.
  const code = await page.evaluate((token) => new Promise((resolve) => {
    const ws = new WebSocket('ws://' + location.host + '/bridge?token=' + token);
    ws.onopen = () => ws.send('x'.repeat((1 << 20) + 1));
    ws.onclose = (e) => resolve(e.code);
  }), env.token);
  assert.equal(code, 1009);
  await page.close();
});

function upgrade({ token = env.token, origin = env.url.origin, host = env.url.host }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: env.url.port, path: '/bridge?token=' + token,
      headers: {
        Host: host, Origin: origin, Connection: 'Upgrade', Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'),
      },
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

test('only this start\'s token, origin and host open the bridge', async () => {
  const other = crypto.randomBytes(16).toString('hex');
  const cases = [
    { what: 'all right', want: 101 },
    { what: 'another token', token: other, want: 403 },
    { what: 'a token one character short', token: env.token.slice(1), want: 403 },
    { what: 'no token', token: '', want: 403 },
    { what: 'another origin', origin: 'http://evil.example', want: 403 },
    { what: 'another port in the origin', origin: 'http://127.0.0.1:1', want: 403 },
    { what: 'the https form of the origin', origin: 'https://' + env.url.host, want: 403 },
    { what: 'another host', host: 'evil.example:' + env.url.port, want: 403 },
    { what: 'localhost for 127.0.0.1', host: 'localhost:' + env.url.port, want: 403 },
  ];
  for (const c of cases) assert.equal(await upgrade(c), c.want, c.what);
  // The refusals are logged by path: the token, right or wrong, never reaches the log.
  await new Promise((r) => setTimeout(r, 100));
  assert.match(env.stderr, /\[bridge\] refused \/bridge: wrong origin or token/);
  assert.ok(!env.stderr.includes(env.token), 'the bridge\'s own token is not logged');
  assert.ok(!env.stderr.includes(other), 'nor a wrong one');
});

test('a late answer to the page before a reload resolves nothing after it', async () => {
  const page = await env.browser.newPage();
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload)))));
  await page.goto(env.url.href);
  await page.waitForFunction(() => !!window.__QUORVEL__);
  await page.evaluate(() => window.__QUORVEL__.core.invoke('identity_status', {}));
  const before = sent.map((m) => m.id);
  await page.reload();
  await page.waitForFunction(() => !!window.__QUORVEL__);
  // A call that waits: connect_node to a port that accepts and never answers.
  const silent = require('node:net').createServer(() => {});
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const url = 'ws://127.0.0.1:' + silent.address().port;
  await page.evaluate((u) => {
    window.__settled = null;
    window.__QUORVEL__.core.invoke('connect_node', { url: u, expectedFp: null })
      .then((v) => { window.__settled = ['resolved', v]; }, (e) => { window.__settled = ['rejected', e]; });
  }, url);
  for (let i = 0; i < 100 && !sent.some((m) => m.cmd === 'connect_node'); i++) await page.waitForTimeout(20);
  const after = sent.slice(before.length).map((m) => m.id);
  assert.ok(after.length > 0);
  for (const id of after) assert.ok(!before.includes(id), 'no id of the new load was used before it: ' + id);
  // Every answer the earlier load could still get comes now, and none of them lands.
  await page.evaluate((ids) => window.__QUORVEL_RX__(ids.map((id) => ({ id, ok: true, value: 'stale' }))), before);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.evaluate(() => window.__settled), null);
  silent.close();
  await page.close();
});

test('the page API names the data folder', async () => {
  const page = await env.browser.newPage();
  await page.goto(env.url.href);
  await page.waitForFunction(() => !!window.__QUORVEL__);
  assert.equal(await page.evaluate(() => window.__QUORVEL__.path.dataDir), path.join(env.dir, 'quorvel'));
  await page.waitForSelector('#boot.hidden', { state: 'attached' });
  assert.equal(await page.textContent('#data-dir'), path.join(env.dir, 'quorvel'));
  await page.close();
});
