// Test bridges with the real back end, each on its own temporary data folder, for page tests
// that run against it in Chromium.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BRIDGE = process.env.QUORVEL_TEST_BRIDGE ||
  path.resolve(__dirname, '../../build/release/tests/quorvel_test_bridge');

const NODE = process.env.QUORVEL_TEST_NODE ||
  path.resolve(__dirname, '../../build/release/relay/quorvel-node');

// The page's outside addresses, all on 127.0.0.1 port 1 where nothing listens, so that no
// test reaches a public address.
const LOCAL_SETTINGS = {
  defaultNode: 'ws://127.0.0.1:1',
  webClient: 'http://127.0.0.1:1/web',
  updateUrl: 'http://127.0.0.1:1/version.json',
  downloadPage: 'http://127.0.0.1:1/download',
};

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bridge-'));
}

// In a network namespace that holds only "lo" (the test command makes one), peer connections
// between bridges run on 127.0.0.1 and nothing else.
const LOOPBACK_ONLY = process.env.QUORVEL_LOOPBACK_ONLY === '1';

// Starts a bridge whose data folder is `dir`/quorvel and whose home is `dir`; resolves once it
// prints its address.
async function startBridge(dir) {
  const proc = spawn(BRIDGE, LOOPBACK_ONLY ? ['--ice-loopback'] : [], {
    env: {
      ...process.env, APPDATA: dir, HOME: dir,
      XDG_DATA_HOME: path.join(dir, 'data'), XDG_CONFIG_HOME: path.join(dir, 'config'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const b = { proc, dir, stderr: '' };
  proc.stderr.on('data', (d) => { b.stderr += d; });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error('bridge exited ' + code + ': ' + b.stderr)));
    proc.once('error', reject);
  });
  b.url = new URL(line);
  b.stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await exited;
  };
  return b;
}

// A page of its own browser context with the local addresses set.
async function openBridgePage(browser, bridge, settings) {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1180, height: 780 } });
  await context.addInitScript((s) => { window.__QUORVEL_SETTINGS__ = s; }, { ...LOCAL_SETTINGS, ...(settings || {}) });
  const page = await context.newPage();
  await page.goto(bridge.url.href);
  return page;
}

// A home node on 127.0.0.1 with a port of its own; resolves with its address and fingerprint.
async function startNode() {
  const proc = spawn(NODE, ['--port', '0', '--bind', '127.0.0.1'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error('node exited ' + code + ': ' + stderr)));
    proc.once('error', reject);
  });
  const m = /port=(\d+) fp=(\S+)/.exec(line);
  if (!m) throw new Error('node printed ' + line);
  const exited = new Promise((r) => proc.once('exit', r));
  return {
    url: 'ws://127.0.0.1:' + m[1],
    fp: m[2],
    stop: async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

// Walks a page from the welcome step to a new identity, its words confirmed and its backup
// saved, until the page shows it connected to the home node of fingerprint `nodeFp`.
async function createIdentity(page, nickname, password, nodeFp) {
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
  await page.waitForFunction((fp) => document.getElementById('node-fp').textContent === '节点 ' + fp, nodeFp);
}

// On `p`'s page, adds `other`'s account under `nickname` and waits for its conversation.
async function addContact(p, other, nickname) {
  await p.page.click('#btn-new');
  await p.page.fill('#in-peer-account', other.account);
  await p.page.fill('#in-peer-nick', nickname);
  await p.page.click('#btn-create-conv');
  await p.page.waitForFunction((name) => document.getElementById('peer-name').textContent === name, nickname);
}

module.exports = {
  BRIDGE, LOOPBACK_ONLY, LOCAL_SETTINGS, tempDir, startBridge, startNode, openBridgePage, createIdentity, addContact,
};
