// Table tests of how the page treats a TV that must be paired first: its
// status line, and what capturing what is on now leaves out and says.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

const R = loadRules();

// An LG TV before it allowed the hub: online, "on", volume 0, all of it
// placeholders until the pairing.
const lg = (needed = true) => ({
  id: 'lg', kind: 'tv', name: 'LG TV', online: true,
  caps: { pair: { needed, kind: 'prompt' }, power: { on: true }, volume: { level: 0, max: 100 }, nav: {}, apps: { options: [] } },
});
const samsung = { id: 'sam', kind: 'tv', name: 'Samsung TV', online: true, caps: { pair: { needed: true, kind: 'prompt' }, power: { on: true } } };
const googletv = {
  id: 'gtv', kind: 'tv', name: 'Google TV', online: true, error: 'pair with the TV first',
  caps: { pair: { needed: true }, power: { on: false } },
};
const receiver = {
  id: 'rx', kind: 'receiver', name: 'Receiver', online: true,
  caps: { power: { on: true }, volume: { level: 30 }, input: { current: '12', options: [{ id: '12', name: 'TV' }] } },
};
const zone2 = (online = true) => ({
  id: 'rx-zone2', kind: 'speaker', name: 'Receiver Zone 2', parent: 'rx', online, caps: { power: { on: true }, volume: { level: 20 } },
});
const plug = (online) => ({ id: 'plug', kind: 'plug', name: 'Plug', online, caps: { power: { on: true } } });

test('a device that must be paired first says so in its status line', () => {
  const cases = [
    { name: 'LG showing volume 0', dev: lg(), want: 'Needs pairing' },
    { name: 'Samsung showing on', dev: samsung, want: 'Needs pairing' },
    { name: 'Google TV in standby with the pair-first error', dev: googletv, want: 'Needs pairing' },
    { name: 'offline and unpaired', dev: { ...lg(), online: false }, want: 'Needs pairing' },
    { name: 'paired LG shows its state', dev: lg(false), want: '0' },
    { name: 'a device without pairing', dev: receiver, want: '30' },
  ];
  for (const c of cases) assert.equal(R.call('statusLine', c.dev), c.want, c.name);
});

test('a device that must be paired first is not shown on: its dot, power key and icon', () => {
  const cases = [
    { name: 'LG reporting "on"', dev: lg(), dot: 'grey', on: false },
    { name: 'Samsung reporting "on"', dev: samsung, dot: 'grey', on: false },
    { name: 'offline and unpaired', dev: { ...lg(), online: false }, dot: 'red', on: false },
    { name: 'paired LG that is on', dev: lg(false), dot: 'green', on: true },
    { name: 'a receiver that is on', dev: receiver, dot: 'green', on: true },
  ];
  for (const c of cases) {
    assert.equal(R.call('dotOf', c.dev), c.dot, c.name);
    assert.equal(R.call('shownOn', c.dev), c.on, c.name);
    assert.equal(R.call('iconLit', c.dev), c.on, c.name);
  }
});

test('capturing what is on now leaves out unpaired and offline devices and names them', () => {
  const on = (id) => ({ device: id, cap: 'power', action: 'on' });
  const cases = [
    {
      name: 'an unpaired LG beside a receiver',
      devs: [receiver, lg()],
      steps: [on('rx'), { device: 'rx', cap: 'input', action: 'set', value: '12' }, { device: 'rx', cap: 'volume', action: 'set', value: 30 }],
      left: [['LG TV', 'needs pairing']],
      text: 'Left out: LG TV (needs pairing).',
    },
    {
      name: 'the LG once paired is captured',
      devs: [lg(false)],
      steps: [on('lg'), { device: 'lg', cap: 'volume', action: 'set', value: 0 }],
      left: [],
      text: '',
    },
    {
      name: 'offline and unpaired devices, in device order; hidden ones unnamed',
      devs: [plug(false), samsung, googletv, { ...plug(true), id: 'p2', hidden: true }],
      steps: [],
      left: [['Plug', 'offline'], ['Samsung TV', 'needs pairing'], ['Google TV', 'needs pairing']],
      text: 'Left out: Plug (offline), Samsung TV (needs pairing), Google TV (needs pairing).',
    },
    {
      name: 'a zone of an offline receiver goes with it',
      devs: [{ ...receiver, online: false }, zone2(false)],
      steps: [],
      left: [['Receiver', 'offline']],
      text: 'Left out: Receiver (offline).',
    },
    {
      name: 'an offline zone of a receiver that is there is named',
      devs: [receiver, zone2(false)],
      steps: [on('rx'), { device: 'rx', cap: 'input', action: 'set', value: '12' }, { device: 'rx', cap: 'volume', action: 'set', value: 30 }],
      left: [['Receiver Zone 2', 'offline']],
      text: 'Left out: Receiver Zone 2 (offline).',
    },
  ];
  for (const c of cases) {
    const d = R.call('captureDraft', c.devs, null, null, true);
    assert.deepEqual(d.steps, c.steps, c.name);
    assert.deepEqual(d.leftOut.map((x) => [x.name, x.why]), c.left, c.name);
    assert.equal(R.call('leftOutText', d.leftOut), c.text, c.name);
    assert.ok(!d.steps.some((s) => s.device === 'lg' && c.left.some(([n]) => n === 'LG TV')), c.name);
  }
  // The icon follows the steps: an unpaired TV switched "on" is no TV step.
  assert.equal(R.call('captureDraft', [receiver, lg()], null, null, true).icon, 'music');
});

test('a TV whose address answers with another network card says so beside Ask the TV', () => {
  const P = loadRules(['screens/devices/pair-card.js'], { S: { repair: '' } });
  const other = (needed, otherMac) => ({
    ...lg(needed), host: '192.168.1.20', online: false,
    caps: { ...lg(needed).caps, pair: { needed, kind: 'prompt', ...(otherMac ? { otherMac } : {}) } },
  });
  const cases = [
    { name: 'a paired TV with another device at its address', dev: other(false, '02:77:00:00:00:0b'), shown: true, mac: true },
    { name: 'an unpaired TV with another device at its address', dev: other(true, '02:77:00:00:00:0b'), shown: true, mac: true },
    { name: 'a paired TV at home', dev: other(false, ''), shown: false, mac: false },
    { name: 'an unpaired TV at home', dev: other(true, ''), shown: true, mac: false },
  ];
  for (const c of cases) {
    assert.equal(P.call('pairCardShown', c.dev), c.shown, c.name);
    const text = P.call('otherCardWarning', c.dev);
    if (!c.mac) {
      assert.equal(text, '', c.name);
      continue;
    }
    assert.equal(text, 'The device at 192.168.1.20 has the network card (MAC) 02:77:00:00:00:0b, not one LG TV ' +
      'was paired on. Ask it only if it is this TV connected another way (Wi-Fi instead of cable, say); if the TV ' +
      'got a new address, enter that in its settings instead.', c.name);
  }
});
