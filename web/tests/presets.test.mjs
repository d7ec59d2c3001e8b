// Tests of the sound presets' saving and applying, run in node:vm against
// recording stand-ins for the API client, the commands, the volume queue
// and the page's timers.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

// A page context with presets.js loaded. Every call waits until the test
// answers it; timers run only when the test says so.
function page(devices) {
  const calls = [];
  const timers = [];
  const toasts = [];
  const S = { devices };
  const wait = (what) => new Promise((resolve, reject) => calls.push({ ...what, resolve, reject }));
  const R = loadRules(['parts/receiver/presets.js'], {
    S,
    Vue: { reactive: (x) => x },
    api: (path, opts) => wait({ kind: 'api', path, method: (opts && opts.method) || 'GET', body: opts && opts.body }),
    cmd: (dev, cap, action, value) => wait({ kind: 'cmd', id: dev.id, cap, action, value }),
    setVolume: (dev, level) => wait({ kind: 'volume', id: dev.id, value: level }),
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    showInfo: (t) => toasts.push(t),
    showError: (t) => toasts.push('error: ' + t),
  });
  return { calls, timers, toasts, S, R };
}

const settle = () => new Promise((r) => setImmediate(r));
const open = (p) => p.calls.filter((c) => !c.done);

async function answer(p, value, fail) {
  const [c] = open(p);
  c.done = true;
  if (fail) c.reject(new Error(fail));
  else c.resolve(value === undefined ? {} : value);
  await settle();
}

const rx = (caps) => ({ id: 'rx', caps: { soundmode: { current: '0C' }, tone: { bass: 2, treble: 0 }, volume: { level: 20 }, ...caps } });

test('a change applies to the hub\'s list as it is now, not to a stale cache', async () => {
  const p = page({ rx: rx() });
  p.R('presetCache').rx = [{ name: 'Movie Night', values: {} }];
  const done = p.R('changePresets')(p.S.devices.rx, (list) => p.R.call('mergePreset', list, 'movie night', { mode: '00' }));
  await settle();
  assert.deepEqual(open(p).map((c) => [c.method, c.path]), [['GET', 'devices/rx/presets']], 'reloaded first');
  await answer(p, { presets: [{ name: 'Movie Night', values: {} }, { name: 'Music', values: {} }] });
  const put = open(p)[0];
  assert.equal(put.method, 'PUT');
  assert.deepEqual(put.body.presets.map((x) => x.name), ['movie night', 'Music'], 'the preset saved elsewhere stays');
  await answer(p, { presets: put.body.presets });
  await done;
  assert.deepEqual(p.R('presetCache').rx.map((x) => x.name), ['movie night', 'Music']);

  const failed = assert.rejects(p.R('changePresets')(p.S.devices.rx, (list) => list.slice(1)), /Can't reach the hub/);
  await settle();
  await answer(p, undefined, 'Can\'t reach the hub');
  await failed;
  assert.equal(open(p).length, 0, 'nothing is stored after a failed reload');
});

test('applying sends one setting at a time, each after the previous answer and its pause', async () => {
  const p = page({ rx: rx() });
  const preset = { name: 'Music', values: { mode: '00', tone: { bass: 0, treble: 3 }, volume: 30 } };
  const applied = p.R('applyPreset')(p.S.devices.rx, preset);
  await settle();
  const step = async (want, pause) => {
    const calls = open(p);
    assert.equal(calls.length, 1, `one call in flight before ${JSON.stringify(want)}`);
    const c = calls[0];
    assert.deepEqual([c.kind, c.cap, c.action, c.value].filter((x) => x !== undefined), want);
    await answer(p);
    if (pause === undefined) return;
    assert.equal(open(p).length, 0, 'nothing more during the pause');
    const t = p.timers.pop();
    assert.equal(t.ms, pause);
    t.fn();
    await settle();
  };
  await step(['cmd', 'soundmode', 'set', '00'], 1200);
  // The new mode brought its own bass; the plan is made again.
  p.S.devices.rx = rx({ soundmode: { current: '00' }, tone: { bass: 5, treble: 0 } });
  await step(['cmd', 'tone', 'set', 'bass:0'], 150);
  await step(['cmd', 'tone', 'set', 'treble:3'], 150);
  assert.equal(p.R('presetApplying').rx, 'Music', 'marked while applying');
  await step(['volume', 30]);
  await applied;
  assert.deepEqual(p.toasts, ['Music is on']);
  assert.equal(p.R('presetApplying').rx, undefined);
});
