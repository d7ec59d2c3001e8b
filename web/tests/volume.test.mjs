// Tests of the volume queue and the volume buttons' step, run in node:vm
// against a recording stand-in for the API client.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

// A page context with the queue loaded: API calls wait until the test
// answers them, in order.
function page() {
  const calls = [];
  const errors = [];
  const cmds = [];
  const clock = { now: 0 };
  const S = { devices: {} };
  const api = (path, opts) =>
    new Promise((resolve, reject) => calls.push({ path, body: opts.body, resolve, reject }));
  const R = loadRules(['records.js', 'parts/volume.js'], {
    S,
    api,
    showError: (t) => errors.push(t),
    cmd: (dev, cap, action) => cmds.push([dev.id, cap, action]),
    Date: { now: () => clock.now },
  });
  const setVolume = R('setVolume');
  const stepVolume = R('stepVolume');
  const noteDeviceUpdate = R('noteDeviceUpdate');
  return { calls, errors, cmds, clock, S, setVolume, stepVolume, noteDeviceUpdate };
}

// Lets the page's awaiting code run.
const settle = () => new Promise((r) => setImmediate(r));

// Answers the oldest open call (with the device record, or a failure).
async function answer(p, fail) {
  const c = p.calls.find((x) => !x.done);
  c.done = true;
  if (fail) c.reject(new Error(fail));
  else c.resolve({ device: { id: 'rx', caps: { volume: { level: c.body.value } } } });
  await settle();
}

const sent = (p) => p.calls.map((c) => [c.path, c.body.action, c.body.value]);

test('only the newest waiting level is sent, one request at a time', async () => {
  const p = page();
  const dev = { id: 'rx zone', caps: { volume: { level: 20 } } };
  for (let l = 21; l <= 30; l++) p.setVolume(dev, l);
  await settle();
  assert.deepEqual(sent(p), [['devices/rx%20zone/volume', 'set', 21]]);
  await answer(p);
  assert.deepEqual(sent(p).map((c) => c[2]), [21, 30], 'the levels in between were overtaken');
  assert.equal(p.S.devices['rx zone'].caps.volume.level, 21, 'the answer\'s record is put in place');
  await answer(p);
  assert.equal(p.calls.length, 2);
  p.setVolume(dev, 31);
  await settle();
  assert.deepEqual(sent(p).map((c) => c[2]), [21, 30, 31], 'an idle queue sends at once');
});

test('a failed level shows its error and the queue goes on', async () => {
  const p = page();
  const dev = { id: 'rx', caps: { volume: { level: 20 } } };
  p.setVolume(dev, 25);
  p.setVolume(dev, 26);
  await settle();
  await answer(p, 'Receiver did not answer');
  assert.deepEqual(p.errors, ['Receiver did not answer']);
  assert.deepEqual(sent(p).map((c) => c[2]), [25, 26]);
  await answer(p);
  p.setVolume(dev, 27);
  await settle();
  assert.equal(p.calls.length, 3, 'the failure left the queue free');
});

test('an answer does not overwrite a record the stream updated meanwhile', async () => {
  const p = page();
  const dev = { id: 'rx', caps: { volume: { level: 20 } } };
  p.setVolume(dev, 25);
  await settle();
  p.S.devices.rx = { id: 'rx', caps: { volume: { level: 25 }, browse: { items: [1] } } };
  p.noteDeviceUpdate('rx');
  await answer(p);
  assert.deepEqual(p.S.devices.rx.caps.browse, { items: [1] }, 'the live record stays');
  p.setVolume(dev, 26);
  await settle();
  await answer(p);
  assert.equal(p.S.devices.rx.caps.volume.level, 26, 'without live updates the answer is put in place');
});

test('queues of two devices do not wait for each other', async () => {
  const p = page();
  p.setVolume({ id: 'a' }, 10);
  p.setVolume({ id: 'b' }, 20);
  await settle();
  assert.deepEqual(sent(p).map((c) => c[0]), ['devices/a/volume', 'devices/b/volume']);
});

test('volume buttons step from their aim while it is fresh', async () => {
  const cases = [
    { name: 'quick presses add up', presses: [[0, 'up'], [300, 'up'], [600, 'up']], level: 20, want: [21, 23] },
    { name: 'a stale aim starts from the report', presses: [[0, 'up'], [2600, 'up']], level: 20, want: [21, 21] },
    { name: 'down to zero and no further', presses: [[0, 'down'], [100, 'down']], level: 1, want: [0] },
    { name: 'at the maximum nothing is sent', presses: [[0, 'up']], level: 80, max: 80, want: [] },
  ];
  for (const c of cases) {
    const p = page();
    const dev = { id: 'rx', caps: { volume: { level: c.level, max: c.max || 100, step: 1 } } };
    for (const [at, dir] of c.presses) {
      p.clock.now = at;
      p.stepVolume(dev, dir);
      await settle();
    }
    while (p.calls.some((x) => !x.done)) await answer(p);
    assert.deepEqual(sent(p).map((x) => x[2]), c.want, c.name);
  }
});

test('volume buttons of a device without a level send relative steps', () => {
  const p = page();
  const dev = { id: 'tv', caps: { volume: { relative: true } } };
  p.stepVolume(dev, 'up');
  p.stepVolume(dev, 'down');
  assert.deepEqual(p.cmds, [['tv', 'volume', 'up'], ['tv', 'volume', 'down']]);
  assert.equal(p.calls.length, 0);
});
