// Shared fixture of the page tests: a static server for app/dist on 127.0.0.1 (port 0),
// Debian's Chromium through playwright-core, and a page opened over the fake page API.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const DIST = path.resolve(__dirname, '../../app/dist');
const FAKE = path.join(__dirname, 'fake_api.js');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

// The version document is served by the same server; each test sets what it answers.
function startServer() {
  const srv = {
    version: { status: 404, body: '', type: 'application/json' },
    versionHits: 0,
  };
  srv.http = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/version.json') {
      srv.versionHits++;
      srv.lastVersionQuery = url.search;
      res.writeHead(srv.version.status, { 'content-type': srv.version.type, 'cache-control': 'no-store' });
      res.end(srv.version.body);
      return;
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(DIST, path.normalize(name));
    if (!file.startsWith(DIST) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    srv.http.listen(0, '127.0.0.1', () => {
      srv.base = 'http://127.0.0.1:' + srv.http.address().port;
      srv.close = () => new Promise((r) => srv.http.close(r));
      resolve(srv);
    });
  });
}

function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
}

// Starts one server and one browser for a test file, and closes both after it.
function fixture(t) {
  const env = {};
  t.before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  t.after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.close();
  });
  env.open = (opts) => openPage(env, opts || {});
  return env;
}

// opts: answers, downloadDir, sep, dataDir, refuse, noDrop (the fake's script); settings; storage (local
// storage before load); viewport; colorScheme; reducedMotion; clock (true or a Date to install
// Playwright's clock at); paused (with clock: the clock stands still at that time from the
// start); wait (false to skip waiting for start-up to end).
async function openPage(env, opts) {
  const context = await env.browser.newContext({
    viewport: opts.viewport || { width: 1180, height: 780 },
    colorScheme: opts.colorScheme || 'dark',
    reducedMotion: opts.reducedMotion || 'no-preference',
    locale: 'zh-CN',
    timezoneId: opts.timezoneId || 'Asia/Shanghai',
    deviceScaleFactor: 1,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.base });
  // Nothing leaves this machine: any request to another host is refused and noted.
  context.outside = [];
  await context.route((u) => !/^https?:\/\/127\.0\.0\.1(:\d+)?\//.test(u.href), (route) => {
    context.outside.push(route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  page.outside = context.outside;
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push({ type: m.type(), text: m.text() }));
  const script = {
    answers: opts.answers || {},
    downloadDir: opts.downloadDir,
    sep: opts.sep,
    dataDir: opts.dataDir,
    refuse: opts.refuse || [],
    noDrop: !!opts.noDrop,
  };
  const settings = Object.assign({
    defaultNode: 'ws://127.0.0.1:9/default',
    webClient: 'http://127.0.0.1:9/web',
    updateUrl: env.server.base + '/version.json',
    downloadPage: 'http://127.0.0.1:9/download',
  }, opts.settings || {});
  const storage = opts.storage || {};
  await page.addInitScript(({ script, settings, storage }) => {
    window.__FAKE_SCRIPT__ = script;
    window.__QUORVEL_SETTINGS__ = settings;
    if (!sessionStorage.getItem('fake.storage.done')) {
      sessionStorage.setItem('fake.storage.done', '1');
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    }
    window.print = () => { window.__printed = (window.__printed || 0) + 1; };
  }, { script, settings, storage });
  await page.addInitScript({ path: FAKE });
  if (opts.init) await page.addInitScript(opts.init);
  if (opts.clock && opts.paused) {
    // Held from the first moment of the page at exactly that time, however long loading
    // takes: a later pause could already lie in the past on a loaded machine.
    const at = opts.clock === true ? Date.now() : new Date(opts.clock).getTime();
    await page.clock.install({ time: at - 60000 });
    await page.clock.pauseAt(at);
  } else if (opts.clock) {
    await page.clock.install(opts.clock === true ? {} : { time: opts.clock });
  }
  await page.goto(env.server.base + '/index.html');
  if (opts.wait !== false) await page.waitForSelector('#boot.hidden', { state: 'attached' });
  page.close2 = () => context.close();
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__fake.callsOf(c), cmd);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
const setAnswer = (page, cmd, spec, keep) => page.evaluate(([c, s, k]) => window.__fake.setAnswer(c, s, k), [cmd, spec, !!keep]);
const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, sel) => page.locator(sel).isVisible();
const toastText = async (page) => ((await page.locator('#toast:not(.hidden)').count()) ? page.locator('#toast').textContent() : null);
// Lets pending promise chains of the page run to their end. A message channel is not one of
// the clock's fakes, so this works with Playwright's clock paused as well.
// Until what the page does next is done: the rows and list rows that events asked for are
// drawn in the next animation frame, and the calls they make are answered in a few turns.
// Under Playwright's clock the frames wait for the clock: the frame asked for is drawn here.
const settle = (page) => page.evaluate(async () => {
  for (let round = 0; round < 2; round++) {
    if (/\[native code\]/.test(String(requestAnimationFrame))) await new Promise((r) => requestAnimationFrame(() => r()));
    else if (typeof drawFrame === 'function') drawFrame();
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => r(); ch.port2.postMessage(0); });
    }
  }
});

const UNLOCKED = { unlocked: true, nickname: '阿明', account_id: 'K7Q2-M4XB', device_id: 'ab'.repeat(32) };

// Opens a wizard step by its button and waits until its first field has the focus.
async function openStep(page, button) {
  await page.click(button);
  await page.waitForFunction(() => {
    const step = document.querySelector('.step:not(.hidden)');
    const input = step && step.querySelector('input');
    return !input || input.offsetParent === null || document.activeElement === input;
  });
}

module.exports = { fixture, calls, emit, setAnswer, text, visible, toastText, settle, openStep, UNLOCKED, DIST };
