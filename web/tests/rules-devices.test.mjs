// Table tests of the Devices tab's pure rules: rooms, zone rows, networks
// and places, place names, and the receiver guard's compare-and-restore
// plan.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

const R = loadRules();

const dev = (id, extra = {}) => ({ id, name: id, online: true, caps: {}, ...extra });

test('two devices of one name are told apart by room, else address, else ID', () => {
  const cases = [
    { name: 'a name of its own', devs: [dev('a', { name: 'TV' }), dev('b', { name: 'Lamp' })], want: ['TV', 'Lamp'] },
    {
      name: 'rooms that differ',
      devs: [dev('a', { name: 'Kodi', room: 'Den', host: '10.0.0.5' }), dev('b', { name: 'kodi ', room: 'Attic', host: '10.0.0.6' })],
      want: ['Kodi (Den)', 'kodi  (Attic)'],
    },
    {
      name: 'one room, two addresses',
      devs: [dev('a', { name: 'Kodi', room: 'Den', host: '10.0.0.5' }), dev('b', { name: 'Kodi', room: 'den', host: '10.0.0.6' })],
      want: ['Kodi (10.0.0.5)', 'Kodi (10.0.0.6)'],
    },
    {
      name: 'a room on one only',
      devs: [dev('a', { name: 'TV', room: 'Bedroom', host: '10.0.0.5' }), dev('b', { name: 'TV', host: '10.0.0.6' })],
      want: ['TV (Bedroom)', 'TV (10.0.0.6)'],
    },
    {
      name: 'one address, two ports',
      devs: [dev('kodi-10-0-0-5', { name: 'Kodi', host: '10.0.0.5' }), dev('kodi-10-0-0-5-8081', { name: 'Kodi', host: '10.0.0.5' })],
      want: ['Kodi (kodi-10-0-0-5)', 'Kodi (kodi-10-0-0-5-8081)'],
    },
    { name: 'a hidden namesake', devs: [dev('a', { name: 'TV' }), dev('b', { name: 'TV', hidden: true })], want: ['TV', 'TV (b)'] },
    {
      name: 'a namesake on another network',
      devs: [dev('a', { name: 'TV', host: '10.0.0.5' }), dev('b', { name: 'TV', host: '192.168.1.5' })],
      net: { away: ['b'] },
      want: ['TV', 'TV (192.168.1.5)'],
    },
    {
      name: 'namesakes here, one more elsewhere',
      devs: [dev('a', { name: 'Lamp', room: 'Den' }), dev('b', { name: 'Lamp', room: 'Hall' }), dev('c', { name: 'Lamp', room: 'Den' })],
      net: { away: ['c'] },
      want: ['Lamp (Den)', 'Lamp (Hall)', 'Lamp (c)'],
    },
  ];
  for (const c of cases) {
    const map = Object.fromEntries(c.devs.map((d) => [d.id, d]));
    assert.deepEqual(c.devs.map((d) => R.call('deviceLabel', d, map, c.net)), c.want, c.name);
  }
});

test('rows are grouped by room in locale order, "No room" last, zones never alone', () => {
  const cases = [
    {
      name: 'rooms sorted, room-less last, names sorted within',
      devs: [dev('tv', { room: 'Living room' }), dev('lamp'), dev('Étagère', { room: 'bedroom' }), dev('amp', { room: 'Living room' }), dev('Bulb')],
      want: [['bedroom', ['Étagère']], ['Living room', ['amp', 'tv']], ['', ['Bulb', 'lamp']]],
      headed: true,
    },
    {
      name: 'a zone of a listed receiver is no row; one of a missing parent is',
      devs: [dev('rx'), dev('rx-zone2', { parent: 'rx' }), dev('orphan', { parent: 'gone' })],
      want: [['', ['orphan', 'rx']]],
      headed: false,
    },
    { name: 'one room gets its heading', devs: [dev('a', { room: 'Den' })], want: [['Den', ['a']]], headed: true },
    { name: 'nothing', devs: [], want: [], headed: false },
  ];
  for (const c of cases) {
    const devices = Object.fromEntries(c.devs.map((d) => [d.id, d]));
    const groups = R.call('roomGroups', R.call('rowDevices', c.devs, devices));
    assert.deepEqual(groups.map((g) => [g.room, g.devices.map((d) => d.id)]), c.want, c.name);
    assert.equal(R.call('groupHeaded', groups), c.headed, c.name);
  }
  assert.deepEqual(R.call('knownRooms', [dev('a', { room: 'Den ' }), dev('b', { room: 'Attic' }), dev('c', { room: 'Den' }), dev('d')]), ['Attic', 'Den']);
});

test('a row names each zone with its label and state', () => {
  const rx = dev('rx', { model: 'TX-NR686', caps: { power: { on: true }, volume: {} } });
  const on = dev('rx-zone2', { name: 'TX-NR686 Zone 2', parent: 'rx', caps: { power: { on: true }, volume: {} } });
  const off = dev('rx-zone3', { name: 'Patio', parent: 'rx', caps: { power: { on: false }, volume: {} } });
  const noVol = dev('rx-x', { parent: 'rx', caps: {} });
  const zones = R.call('zoneDevices', rx, [rx, on, off, noVol]);
  assert.deepEqual(zones.map((z) => z.id), ['rx-zone2', 'rx-zone3']);
  assert.equal(R.call('zoneSuffix', rx, zones), ' · Zone 2 on · Patio off');
  assert.equal(R.call('zoneSuffix', rx, [{ ...on, online: false }]), ' · Zone 2 off');
});

test('networks: containment and short names', () => {
  const contains = [
    ['192.168.1.20', '192.168.1.0/24', true],
    ['192.168.2.20', '192.168.1.0/24', false],
    ['10.1.200.7', '10.1.0.0/16', true],
    ['10.2.0.7', '10.1.0.0/16', false],
    ['255.255.255.255', '0.0.0.0/0', true],
    ['tv.local', '192.168.1.0/24', false],
    ['192.168.1.300', '192.168.1.0/24', false],
    ['192.168.1.20', 'nonsense', false],
  ];
  for (const [host, cidr, want] of contains) assert.equal(R.call('inNet', host, cidr), want, `${host} in ${cidr}`);
  const short = [
    ['192.168.1.0/24', '192.168.1.x'],
    ['10.1.0.0/16', '10.1.0.0'],
    ['172.16.5.128/25', '172.16.5.128'],
    ['192.168.1.64/24', '192.168.1.64'],
  ];
  for (const [cidr, want] of short) assert.equal(R.call('shortNet', cidr), want, cidr);
});

test('places: titles, lines and the look-alike', () => {
  const cases = [
    { p: { network: '192.168.1.0/24', devices: 0, here: true }, title: 'This Wi-Fi', line: 'Connected now · none of your devices' },
    { p: { network: '192.168.1.0/24', name: 'Home', devices: 0, here: true }, title: 'This Wi-Fi', line: 'Connected now · none of your devices · 192.168.1.x' },
    { p: { network: '192.168.1.0/24', name: 'Home', devices: 3, here: true }, title: 'Home', line: 'Connected now · 3 devices · 192.168.1.x' },
    { p: { network: '10.1.0.0/16', devices: 1, here: false }, title: 'Wi-Fi 10.1.0.0', line: '1 device · not connected' },
    { p: { network: '10.1.0.0/16', name: 'Cabin', devices: 2, here: false }, title: 'Cabin', line: '2 devices · not connected · 10.1.0.0' },
  ];
  for (const c of cases) {
    assert.equal(R.call('placeTitle', c.p), c.title, JSON.stringify(c.p));
    assert.equal(R.call('placeLine', c.p), c.line, JSON.stringify(c.p));
  }
  const here = { network: '10.1.0.0/16', devices: 0, here: true };
  const stored = { network: '10.1.0.0/16', name: 'Cabin', devices: 2, here: false };
  const other = { network: '192.168.1.0/24', devices: 1, here: false };
  assert.equal(R.call('lookAlike', here, [here, stored, other]).name, 'Cabin');
  assert.equal(R.call('lookAlike', here, [here, other]), null);
  assert.equal(R.call('lookAlike', stored, [here, stored]), null, 'a place that is not current has none');
  // A look-alike whose devices answered from other network cards.
  assert.equal(R.call('otherCardsTwin', [here, stored, other]), null);
  const answered = { ...stored, otherCards: 1 };
  assert.equal(R.call('otherCardsTwin', [here, answered, other]).name, 'Cabin');
  assert.equal(R.call('otherCardsTwin', [{ ...other, otherCards: 1 }]), null, 'only where the hub is');
  assert.equal(R.call('otherCardsLines', answered).title, 'Your device answered with another network card.');
  assert.equal(R.call('otherCardsLines', { ...stored, otherCards: 2 }).title, 'Your devices answered with other network cards.');
  const away = [dev('tv', { host: '10.1.4.2' }), dev('amp', { host: '10.1.0.9' }), dev('far', { host: '192.168.1.5' })];
  assert.deepEqual(R.call('awayIn', away, '10.1.0.0/16').map((d) => d.id), ['amp', 'tv']);
});

test('place names count UTF-8 bytes and are never cut inside a character', () => {
  const cases = [
    ['Home', 40, 'Home'],
    ['a'.repeat(41), 40, 'a'.repeat(40)],
    ['é'.repeat(21), 40, 'é'.repeat(20)],
    ['a' + 'é'.repeat(20), 40, 'a' + 'é'.repeat(19)],
    ['🏠'.repeat(11), 40, '🏠'.repeat(10)],
  ];
  for (const [text, max, want] of cases) {
    const got = R.call('utf8Cut', text, max);
    assert.equal(got, want, text);
    assert.ok(R.call('utf8Len', got) <= max, text);
  }
});

test('the add view: found lines, nothing found, keeping the remote\'s picks, switching', () => {
  const drivers = [{ kind: 'onkyo', label: 'Onkyo / Pioneer / Integra receiver' }];
  assert.equal(R.call('foundLine', { driver: 'onkyo', host: '10.77.0.2' }, drivers), 'Onkyo / Pioneer / Integra receiver · 10.77.0.2');
  assert.equal(R.call('foundLine', { driver: 'wiz', host: '10.77.0.3', note: 'bulb' }, drivers), 'wiz · 10.77.0.3 · bulb');
  assert.equal(R.call('nothingFound', ['192.168.1.', '10.1.0.']),
    'Nothing found yet on 192.168.1.x, 10.1.0.x. Make sure devices are on and on the same Wi-Fi, or add one by its address below.');
  assert.equal(R.call('nothingFound', []),
    'Nothing found yet. Make sure devices are on and on the same Wi-Fi, or add one by its address below.');
  const rx = { id: 'rx' };
  const cases = [
    [{ audio: '', video: '' }, rx, null, true],
    [{ audio: 'rx', video: '' }, rx, null, false],
    [{ audio: 'rx', video: '' }, rx, { id: 'tv' }, true],
    [{ audio: '', video: '' }, null, null, false],
  ];
  for (const [remote, audio, video, want] of cases) assert.equal(R.call('needsRemoteStore', remote, audio, video), want, JSON.stringify([remote, audio, video]));
  assert.deepEqual(R.call('remoteAfterSwitch', { audio: 'old', video: 'old' }, 'old', 'new'), { audio: 'new', video: 'new' });
  assert.deepEqual(R.call('remoteAfterSwitch', { audio: 'rx', video: '' }, 'old', 'new'), { audio: 'rx', video: '' });
});

test('an app is open on the TV unless it is home, a launcher or the like', () => {
  const cases = [
    [{ current: 'com.netflix.ninja', currentName: 'Netflix' }, true],
    [{ current: 'com.google.android.tvlauncher', currentName: 'Launcher' }, false],
    [{ current: 'com.android.tv.Settings', currentName: 'Settings' }, false],
    [{ current: 'com.android.systemui', currentName: 'System' }, false],
    [{ current: 'com.google.android.backdrop.ScreenSaver', currentName: 'Ambient' }, false],
    [{ current: 'android.service.dreams.DREAM', currentName: 'Dream' }, false],
    [{ current: 'anything', currentName: 'Home' }, false],
    [{ current: 'x' }, false],
  ];
  for (const [apps, want] of cases) assert.equal(R.call('appOpen', dev('tv', { caps: { apps } })), want, JSON.stringify(apps));
});

const rxOn = (caps = {}, extra = {}) => dev('rx', {
  kind: 'receiver',
  caps: { power: { on: true }, volume: { level: 40, muted: false }, input: { current: '2B' }, media: { title: 'Song' }, ...caps },
  ...extra,
});

test('the guard holds receivers and their zones that are on', () => {
  const tv = dev('tv', { kind: 'tv', caps: { power: { on: true }, volume: { level: 3 } } });
  const zone = dev('rx-zone2', { kind: 'speaker', parent: 'rx', caps: { power: { on: true }, volume: { level: 20 } } });
  const devices = { rx: rxOn(), tv, 'rx-zone2': zone };
  const cases = [
    [rxOn(), true],
    [zone, true],
    [tv, false],
    [rxOn({ power: { on: false } }), false],
    [rxOn({}, { online: false }), false],
    [rxOn({ volume: undefined }), false],
    [{ ...zone, parent: 'tv' }, false],
  ];
  for (const [d, want] of cases) assert.equal(R.call('guarded', JSON.parse(JSON.stringify(d)), devices), want, JSON.stringify(d));
  const playing = [
    [rxOn(), true],
    [rxOn({ media: {} }), false],
    [rxOn({ input: { current: '10' }, media: { title: 'Song' } }), false],
    [rxOn({ input: { current: '10' }, media: { state: 'playing' } }), true],
  ];
  for (const [d, want] of playing) assert.equal(R.call('guardSnap', d).playing, want, JSON.stringify(d.caps));
});

test('the guard\'s plan puts back what moved, in order', () => {
  const snap = R.call('guardSnap', rxOn());
  const idle = R.call('guardSnap', rxOn({ media: {} }));
  const input = (v) => ({ cap: 'input', action: 'set', value: v });
  const cases = [
    { name: 'nothing changed', snap, now: rxOn(), want: [] },
    { name: 'a level within 1 is no change', snap, now: rxOn({ volume: { level: 40.5, muted: false } }), want: [] },
    { name: 'another input, playing', snap, now: rxOn({ input: { current: '10' } }), want: [input('2B'), { wait: 800 }, { wait: 800 }, { cap: 'media', action: 'play' }] },
    { name: 'another input, not playing', snap: idle, now: rxOn({ input: { current: '10' }, media: {} }), want: [input('2B'), { wait: 800 }] },
    {
      name: 'switched off',
      snap,
      now: rxOn({ power: { on: false } }),
      want: [{ cap: 'power', action: 'on' }, { wait: 1500 }, input('2B'), { wait: 800 }, { wait: 800 }, { cap: 'media', action: 'play' }],
    },
    { name: 'muted', snap, now: rxOn({ volume: { level: 40, muted: true } }), want: [{ cap: 'volume', action: 'mute', value: 'off' }] },
    { name: 'level moved', snap, now: rxOn({ volume: { level: 39, muted: false } }), want: [{ level: 40 }] },
    {
      name: 'everything but power',
      snap,
      now: rxOn({ input: { current: '12' }, volume: { level: 60, muted: true } }),
      want: [input('2B'), { wait: 800 }, { cap: 'volume', action: 'mute', value: 'off' }, { level: 40 }, { wait: 800 }, { cap: 'media', action: 'play' }],
    },
    { name: 'the user switched it off before: staying off is no change', snap: { ...snap, on: false }, now: rxOn({ power: { on: false } }), want: [] },
  ];
  for (const c of cases) assert.deepEqual(R.call('guardPlan', c.snap, c.now), c.want, c.name);
});
