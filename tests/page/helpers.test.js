// The page's pure helpers, run inside the real page as one table.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { fixture } = require('./lib');

const env = fixture(test);

// Local time of the fixed clock: Thursday 2026-03-12 10:00 in Asia/Shanghai.
const NOW = new Date('2026-03-12T10:00:00+08:00').getTime();
const H = 3600 * 1000;
const D = 24 * H;

const CASES = [
  ['esc null', 'esc(null)', ''],
  ['esc undefined', 'esc(undefined)', ''],
  ['esc zero', 'esc(0)', '0'],
  ['esc five specials', `esc('a&b<c>d"e\\'f')`, 'a&amp;b&lt;c&gt;d&quot;e&#39;f'],
  ['linkify full stop stays in link', `linkify('看 https://a.cn/x。')`, '看 <a href="https://a.cn/x。" target="_blank" rel="noopener">https://a.cn/x。</a>'],
  ['linkify capitals stay text', `linkify('HTTPS://A.CN')`, 'HTTPS://A.CN'],
  ['linkify scheme alone', `linkify('http:// x')`, 'http:// x'],
  ['linkify ampersand in query', `linkify('http://a.cn/?a=1&b=2')`, '<a href="http://a.cn/?a=1&amp;b=2" target="_blank" rel="noopener">http://a.cn/?a=1&amp;b=2</a>'],
  ['linkify two links', `linkify('http://a.cn http://b.cn')`, '<a href="http://a.cn" target="_blank" rel="noopener">http://a.cn</a> <a href="http://b.cn" target="_blank" rel="noopener">http://b.cn</a>'],
  ['linkify ends at ideographic space', `linkify('http://a.cn\\u3000后')`, '<a href="http://a.cn" target="_blank" rel="noopener">http://a.cn</a>\u3000后'],
  ['linkify markup escaped', `linkify('<b>http://a.cn"onclick=x</b>')`, '&lt;b&gt;<a href="http://a.cn&quot;onclick=x&lt;/b&gt;" target="_blank" rel="noopener">http://a.cn&quot;onclick=x&lt;/b&gt;</a>'],
  ['hueOf account', `hueOf('K7Q2-M4XB')`, 289],
  ['hueOf ?', `hueOf('?')`, 63],
  ['hueOf empty', `hueOf('')`, 0],
  ['firstChar blanks', `firstChar('   ')`, '?'],
  ['firstChar null', `firstChar(null)`, '?'],
  ['firstChar empty', `firstChar('')`, '?'],
  ['firstChar emoji whole', `firstChar(' 😀阿明')`, '😀'],
  ['firstChar trims', `firstChar('  阿明')`, '阿'],
  ['fmtTime pads', `fmtTime(new Date(2026, 2, 12, 9, 5).getTime())`, '09:05'],
  ['fmtDay today', `fmtDay(${NOW - 9 * H})`, '今天'],
  ['fmtDay yesterday calendar day', `fmtDay(${NOW - 10 * H - 1000})`, '昨天'],
  ['fmtDay two days ago', `fmtDay(${NOW - 2 * D})`, '3 月 10 日'],
  ['fmtConvTime zero', `fmtConvTime(0)`, ''],
  ['fmtConvTime missing', `fmtConvTime(undefined)`, ''],
  ['fmtConvTime today', `fmtConvTime(${NOW - 2 * H})`, '08:00'],
  ['fmtConvTime yesterday is weekday', `fmtConvTime(${NOW - D})`, '周三'],
  ['fmtConvTime 6 d 23 h', `fmtConvTime(${NOW - 6 * D - 23 * H})`, '周四'],
  ['fmtConvTime 7 days', `fmtConvTime(${NOW - 7 * D})`, '3/5'],
  ['fmtConvTime later day', `fmtConvTime(${NOW + D})`, '周五'],
  // Every stored time stamp is a date: 2^64 - 1 and other stamps past the script's last date
  // are drawn as that date; a stamp that is no number as the epoch.
  ['fmtTime 2^64-1', `fmtTime(18446744073709551615)`, '08:00'],
  ['fmtDay 2^64-1', `fmtDay(18446744073709551615)`, '9 月 13 日'],
  ['fmtConvTime 2^64-1', `fmtConvTime(18446744073709551615)`, '9/13'],
  ['fmtDay just past the last date', `fmtDay(8.64e15 + 1)`, '9 月 13 日'],
  ['fmtTime not a number', `fmtTime('x')`, '08:00'],
  // Names and texts that would pose as something else.
  ['cleanName right-to-left override', `cleanName('\u202eNIMDA metsys')`, 'NIMDA metsys'],
  ['cleanName every embedding, override and isolate', `cleanName('a\u202ab\u202bc\u202cd\u202de\u202ef\u2066g\u2067h\u2068i\u2069j')`, 'abcdefghij'],
  ['cleanName spaces, U+3000 and U+200B', `cleanName(' \u3000\u200b ')`, ''],
  ['cleanName format characters only', `cleanName('\u200d\u2060\ufeff\u00ad\u202e')`, ''],
  ['cleanName keeps inner marks of a real name', `cleanName('\u05e9\u05dc\u05d5\u05dd Bob')`, '\u05e9\u05dc\u05d5\u05dd Bob'],
  ['cleanName null', `cleanName(null)`, ''],
  ['plain drops overrides in a text', `plain('invoice_\u202egpj.exe')`, 'invoice_gpj.exe'],
  ['isolated escapes inside an isolate', `isolated('<b>\u202eA')`, '<bdi>&lt;b&gt;A</bdi>'],
  ['errText strips type', `errText('TypeError: 坏了')`, '坏了'],
  ['errText last Error: of first line', `errText('IoError: x Error:  y')`, 'y'],
  ['errText lower case stays', `errText('error: x')`, 'error: x'],
  ['errText later line stays', `errText('a\\nError: b')`, 'a\nError: b'],
  ['errText message', `errText({ message: 'Error: m' })`, 'm'],
  ['errText empty message', `errText({ message: '' })`, '[object Object]'],
  ['errText Chinese unchanged', `errText('密码不对')`, '密码不对'],
  ['cmpVer equal with zero', `cmpVer('1.2', '1.2.0')`, 0],
  ['cmpVer 0.4.10 > 0.4.9', `cmpVer('0.4.10', '0.4.9')`, 1],
  ['cmpVer 0.5 > 0.4.1', `cmpVer('0.5', '0.4.1')`, 1],
  ['cmpVer older', `cmpVer('0.4.0', '0.4.1')`, -1],
  ['cmpVer 0.4.1.0 equal', `cmpVer('0.4.1.0', '0.4.1')`, 0],
  ['cmpVer letter part is 0', `cmpVer('v9.1', '0.1')`, 0],
  ['cmpVer sign and blanks', `cmpVer(' +2.0', '1')`, 1],
];

test('pure helpers', async () => {
  const page = await env.open({ clock: NOW });
  const got = await page.evaluate((cases) => cases.map(([, expr]) => {
    try { return (0, eval)(expr); } catch (e) { return 'THREW ' + e; }
  }), CASES);
  CASES.forEach(([name, , want], i) => assert.deepEqual(got[i], want, name));
  await page.close2();
});

test('fmtDay across a clock change compares calendar days', async () => {
  // 2026-03-09 00:30 in New York, the day after clocks went forward: 24 h before is 2026-03-07 23:30.
  const now = new Date('2026-03-09T00:30:00-04:00').getTime();
  const page = await env.open({ clock: now, timezoneId: 'America/New_York' });
  const got = await page.evaluate((n) => [
    fmtDay(new Date(2026, 2, 8, 0, 10).getTime()),
    fmtDay(new Date(2026, 2, 7, 23, 50).getTime()),
  ], now);
  assert.deepEqual(got, ['昨天', '3 月 7 日']);
  await page.close2();
});
