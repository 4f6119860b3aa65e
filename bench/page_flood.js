// A flood of texts into an open conversation: two test bridges with real back ends through a
// home node on 127.0.0.1; the sender's back end sends N texts (16 at a time), the receiver has
// the conversation open in Chromium, and beside it a second receiver whose page is closed.
// Prints each receiver back end's peak memory (VmHWM from /proc) before and after the flood.
//   node bench/page_flood.js [N]          (default 5000; needs the release build and
//                                          tests/page's node_modules)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const pageDir = path.resolve(__dirname, '../tests/page');
const { chromium } = createRequire(path.join(pageDir, 'package.json'))('playwright-core');
const {
  tempDir, startBridge, startNode, openBridgePage, createIdentity, addContact,
} = require(path.join(pageDir, 'bridge_fixture'));

const N = Number(process.argv[2]) || 5000;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

function peakKiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
  return m ? Number(m[1]) : NaN;
}
const mib = (kib) => (kib / 1024).toFixed(1) + ' MiB';

async function person(env, nickname) {
  const dir = tempDir();
  env.dirs.push(dir);
  const bridge = await startBridge(dir);
  env.bridges.push(bridge);
  const page = await openBridgePage(env.browser, bridge, { defaultNode: env.node.url });
  await createIdentity(page, nickname, 'password-' + nickname, env.node.fp);
  return { bridge, page, account: await page.textContent('#me-account') };
}

// The sender's back end sends N texts to `to`, 16 at a time, through its page's bridge.
async function flood(sender, to, tag) {
  return sender.page.evaluate(async ([acct, n, t]) => {
    let next = 0;
    const worker = async () => {
      while (next < n) {
        const i = next++;
        await window.__QUORVEL__.core.invoke('send_text', { accountId: acct, text: t + ' ' + i });
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
  }, [to.account, N, tag]);
}

(async () => {
  const env = { bridges: [], dirs: [] };
  env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  env.node = await startNode();
  try {
    const sender = await person(env, 'sender');
    const open = await person(env, 'open');
    const closed = await person(env, 'closed');
    for (const r of [open, closed]) {
      await addContact(sender, r, r === open ? 'open' : 'closed');
      await addContact(r, sender, 'sender');
    }
    // The second receiver's page goes away; its back end stays unlocked and connected.
    await closed.page.context().close();

    const results = [];
    for (const [r, what] of [[closed, 'no page'], [open, 'conversation open']]) {
      const before = peakKiB(r.bridge.proc.pid);
      const t0 = Date.now();
      await flood(sender, r, what);
      if (r === open) {
        await open.page.waitForFunction((n) => document.querySelectorAll('#msg-scroll .msg.in').length >= n, N, { timeout: 0, polling: 500 });
      } else {
        // Until the back end has taken the last one: its receipt turns the sender's copy "read".
        await sender.page.waitForFunction(async ([acct, n]) => {
          const chat = await window.__QUORVEL__.core.invoke('open_chat', { accountId: acct });
          const out = chat.messages.filter((m) => m.dir === 'out');
          return out.length >= n && out.every((m) => m.state === 'read');
        }, [r.account, N], { timeout: 0, polling: 1000 });
      }
      results.push({ what, before, after: peakKiB(r.bridge.proc.pid), seconds: (Date.now() - t0) / 1000 });
    }
    console.log(`flood of ${N} texts into one conversation, receiver back end peak memory (VmHWM)`);
    for (const r of results) {
      console.log(`  ${r.what.padEnd(18)} before ${mib(r.before).padStart(10)}  after ${mib(r.after).padStart(10)}  (${r.seconds.toFixed(1)} s)`);
    }
  } finally {
    await env.browser.close();
    for (const b of env.bridges) await b.stop();
    await env.node.stop();
    for (const d of env.dirs) fs.rmSync(d, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
