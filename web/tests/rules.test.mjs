// Table tests of the page's pure rules: number texts, the remote's device
// picks and status texts, the jog dial, joint zone levels, the volume
// buttons' aim, scanning, the playback position and song names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules, ruleFiles } from './rules.mjs';

const R = loadRules();

test('the page includes every rules file first', () => {
  assert.deepEqual(ruleFiles().sort(), ['rules/activities.js', 'rules/devices.js', 'rules/format.js', 'rules/levels.js', 'rules/music.js', 'rules/receiver.js', 'rules/search.js', 'rules/setup.js', 'rules/songs.js']);
});

test('fmt and fmtTime', () => {
  const cases = [
    ['fmt', 29.56, '29.6'],
    ['fmt', 30, '30'],
    ['fmt', undefined, '—'],
    ['fmt', '30', '—'],
    ['fmt', 0, '0'],
    ['fmtTime', 59.9, '0:59'],
    ['fmtTime', 754, '12:34'],
    ['fmtTime', 3600, '1:00:00'],
    ['fmtTime', 3 * 3600 + 62, '3:01:02'],
    ['fmtTime', undefined, ''],
  ];
  for (const [fn, arg, want] of cases) assert.equal(R.call(fn, arg), want, `${fn}(${arg})`);
});

const receiver = (extra = {}) => ({
  id: 'rx', kind: 'receiver', name: 'Receiver', model: 'TX-NR686', online: true,
  caps: { power: { on: true }, volume: { level: 30, max: 80, step: 0.5 }, input: { current: '12', label: 'TV' }, media: { active: false } },
  ...extra,
});
const zone2 = { id: 'rx-zone2', kind: 'speaker', name: 'TX-NR686 Zone 2', parent: 'rx', online: true, caps: { power: { on: true }, volume: { level: 20 } } };
const tv = { id: 'tv', kind: 'tv', name: 'TV', online: true, caps: { power: { on: true }, nav: { keys: [] }, apps: { options: [] }, media: { state: 'playing' } } };
const player = { id: 'player', kind: 'player', name: 'Player', online: true, caps: { nav: {}, apps: {}, media: {} } };
const navOnly = { id: 'box', kind: 'other', name: 'Box', online: true, caps: { nav: {} } };
const speaker = { id: 'spk', kind: 'speaker', name: 'Speaker', online: true, caps: { volume: { level: 10 } } };
const relTv = { id: 'reltv', kind: 'tv', name: 'Old TV', online: true, caps: { volume: { relative: true } } };
const onNetRx = receiver({ caps: { ...receiver().caps, input: { current: '2b', label: 'NET' }, media: { active: true, state: 'playing' } } });

function map(...devs) {
  return Object.fromEntries(devs.map((d) => [d.id, d]));
}

test('the remote picks its sound, picture and playback devices', () => {
  const cases = [
    { name: 'receiver and TV', devs: [tv, receiver(), zone2], want: ['rx', 'tv', 'tv'] },
    { name: 'receiver on its network input takes the playback keys', devs: [tv, onNetRx], want: ['rx', 'tv', 'rx'] },
    { name: 'a playing receiver that is off leaves them to the TV', devs: [tv, receiver({ caps: { ...onNetRx.caps, power: { on: false } } })], want: ['rx', 'tv', 'tv'] },
    { name: 'speaker before a device with a level; zones never', devs: [zone2, relTv, speaker], want: ['spk', '', ''] },
    { name: 'a level before relative volume', devs: [relTv, { ...speaker, kind: 'other' }], want: ['spk', '', ''] },
    { name: 'relative volume when nothing else', devs: [relTv], want: ['reltv', '', ''] },
    { name: 'TV before a player, nav only last', devs: [navOnly, player, tv], want: ['', 'tv', 'tv'] },
    { name: 'player before nav only', devs: [navOnly, player], want: ['', 'player', 'player'] },
    { name: 'nav only', devs: [navOnly], want: ['', 'box', ''] },
    { name: 'the stored choice wins', devs: [receiver(), speaker, tv, player], stored: { audio: 'spk', video: 'player' }, want: ['spk', 'player', 'player'] },
    { name: 'a stored device that is gone gives way', devs: [receiver(), tv], stored: { audio: 'spk', video: 'player' }, want: ['rx', 'tv', 'tv'] },
    { name: 'a stored device that is away gives way', devs: [receiver(), speaker, tv, player], away: ['spk', 'player'], stored: { audio: 'spk', video: 'player' }, want: ['rx', 'tv', 'tv'] },
    { name: 'hidden devices are not picked', devs: [{ ...receiver(), hidden: true }, speaker], want: ['spk', '', ''] },
    { name: 'away devices are not picked', devs: [receiver(), tv], away: ['rx', 'tv'], want: ['', '', ''] },
  ];
  for (const c of cases) {
    const devices = map(...c.devs);
    const net = { away: c.away || [] };
    const stored = c.stored || { audio: '', video: '' };
    const storedCopy = JSON.stringify(stored);
    const list = R.call('listedDevices', devices, net);
    const audio = R.call('pickAudio', list, devices, net, stored.audio);
    const video = R.call('pickVideo', list, devices, net, stored.video);
    const target = R.call('pickMediaTarget', audio, video);
    const got = [audio, video, target].map((d) => (d ? d.id : ''));
    assert.deepEqual(got, c.want, c.name);
    assert.equal(JSON.stringify(stored), storedCopy, `${c.name}: the stored layout is unchanged`);
  }
});

test('zones, away list and switches', () => {
  const light = { id: 'l', kind: 'light', name: 'Lamp', online: true, caps: { power: { on: false } } };
  const plugNoPower = { id: 'p', kind: 'plug', name: 'Plug', online: true, caps: {} };
  const devices = map(receiver(), zone2, tv, light, plugNoPower);
  const list = R.call('listedDevices', devices, { away: [] });
  assert.deepEqual(R.call('zonesOf', receiver(), list).map((d) => d.id), ['rx', 'rx-zone2']);
  assert.deepEqual(R.call('switchesOf', list).map((d) => d.id), ['l']);
  const away = R.call('awayDevices', devices, { away: ['tv', 'rx', 'rx-zone2', 'l'] });
  assert.deepEqual(away.map((d) => d.id), ['l', 'rx', 'tv'], 'by name, zones of a present parent left out');
  const labels = [
    [zone2, receiver(), 'Zone 2'],
    [{ ...zone2, name: 'TX-NR686' }, receiver(), 'TX-NR686'],
    [{ ...zone2, name: 'Patio' }, { ...receiver(), model: undefined }, 'Patio'],
  ];
  for (const [z, main, want] of labels) assert.equal(R.call('zoneLabel', z, main), want);
});

test('status line, dot, apps shown, media shown and network input', () => {
  const on = (caps, extra) => ({ id: 'd', name: 'D', online: true, caps, ...extra });
  const cases = [
    { dev: on({}, { online: false, error: 'Can\'t reach it' }), line: 'Offline', dot: 'red' },
    { dev: on({ power: { on: true } }, { online: false }), line: 'Connecting…', dot: 'red' },
    { dev: on({ power: { on: false }, volume: { level: 3 } }), line: 'Standby', dot: 'grey' },
    { dev: on({ power: { on: true } }), line: 'On', dot: 'green' },
    { dev: on({}), line: 'On', dot: 'green' },
    { dev: on({ input: { label: 'TV' }, apps: { currentName: 'Netflix' }, volume: { level: 29.56 } }), line: 'TV · Netflix · 29.6', dot: 'green' },
    { dev: on({ input: { label: 'TV' }, volume: { level: 29.56, muted: true } }), line: 'TV · Muted', dot: 'green' },
    { dev: on({ volume: { relative: true } }), line: 'On', dot: 'green' },
  ];
  for (const c of cases) {
    assert.equal(R.call('statusLine', c.dev), c.line, JSON.stringify(c.dev));
    assert.equal(R.call('dotOf', c.dev), c.dot, JSON.stringify(c.dev));
  }
  // The hub's note that a device's settings are not saved is shown on its
  // page, beside the driver's error; the status goes by the driver alone.
  const unsaved = 'can\'t save this device\'s settings, so the hub forgets them when it restarts';
  const noted = [
    { dev: on({}, { online: false, unsaved }), line: 'Connecting…', notes: [unsaved] },
    { dev: on({}, { online: false, error: 'Can\'t reach it', unsaved }), line: 'Offline', notes: ['Can\'t reach it', unsaved] },
    { dev: on({}, { unsaved }), line: 'On', notes: [unsaved] },
    { dev: on({ pair: { needed: true } }, { error: 'pair first', unsaved }), line: 'Needs pairing', notes: [unsaved] },
    { dev: on({}, { online: false, error: 'Can\'t reach it' }), line: 'Offline', notes: ['Can\'t reach it'] },
  ];
  for (const c of noted) {
    assert.equal(R.call('statusLine', c.dev), c.line, JSON.stringify(c.dev));
    assert.deepEqual(R.call('pageNotes', c.dev), c.notes, JSON.stringify(c.dev));
  }
  const apps = { apps: { options: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }, { id: 'c', name: 'C' }] } };
  assert.deepEqual(R.call('shownApps', on(apps, { hiddenApps: ['b'] })).map((o) => o.id), ['a', 'c']);
  assert.deepEqual(R.call('shownApps', on({})), []);
  const shown = [
    [on({ media: { active: true } }), true],
    [on({ media: { title: 'Song' }, power: { on: true } }), true],
    [on({ media: { subtitle: 'Artist' }, power: { on: false } }), false],
    [on({ media: { state: 'stopped' } }), false],
  ];
  for (const [dev, want] of shown) assert.equal(R.call('mediaShown', dev), want, JSON.stringify(dev));
  const net = [
    [onNetRx, true],
    [receiver(), false],
    [{ ...onNetRx, parent: 'x' }, false],
    [{ ...onNetRx, online: false }, false],
    [{ ...onNetRx, caps: { ...onNetRx.caps, power: { on: false } } }, false],
  ];
  for (const [dev, want] of net) assert.equal(R.call('onNet', dev), want);
});

test('snapLevel and stepLevel', () => {
  const cases = [
    ['snapLevel', [29.6, 1, 100], 30],
    ['snapLevel', [32.3, 0.5, 80], 32.5],
    ['snapLevel', [0.1 + 0.2, 0.1, 1], 0.3],
    ['snapLevel', [-3, 1, 100], 0],
    ['snapLevel', [120, 1, undefined], 100],
    ['snapLevel', [50, 0, 100], 50],
    ['stepLevel', [80, 1, 0.5, 80], 80],
    ['stepLevel', [0, -1, 1, 100], 0],
    ['stepLevel', [20, 1, 1, 100], 21],
  ];
  for (const [fn, args, want] of cases) assert.equal(R.call(fn, ...args), want, `${fn}(${args})`);
});

// The finger at angle deg (0 at the top, clockwise) at radius r.
function at(deg, r = 80) {
  const a = (deg * Math.PI) / 180;
  return [r * Math.sin(a), -r * Math.cos(a)];
}

// Turns a dial from value along the finger's angles; gives the reported
// levels (each new level once) or null when the touch did not take it.
function turn(value, step, max, angles, r) {
  let hold = R.call('dialGrab', ...at(angles[0], r), value);
  if (!hold) return null;
  const reports = [];
  let shown = value;
  for (const deg of angles.slice(1)) {
    const m = R.call('dialMove', hold, ...at(deg, r), step, max);
    hold = m.hold;
    if (m.level !== shown) reports.push((shown = m.level));
  }
  return reports;
}

function range(from, to, by) {
  const out = [];
  for (let d = from; by > 0 ? d <= to : d >= to; d += by) out.push(d);
  return out;
}

test('the jog dial turns one step per 8 degrees', () => {
  const cases = [
    { name: '40 degrees clockwise from 30 by 0.5', value: 30, step: 0.5, max: 80, angles: range(0, 40, 2), want: [30.5, 31, 31.5, 32, 32.5] },
    { name: 'across the bottom of the circle', value: 30, step: 1, max: 100, angles: range(170, 198, 4), want: [31, 32, 33] },
    { name: 'counter-clockwise', value: 30, step: 1, max: 100, angles: range(0, -17, -1), want: [29, 28] },
    { name: 'stops at the top end', value: 79, step: 1, max: 80, angles: range(0, 80, 4), want: [80] },
    { name: 'stops at zero', value: 1, step: 1, max: 80, angles: range(0, -80, -4), want: [0] },
    { name: 'a leap across the middle turns nothing', value: 30, step: 1, max: 100, angles: [0, 170], want: [] },
    { name: 'turning goes on after a leap', value: 30, step: 1, max: 100, angles: [0, 170, 174, 178], want: [31] },
    { name: 'less than 8 degrees', value: 30, step: 1, max: 100, angles: [0, 7.9], want: [] },
    { name: 'a touch at the middle is ignored', value: 30, step: 1, max: 100, angles: [0, 40], r: 24, want: null },
    { name: 'a touch beyond the ring is ignored', value: 30, step: 1, max: 100, angles: [0, 40], r: 126, want: null },
    { name: 'the inner edge takes the dial', value: 30, step: 1, max: 100, angles: [0, 8], r: 25, want: [31] },
    { name: 'the outer edge takes the dial', value: 30, step: 1, max: 100, angles: [0, 8], r: 125, want: [31] },
  ];
  for (const c of cases) assert.deepEqual(turn(c.value, c.step, c.max, c.angles, c.r), c.want, c.name);
});

test('the jog dial drawing', () => {
  const cases = [
    ['dialAngle', [0, -50], 0],
    ['dialAngle', [50, 0], 90],
    ['dialAngle', [-50, 0], -90],
    ['dialFraction', [40, 80], 0.5],
    ['dialFraction', [90, 80], 1],
    ['dialFraction', [undefined, 80], 0],
    ['dialFraction', [50, undefined], 0.5],
    ['dialWheelDeg', [30, 0.5, null], 120],
    ['dialWheelDeg', [30, 1, { sum: 21, start: 28, last: 0 }], 245],
    ['dialWheelDeg', [0, 1, { sum: -3, start: 0, last: 0 }], 357],
  ];
  for (const [fn, args, want] of cases) assert.ok(Math.abs(R.call(fn, ...args) - want) < 1e-9, `${fn}(${args})`);
  assert.equal(R.call('dialArc', 96, -135, 135), 'M52.12 187.88A96 96 0 1 1 187.88 187.88');
});

test('joint zone levels follow the lead', () => {
  const z = (start, max = 80, step = 1) => ({ start, step, max });
  const cases = [
    { name: 'both move by the lead\'s change', zones: [z(30), z(20)], shown: 35, want: [35, 25] },
    { name: 'down', zones: [z(30), z(20)], shown: 10, want: [10, 0] },
    { name: 'a zone at its maximum stays', zones: [z(30), z(80)], shown: 35, want: [35, 80] },
    { name: 'each zone snaps to its own step', zones: [z(30, 80, 0.5), z(20, 100, 2)], shown: 33.5, want: [33.5, 24] },
    { name: 'no zones', zones: [], shown: 10, want: [] },
  ];
  for (const c of cases) assert.deepEqual(R.call('jointLevels', c.zones, c.shown), c.want, c.name);
});

test('a volume-button step starts from an aim under 2.5 s old', () => {
  const cases = [
    { name: 'fresh aim', aim: { level: 25, at: 1000 }, now: 3499, level: 20, dir: 1, want: { from: 25, to: 26 } },
    { name: 'stale aim', aim: { level: 25, at: 1000 }, now: 3500, level: 20, dir: 1, want: { from: 20, to: 21 } },
    { name: 'no aim', aim: null, now: 0, level: 20, dir: -1, want: { from: 20, to: 19 } },
    { name: 'at the top', aim: null, now: 0, level: 80, dir: 1, want: { from: 80, to: 80 } },
  ];
  for (const c of cases) assert.deepEqual(R.call('stepAim', c.aim, c.now, c.level, c.dir, 1, 80), c.want, c.name);
});

test('the scan slider\'s action and interval', () => {
  const cases = [
    [0, '', 0], [12, '', 0], [-12, '', 0], [13, 'ff', 996], [50, 'ff', 700], [100, 'ff', 300], [-100, 'rew', 300], [-60, 'rew', 620],
  ];
  for (const [pos, action, every] of cases) assert.deepEqual(R.call('scanOf', pos), { action, every }, `at ${pos}`);
});

test('a light steps by 10 within its range, from its minimum while off', () => {
  const b = { level: 40, min: 1, max: 100 };
  const cases = [
    // [on, shown, delta, want]
    [true, 40, 10, 50],
    [true, 40, -10, 30],
    [true, 95, 10, 100],
    [true, 5, -10, 1],
    [true, 42.6, 10, 53],
    [false, 40, 10, 11],
    [false, 40, -10, 1],
    [true, null, 10, 11],
  ];
  for (const [on, shown, delta, want] of cases) {
    assert.equal(R.call('lightStep', b, on, shown, delta), want, `on ${on}, at ${shown}, by ${delta}`);
  }
  assert.equal(R.call('lightStep', { level: null, min: 20, max: 80 }, false, null, 10), 30);
  assert.equal(R.call('lightStep', { level: 75, min: 20, max: 80 }, true, 75, 10), 80);
  assert.deepEqual(R.call('brightnessOf', { level: 30 }), { level: 30, min: 1, max: 100 });
  assert.deepEqual(R.call('brightnessOf', null), { level: null, min: 1, max: 100 });
});

test('the playback position', () => {
  const cases = [
    { media: { position: 10, rate: 1, at: 1000 }, now: 3500, want: 12.5 },
    { media: { position: 10, rate: 0, at: 1000 }, now: 9000, want: 10 },
    { media: { position: 10, rate: 2, at: 1000 }, now: 2000, want: 12 },
    { media: { position: 10, rate: 1, at: 1000, duration: 11 }, now: 9000, want: 11 },
    { media: { position: 1, rate: -4, at: 1000 }, now: 2000, want: 0 },
    { media: { position: 10 }, now: 9000, want: 10 },
    { media: { state: 'playing' }, now: 9000, want: null },
  ];
  for (const c of cases) assert.equal(R.call('playPosition', c.media, c.now), c.want, JSON.stringify(c));
});

test('song names match', () => {
  const cases = [
    ['Bohemian Rhapsody - Remastered 2011', 'bohemian rhapsody', true],
    ['Song (feat. Someone)', 'Song', true],
    ['Song [Live]', 'SONG', true],
    ['Don\'t Stop Me Now', 'Dont Stop Me Now', false],
    ['Don\'t Stop Me Now', 'don t stop me now', true],
    ['Blue – Da Ba Dee', 'Blue', true],
    ['Hello World', 'Hello', true],
    ['Hello', 'Goodbye', false],
    ['Ça plane pour moi', 'ça plane pour moi', true],
    ['', 'Anything', false],
    ['---', 'Anything', false],
  ];
  for (const [a, b, want] of cases) assert.equal(R.call('sameSong', a, b), want, `${a} / ${b}`);
});

test('the music service\'s song matches the device that plays it', () => {
  const now = { playing: true, track: { name: 'Bohemian Rhapsody - Remastered 2011' }, device: 'Living Room TX-RZ840' };
  const tv = (current, title) => ({ caps: { apps: { current }, media: title ? { title } : {} } });
  const cases = [
    ['the service\'s app open without a title', tv('com.spotify.tv.android', ''), now, true],
    ['the service\'s app (any case) with another title', tv('Spotify', 'Other song'), now, false],
    ['another app without a title', tv('netflix', ''), now, false],
    ['a player named after the model', { model: 'tx-rz840', caps: { media: { title: 'Radio' } } }, now, true],
    ['a player of another model', { model: 'TX-NR696', caps: { media: { title: 'Radio' } } }, now, false],
    ['the same song by name', { caps: { media: { title: 'Bohemian Rhapsody' } } }, now, true],
    ['no song at all', tv('spotify', ''), { playing: false }, false],
    ['a song without a name', tv('spotify', ''), { track: {} }, false],
  ];
  for (const [what, dev, answer, want] of cases) assert.equal(R.call('songMatches', dev, answer), want, what);
});

test('the song\'s position moves on only while it plays and stays within its duration', () => {
  const cases = [
    // [answer, readAt, at, want]
    [{ playing: true, progress: 10000, duration: 200000 }, 1000, 4000, 13],
    [{ playing: false, progress: 10000, duration: 200000 }, 1000, 4000, 10],
    [{ playing: true, progress: 199000, duration: 200000 }, 1000, 9000, 200],
    [{ playing: true, progress: 5000, duration: 0 }, 0, 1000, 6],
    [{ playing: true }, 0, 0, 0],
  ];
  for (const [answer, readAt, at, want] of cases) assert.equal(R.call('songPosition', answer, readAt, at), want, JSON.stringify(answer));
});

test('the now strip\'s icon, headline and second line', () => {
  const tv = (extra) => ({ name: 'TV', online: true, caps: { power: { on: true }, apps: { currentName: 'YouTube' }, ...extra } });
  const cases = [
    ['offline', { ...tv(), online: false }, { icon: 'tv', head: 'TV · offline', line: '' }],
    ['standby', tv({ power: { on: false } }), { icon: 'tv', head: 'TV · standby', line: '' }],
    ['an app with its focus', tv({ apps: { currentName: 'YouTube', focus: 'Search' } }), { icon: 'tv', head: 'YouTube › Search', line: '' }],
    ['an app playing a title', tv({ media: { state: 'playing', title: 'Film', subtitle: 'Part 2' } }),
      { icon: 'play', head: 'YouTube', line: 'Playing: Film — Part 2' }],
    ['an app paused without a subtitle', tv({ media: { state: 'paused', title: 'Film' } }), { icon: 'pause', head: 'YouTube', line: 'Paused: Film' }],
    ['a player with artist and album', { name: 'Kitchen', online: true, caps: { media: { state: 'playing', title: 'Song', subtitle: 'Band', album: 'Record' } } },
      { icon: 'play', head: 'Song', line: 'Band · Record' }],
    ['a receiver on an input', { name: 'Receiver', online: true, caps: { input: { label: 'NET' }, media: {} } }, { icon: 'note', head: 'Receiver', line: 'NET' }],
  ];
  for (const [what, dev, want] of cases) assert.deepEqual(R.call('nowLines', dev), want, what);
});
