// Table tests of the activity rules: capturing what is on now, the
// ready-made starting points, step texts, one change to a stored list and
// the sleep timer's texts.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

const R = loadRules();

const inputs = [
  { id: '10', name: 'BD/DVD' },
  { id: '12', name: 'TV' },
  { id: '2B', name: 'NET' },
];
const receiver = (on = true) => ({
  id: 'rx', kind: 'receiver', name: 'Receiver', online: true,
  caps: {
    power: { on },
    volume: { level: 30, max: 80 },
    input: { current: '12', options: inputs },
    soundmode: { current: '0C', options: [{ id: '0C', name: 'All Ch Stereo' }] },
  },
});
const zone2 = (on = true) => ({
  id: 'rx-zone2', kind: 'speaker', name: 'Zone 2', parent: 'rx', online: true,
  caps: { power: { on }, volume: { level: 20 }, input: { current: '2B', options: inputs } },
});
const tv = (on = true, app = { current: '12', currentName: 'Netflix' }) => ({
  id: 'tv', kind: 'tv', name: 'TV', online: true,
  caps: { power: { on }, volume: { relative: true }, input: { options: [] }, nav: {}, apps: { options: [{ id: '12', name: 'Netflix' }], ...app } },
});
const lamp = { id: 'lamp', kind: 'light', name: 'Lamp', online: true, caps: { power: { on: true }, brightness: { level: 42.6 } } };

const on = (id) => ({ device: id, cap: 'power', action: 'on' });
const off = (id) => ({ device: id, cap: 'power', action: 'off' });
const set = (id, cap, value) => ({ device: id, cap, action: 'set', value });
const app = (id, value) => ({ device: id, cap: 'apps', action: 'launch', value });

test('capturing what is on now', () => {
  const cases = [
    {
      name: 'receiver, zone 2 and TV on, with volumes',
      devs: [zone2(), receiver(), tv()], volumes: true,
      want: [on('rx'), on('tv'), on('rx-zone2'), set('rx-zone2', 'input', '2B'), set('rx', 'input', '12'), set('rx', 'soundmode', '0C'),
        set('rx-zone2', 'volume', 20), set('rx', 'volume', 30), app('tv', '12')],
    },
    {
      name: 'without volumes',
      devs: [receiver(), tv()], volumes: false,
      want: [on('rx'), on('tv'), set('rx', 'input', '12'), set('rx', 'soundmode', '0C'), app('tv', '12')],
    },
    {
      name: 'the TV in standby goes off last, with no input or app',
      devs: [receiver(), tv(false), zone2()], volumes: true,
      want: [on('rx'), on('rx-zone2'), set('rx', 'input', '12'), set('rx', 'soundmode', '0C'), set('rx-zone2', 'input', '2B'),
        set('rx', 'volume', 30), set('rx-zone2', 'volume', 20), off('tv')],
    },
    {
      name: 'zones go off before their receiver',
      devs: [receiver(false), zone2(false)], volumes: true,
      want: [off('rx-zone2'), off('rx')],
    },
    {
      name: 'the home screen is no app',
      devs: [tv(true, { current: '', currentName: 'Home' })], volumes: true,
      want: [on('tv')],
    },
    ...['com.google.android.tvlauncher', 'com.android.tv.settings', 'com.android.systemui', 'Screensaver', 'com.android.DreamService'].map((id) => ({
      name: `the TV's own screen ${id} is no app`,
      devs: [tv(true, { current: id, currentName: 'Something' })], volumes: true,
      want: [on('tv')],
    })),
    {
      name: 'an app without a shown name is not brought back',
      devs: [tv(true, { current: '12' })], volumes: true,
      want: [on('tv')],
    },
    {
      name: 'offline and hidden devices are left out; no power counts as on',
      devs: [{ ...receiver(), online: false }, { ...tv(), hidden: true }, lamp, { id: 'spk', name: 'Speaker', online: true, caps: { volume: { level: 7.5 } } }],
      volumes: true,
      want: [on('lamp'), set('lamp', 'brightness', 43), set('spk', 'volume', 7.5)],
    },
  ];
  for (const c of cases) assert.deepEqual(R.call('captureActivity', c.devs, c.volumes), c.want, c.name);
});

test('"Use what\'s on now" picks the icon and the remote\'s devices', () => {
  const cases = [
    { name: 'a TV switched on', devs: [receiver(), tv()], audio: receiver(), video: tv(), want: ['tv', 'rx', 'tv'] },
    { name: 'the TV off', devs: [receiver(), tv(false)], audio: receiver(), video: tv(false), want: ['music', 'rx', 'tv'] },
    { name: 'no remote devices', devs: [lamp], audio: null, video: null, want: ['music', '', ''] },
  ];
  for (const c of cases) {
    const d = R.call('captureDraft', c.devs, c.audio, c.video, true);
    assert.deepEqual([d.icon, d.audio, d.video], c.want, c.name);
    assert.deepEqual(d.steps, R.call('captureActivity', c.devs, true), c.name);
  }
});

test('ready-made starting points', () => {
  const withInputs = (names) => ({ ...receiver(), caps: { ...receiver().caps, input: { options: names.map((n, i) => ({ id: n.id || String(i), name: n.name || n })) } } });
  const cases = [
    { name: 'only a receiver', audio: receiver(), video: null, want: [['Listen to music', 'music', 'rx', '', [on('rx'), set('rx', 'input', '2B')]]] },
    {
      name: 'receiver and TV', audio: receiver(), video: tv(),
      want: [
        ['Watch TV', 'tv', 'rx', 'tv', [on('tv'), on('rx'), set('rx', 'input', '12')]],
        ['Listen to music', 'music', 'rx', '', [on('rx'), set('rx', 'input', '2B'), off('tv')]],
      ],
    },
    { name: 'only a TV', audio: null, video: tv(), want: [['Watch TV', 'tv', '', 'tv', [on('tv')]]] },
    { name: 'one device for both', audio: tv(), video: tv(), want: [['Watch TV', 'tv', 'tv', 'tv', [on('tv')]], ['Listen to music', 'music', 'tv', '', [on('tv')]]] },
    { name: '"TV/" before a plain "TV" in a name', audio: withInputs(['SMART TV BOX', 'tv/cd']), video: tv(), pick: '1' },
    { name: '"ARC" counts like "TV/"', audio: withInputs(['Cable TV', 'HDMI arc']), video: tv(), pick: '1' },
    { name: 'a name that is "TV"', audio: withInputs(['Cable TV', 'tv']), video: tv(), pick: '1' },
    { name: 'any name with "TV" after that', audio: withInputs(['GAME', 'Smart tv']), video: tv(), pick: '1' },
    { name: 'no TV input: no input step', audio: withInputs(['GAME', 'CD']), video: tv(), pick: null },
    { name: 'music: a name beginning with "net"', audio: withInputs(['CD', 'Network']), video: null, music: '1' },
    { name: 'music: the ID "2b" in any case', audio: withInputs(['CD', { id: '2b', name: 'Streaming' }]), video: null, music: '2b' },
    { name: 'a device without power gets no power step', audio: null, video: { id: 'kodi', name: 'Kodi', online: true, caps: { nav: {}, apps: {} } }, want: [['Watch TV', 'tv', '', 'kodi', []]] },
  ];
  for (const c of cases) {
    const got = R.call('activityTemplates', c.audio, c.video);
    if (c.want) {
      assert.deepEqual(got.map((t) => [t.name, t.icon, t.audio, t.video, t.steps]), c.want, c.name);
      continue;
    }
    const name = c.music !== undefined ? 'Listen to music' : 'Watch TV';
    const want = c.music !== undefined ? c.music : c.pick;
    const inputStep = got.find((t) => t.name === name).steps.find((s) => s.cap === 'input');
    assert.equal(inputStep ? inputStep.value : null, want, c.name);
  }
});

test('step texts', () => {
  const devices = { rx: receiver(), tv: tv(), lamp };
  const cases = [
    [on('rx'), 'Turn on Receiver'],
    [off('tv'), 'Turn off TV'],
    [set('rx', 'input', '2b'), 'Receiver: input NET'],
    [set('rx', 'input', '99'), 'Receiver: input 99'],
    [set('rx', 'soundmode', '0c'), 'Receiver: sound All Ch Stereo'],
    [set('rx', 'volume', 30.25), 'Receiver: volume 30.3'],
    [set('rx', 'volume', 30), 'Receiver: volume 30'],
    [app('tv', '12'), 'TV: open Netflix'],
    [set('lamp', 'brightness', 42.6), 'Lamp: 43% bright'],
    [{ device: 'tv', cap: 'nav', action: 'key', value: 'home' }, 'TV: nav key'],
    [on('gone-device'), 'Turn on gone-device'],
    [set('gone-device', 'input', '12'), 'gone-device: input 12'],
  ];
  for (const [s, want] of cases) assert.equal(R.call('stepText', s, devices), want, JSON.stringify(s));
});

test('step texts tell two devices of one name apart', () => {
  const devices = {
    k1: { id: 'k1', name: 'Kodi', host: '10.0.0.5', room: 'Den' },
    k2: { id: 'k2', name: 'Kodi', host: '10.0.0.6' },
  };
  assert.equal(R.call('stepText', on('k1'), devices), 'Turn on Kodi (Den)');
  assert.equal(R.call('stepText', set('k2', 'volume', 50), devices), 'Kodi (10.0.0.6): volume 50');
});

test('one change to the stored list', () => {
  const a = { id: 'a', name: 'A' };
  const b = { id: 'b', name: 'B' };
  const cases = [
    { name: 'a new one is added at the end', fn: 'withActivity', list: [a, b], arg: { id: '', name: 'New' }, want: ['a', 'b', ''] },
    { name: 'an edited one replaces the one of its ID', fn: 'withActivity', list: [a, b], arg: { id: 'a', name: 'A2' }, want: ['a', 'b'], names: ['A2', 'B'] },
    { name: 'an edited one that is gone is added again', fn: 'withActivity', list: [b], arg: a, want: ['b', 'a'] },
    { name: 'delete removes the ID', fn: 'withoutActivity', list: [a, b], arg: 'a', want: ['b'] },
    { name: 'delete of one that is gone keeps the rest', fn: 'withoutActivity', list: [b], arg: 'a', want: ['b'] },
  ];
  for (const c of cases) {
    const got = R.call(c.fn, c.list, c.arg);
    assert.deepEqual(got.map((x) => x.id), c.want, c.name);
    if (c.names) assert.deepEqual(got.map((x) => x.name), c.names, c.name);
  }
});

test('sleep timer texts', () => {
  const now = Date.parse('2026-12-16T20:00:00Z');
  const cases = [
    ['2026-12-16T21:30:00Z', '1 h 30 min'],
    ['2026-12-16T20:29:10Z', '30 min'],
    ['2026-12-16T20:00:00.001Z', '1 min'],
    ['2026-12-16T21:59:59.999999999+01:00', '1 h 0 min'],
    ['2026-12-16T19:00:00Z', '0 min'],
    ['2026-12-16T20:00:00Z', '0 min'],
    ['not a time', '0 min'],
  ];
  for (const [endsAt, want] of cases) assert.equal(R.call('timeLeft', endsAt, now), want, endsAt);
  assert.deepEqual(JSON.parse(R('JSON.stringify(TIMER_MINUTES.map((m) => timerChip(m)))')), ['15 min', '30 min', '45 min', '1 h', '1.5 h', '2 h']);
});

test('icons: one the page does not draw shows as "tv"', () => {
  const cases = [['music', 'music'], ['moon', 'moon'], ['rocket', 'tv'], ['', 'tv'], [undefined, 'tv']];
  for (const [icon, want] of cases) assert.equal(R.call('activityIcon', icon), want, String(icon));
});
