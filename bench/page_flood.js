// A flood of texts into an open conversation: two test bridges with real back ends through a
// home node on 127.0.0.1; the sender's back end sends N texts (16 at a time), the receiver has
// the conversation open in Chromium (1180 x 780, a browser of its own), and beside it a second
// receiver whose page is closed. Prints, for the open page: how late the last text was drawn
// after it reached the receiving back end (its acknowledgement reaching the sender), the
// slowest page round trip (an invoke answered) and the longest gap between animation frames
// meanwhile, the renderer's peak memory, and how long opening the conversation of N messages
// takes until its newest screen is drawn; for both receivers the back end's peak memory
// (VmHWM from /proc) before and after the flood.
//   node bench/page_flood.js [N]          (default 5000; needs the release build and
//                                          tests/page's node_modules; QUORVEL_TEST_BRIDGE
//                                          names another bridge, e.g. one built with an older page)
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
// `mark` is a flag of no meaning to Chromium by which the browser's own process is found.
const launch = (mark) => chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', ...(mark ? ['--' + mark] : [])] });

function pidMarked(mark) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = fs.readFileSync('/proc/' + d + '/cmdline', 'utf8').split('\0');
      if (cmd.includes('--' + mark) && !cmd.some((a) => a.startsWith('--type='))) return Number(d);
    } catch (e) { /* gone */ }
  }
  return NaN;
}

function statusKiB(pid, key) {
  try {
    const m = new RegExp(key + ':\\s+(\\d+) kB').exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
    return m ? Number(m[1]) : NaN;
  } catch (e) {
    return NaN;
  }
}
const peakKiB = (pid) => statusKiB(pid, 'VmHWM');
const mib = (kib) => (kib / 1024).toFixed(1) + ' MiB';

// The renderer processes below a browser's own process.
function renderers(rootPid) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const ppid = Number(/PPid:\s+(\d+)/.exec(fs.readFileSync('/proc/' + d + '/status', 'utf8'))[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch (e) { /* gone */ }
  }
  const out = [];
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      try {
        if (fs.readFileSync('/proc/' + c + '/cmdline', 'utf8').includes('--type=renderer')) out.push(c);
      } catch (e) { /* gone */ }
      walk(c);
    }
  };
  walk(rootPid);
  return out;
}

async function person(env, browser, nickname) {
  const dir = tempDir();
  env.dirs.push(dir);
  const bridge = await startBridge(dir);
  env.bridges.push(bridge);
  const page = await openBridgePage(browser, bridge, { defaultNode: env.node.url });
  await createIdentity(page, nickname, 'password-' + nickname, env.node.fp);
  return { bridge, page, account: await page.textContent('#me-account') };
}

// The sender's back end sends N texts to `to`, 16 at a time, through its page's bridge; the
// time of the last "delivered" tick (the receiving back end took the text) is kept.
async function flood(sender, to, tag) {
  return sender.page.evaluate(async ([acct, n, t]) => {
    window.__delivered = 0;
    window.__QUORVEL__.event.listen('evt://ack', (ev) => {
      const p = (ev && ev.payload) || ev || {};
      if (p.state === 'delivered') window.__delivered = Date.now();
    });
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

// In the open page: when each text of the flood was first drawn, the slowest invoke of a probe
// that asks every 50 ms, and the longest gap between animation frames.
function watchPage(page, tag) {
  return page.evaluate((t) => {
    const w = { seen: new Set(), last: 0, worstInvoke: 0, worstFrame: 0, on: true };
    window.__watch = w;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          const rows = n.matches('.msg.in') ? [n] : Array.from(n.querySelectorAll('.msg.in'));
          for (const row of rows) {
            if (!row.textContent.startsWith(t + ' ') || w.seen.has(row.dataset.mid)) continue;
            w.seen.add(row.dataset.mid);
            w.last = Date.now();
          }
        }
      }
    }).observe(document.getElementById('msg-scroll'), { childList: true, subtree: true });
    let prev = performance.now();
    const frame = (at) => {
      w.worstFrame = Math.max(w.worstFrame, at - prev);
      prev = at;
      if (w.on) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    (async () => {
      while (w.on) {
        const t0 = performance.now();
        await window.__QUORVEL__.core.invoke('identity_status', {});
        w.worstInvoke = Math.max(w.worstInvoke, performance.now() - t0);
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
  }, tag);
}

// Opens the other conversation, then clicks this one: the time until its newest row is drawn.
async function timeOpening(page, acct, other) {
  await page.click('.conv[data-acct="' + other + '"]');
  await page.waitForFunction(() => !window.loading, null, { polling: 50 });
  return page.evaluate(async ([a, timeout]) => {
    const row = document.querySelector('.conv[data-acct="' + a + '"]');
    const newest = (await window.__QUORVEL__.core.invoke('open_chat', { accountId: a })).messages.at(-1).mid;
    const t0 = performance.now();
    row.click();
    while (performance.now() - t0 < timeout) {
      await new Promise((r) => requestAnimationFrame(() => r()));
      const last = document.querySelector('#msg-scroll .msg:last-child');
      if (last && last.dataset.mid === newest) {
        // Drawn once the frame after the insertion has been painted.
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      }
    }
    return NaN;
  }, [acct, 600000]);
}

(async () => {
  const env = { bridges: [], dirs: [] };
  env.browser = await launch();
  const mark = 'qv-bench-open-' + process.pid;
  env.openBrowser = await launch(mark);
  env.node = await startNode();
  try {
    const sender = await person(env, env.browser, 'sender');
    const closed = await person(env, env.browser, 'closed');
    const open = await person(env, env.openBrowser, 'open');
    for (const r of [open, closed]) {
      await addContact(sender, r, r === open ? 'open' : 'closed');
      await addContact(r, sender, 'sender');
    }
    // A second conversation to switch to before the opening is timed.
    const other = await person(env, env.browser, 'other');
    await addContact(other, open, 'open');
    await addContact(open, other, 'other');
    // The second receiver's page goes away; its back end stays unlocked and connected.
    await closed.page.context().close();
    await open.page.click('.conv[data-acct="' + sender.account + '"]');

    const results = [];
    for (const [r, what] of [[closed, 'no page'], [open, 'conversation open']]) {
      const before = peakKiB(r.bridge.proc.pid);
      const t0 = Date.now();
      if (r === open) await watchPage(open.page, what);
      await flood(sender, r, what);
      const sent = (Date.now() - t0) / 1000;
      if (r === open) {
        await open.page.waitForFunction((n) => window.__watch.seen.size >= n, N, { timeout: 0, polling: 500 });
      } else {
        // Until the back end has taken the last one: its receipt turns the sender's copy "read".
        await sender.page.waitForFunction(async ([acct, n]) => {
          const chat = await window.__QUORVEL__.core.invoke('open_chat', { accountId: acct });
          const out = chat.messages.filter((m) => m.dir === 'out');
          return out.length >= n && out.every((m) => m.state === 'read');
        }, [r.account, N], { timeout: 0, polling: 1000 });
      }
      const res = { what, before, after: peakKiB(r.bridge.proc.pid), sent, seconds: (Date.now() - t0) / 1000 };
      if (r === open) {
        const w = await open.page.evaluate(() => {
          const x = window.__watch;
          x.on = false;
          return { last: x.last, worstInvoke: x.worstInvoke, worstFrame: x.worstFrame };
        });
        res.lag = (w.last - (await sender.page.evaluate(() => window.__delivered))) / 1000;
        res.worstInvoke = w.worstInvoke;
        res.worstFrame = w.worstFrame;
        res.renderer = Math.max(...renderers(pidMarked(mark)).map(peakKiB));
        res.nodes = await open.page.evaluate(() => document.getElementsByTagName('*').length);
      }
      results.push(res);
    }
    const opening = await timeOpening(open.page, sender.account, other.account);

    console.log(`flood of ${N} texts into one conversation (sent by one back end, 16 at a time)`);
    for (const r of results) {
      console.log(`  ${r.what.padEnd(18)} back end peak before ${mib(r.before).padStart(10)}  after ${mib(r.after).padStart(10)}  (sent in ${r.sent.toFixed(1)} s, all taken in ${r.seconds.toFixed(1)} s)`);
    }
    const o = results.find((r) => r.lag !== undefined);
    // The sender hears of the arrival a little after it, so a page that keeps up shows about 0.
    console.log(`  last text drawn     ${o.lag.toFixed(2)} s after the back end took it (its "delivered" tick at the sender)   (aim: under 10 s)`);
    console.log(`  slowest invoke      ${(o.worstInvoke / 1000).toFixed(3)} s, longest frame gap ${(o.worstFrame / 1000).toFixed(3)} s   (aim: invoke under 0.25 s)`);
    console.log(`  renderer peak       ${mib(o.renderer)}   (aim: under 400 MiB)   elements in the document: ${o.nodes}`);
    console.log(`  opening the conversation of ${N + 0} texts: newest screen drawn ${(opening / 1000).toFixed(3)} s after the click   (aim: under 1 s)`);
  } finally {
    await env.browser.close();
    await env.openBrowser.close();
    for (const b of env.bridges) await b.stop();
    await env.node.stop();
    for (const d of env.dirs) fs.rmSync(d, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
