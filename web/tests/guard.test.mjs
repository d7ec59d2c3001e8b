// Tests of the receiver guard's timing, run in node:vm on a fake clock
// with recording stand-ins for the page's commands: a check every 700 ms,
// three fixes at most five seconds apart, the end after 90 s, and the
// user's own commands followed rather than undone.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

// A page context with the guard loaded on a fake clock.
function page(devices) {
  const clock = { now: 0, timers: [] };
  const sent = [];
  const S = { devices };
  const apiHooks = [];
  const later = (fn, ms, every) => {
    const t = { fn, at: clock.now + ms, every, id: clock.timers.length + 1 };
    clock.timers.push(t);
    return t.id;
  };
  const cancel = (id) => (clock.timers = clock.timers.filter((t) => t.id !== id));
  const R = loadRules(['screens/devices/guard.js'], {
    S,
    apiHooks,
    Date: { now: () => clock.now },
    setTimeout: (fn, ms) => later(fn, ms, 0),
    setInterval: (fn, ms) => later(fn, ms, ms),
    clearInterval: cancel,
    clearTimeout: cancel,
    // The commands go out at once and change the device as a receiver does.
    cmd: (dev, cap, action, value) => {
      for (const h of apiHooks) h(`devices/${encodeURIComponent(dev.id)}/${cap}`, 'POST');
      sent.push([dev.id, cap, action, value]);
      if (cap === 'input') S.devices[dev.id].caps.input.current = value;
      return Promise.resolve();
    },
    setVolume: (dev, level) => {
      for (const h of apiHooks) h(`devices/${encodeURIComponent(dev.id)}/volume`, 'POST');
      sent.push([dev.id, 'volume', 'set', level]);
      S.devices[dev.id].caps.volume.level = level;
      return Promise.resolve();
    },
  });
  // Runs the fake clock forward by ms, firing timers in time order.
  async function run(ms) {
    const end = clock.now + ms;
    for (;;) {
      await new Promise((r) => setImmediate(r));
      const next = clock.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      clock.now = next.at;
      if (next.every) next.at += next.every;
      else cancel(next.id);
      next.fn();
    }
    clock.now = end;
    await new Promise((r) => setImmediate(r));
  }
  return { R, S, sent, run, apiHooks };
}

const receiver = () => ({
  'rx main': { id: 'rx main', kind: 'receiver', online: true, caps: { power: { on: true }, volume: { level: 40 }, input: { current: '2B' }, media: { title: 'Song' } } },
  tv: { id: 'tv', kind: 'tv', online: true, caps: { power: { on: true }, volume: { level: 5 } } },
});
const inputs = (p) => p.sent.filter((s) => s[1] === 'input').length;

test('the guard puts the input back and plays, three times at most', async () => {
  const p = page(receiver());
  p.R('startGuard()');
  await p.run(2000);
  assert.deepEqual(p.sent, [], 'nothing moved, nothing sent');
  const hdmi = () => (p.S.devices['rx main'].caps.input.current = '10');
  hdmi();
  await p.run(700);
  await p.run(1600);
  assert.deepEqual(p.sent, [['rx main', 'input', 'set', '2B'], ['rx main', 'media', 'play', undefined]]);
  hdmi();
  await p.run(2000);
  assert.equal(inputs(p), 1, 'the next look waits 5 s');
  await p.run(3000);
  assert.equal(inputs(p), 2);
  hdmi();
  await p.run(6000);
  assert.equal(inputs(p), 3);
  hdmi();
  await p.run(10000);
  assert.equal(inputs(p), 3, 'no fourth fix');
});

test('the guard ends after 90 s and a new start holds again', async () => {
  const p = page(receiver());
  p.R('startGuard()');
  await p.run(90000);
  p.S.devices['rx main'].caps.input.current = '10';
  await p.run(5000);
  assert.equal(inputs(p), 0);
  p.S.devices['rx main'].caps.input.current = '2B';
  p.R('startGuard()');
  p.S.devices['rx main'].caps.input.current = '10';
  await p.run(700);
  assert.equal(inputs(p), 1);
});

test('a command of the user is followed, not undone; the guard\'s own are not the user\'s', async () => {
  const p = page(receiver());
  p.R('startGuard()');
  // The user turns the receiver down and picks another input.
  for (const h of p.apiHooks) h('devices/rx%20main/volume', 'POST');
  p.S.devices['rx main'].caps.volume.level = 20;
  p.S.devices['rx main'].caps.input.current = '12';
  await p.run(5600);
  assert.deepEqual(p.sent, [], 'the user\'s change is the new place');
  // Other paths and methods leave the guard as it was.
  for (const h of p.apiHooks) h('devices/tv/volume', 'POST');
  for (const h of p.apiHooks) h('devices/rx%20main', 'PATCH');
  p.S.devices['rx main'].caps.volume.level = 35;
  await p.run(700);
  assert.deepEqual(p.sent, [['rx main', 'volume', 'set', 20]]);
  // The guard's own level did not re-take the snapshot: a later move is
  // put back again.
  assert.equal(p.S.devices['rx main'].caps.volume.level, 20);
  p.S.devices['rx main'].caps.volume.level = 35;
  await p.run(5700);
  assert.deepEqual(p.sent.map((s) => s[3]), [20, 20]);
});
