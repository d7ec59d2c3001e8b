// Table tests of the receiver panels' rules: capturing and matching sound
// presets, saving by name, the apply plan, the equalizer's ready-made
// settings, where the sound plays and its commands, the network menu's
// texts, the raw command's receiver and the level texts.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

const R = loadRules();

const channel = (id, level, extra = {}) => ({ id, name: id, muted: false, min: -12, max: 12, level, ...extra });

// A main receiver as the driver publishes it, with changes.
function rx(caps = {}, extra = {}) {
  return {
    id: 'rx', driver: 'onkyo', kind: 'receiver', name: 'Receiver', model: 'TX-RZ840', online: true,
    caps: {
      power: { on: true },
      volume: { level: 30, muted: false, max: 80 },
      input: { current: '10', label: 'BD/DVD' },
      soundmode: { current: '00', label: 'Stereo' },
      tone: { bass: 0, treble: 0, sub: 0, lateNight: 0, optimizer: false, min: -10, max: 10 },
      speakers: { levels: true, mute: true, limited: false, a: '01', b: '00', channels: [channel('center', 4), channel('subwoofer', -3, { min: -15 }), channel('surroundL', 0)] },
      ...caps,
    },
    ...extra,
  };
}

test('captureSound takes what the receiver reports', () => {
  const cases = [
    {
      name: 'everything, volume asked for',
      dev: rx(), withVolume: true,
      want: { mode: '00', tone: { bass: 0, treble: 0, sub: 0, lateNight: 0, optimizer: false }, levels: { center: 4, subwoofer: -3, surroundL: 0 }, volume: 30 },
    },
    {
      name: 'no volume unless asked; no levels when they are not adjustable',
      dev: rx({ speakers: { levels: false, channels: [channel('center', 4)] } }), withVolume: false,
      want: { mode: '00', tone: { bass: 0, treble: 0, sub: 0, lateNight: 0, optimizer: false } },
    },
    {
      name: 'only numeric levels and the tone members reported',
      dev: rx({ tone: { bass: 2, treble: -1, min: -10, max: 10 }, speakers: { levels: true, channels: [channel('center', 1.5), { id: 'height1', name: 'Height', muted: false }] } }), withVolume: true,
      want: { mode: '00', tone: { bass: 2, treble: -1 }, levels: { center: 1.5 }, volume: 30 },
    },
    {
      name: 'an unknown volume is left out',
      dev: rx({ volume: { relative: true }, soundmode: { options: [] }, tone: {}, speakers: {} }), withVolume: true,
      want: {},
    },
  ];
  for (const c of cases) assert.deepEqual(R.call('captureSound', c.dev, c.withVolume), c.want, c.name);
});

test('soundMatches compares what is stored with what is reported now', () => {
  const saved = R.call('captureSound', rx(), false);
  const withVol = R.call('captureSound', rx(), true);
  const cases = [
    { name: 'the same sound', dev: rx(), values: saved, want: true },
    { name: 'a preset without volume at any volume', dev: rx({ volume: { level: 55, muted: false } }), values: saved, want: true },
    { name: 'a preset with volume at another volume', dev: rx({ volume: { level: 55, muted: false } }), values: withVol, want: false },
    { name: 'a preset with volume while the level is unknown', dev: rx({ volume: { relative: true } }), values: withVol, want: false },
    { name: 'another mode', dev: rx({ soundmode: { current: '0C' } }), values: saved, want: false },
    { name: 'more bass', dev: rx({ tone: { ...rx().caps.tone, bass: 2 } }), values: saved, want: false },
    { name: 'optimizer on', dev: rx({ tone: { ...rx().caps.tone, optimizer: true } }), values: saved, want: false },
    { name: 'another centre level', dev: rx({ speakers: { ...rx().caps.speakers, channels: [channel('center', 5)] } }), values: saved, want: false },
    { name: 'a channel no longer reported is skipped', dev: rx({ speakers: { ...rx().caps.speakers, channels: [channel('center', 4)] } }), values: saved, want: true },
    { name: 'tone no longer reported (equalizer off) is skipped', dev: rx({ tone: { optimizer: false } }), values: saved, want: true },
    { name: 'members of the wrong type are skipped', dev: rx(), values: { mode: 7, tone: { bass: '6', optimizer: 'yes' }, levels: { center: null }, volume: '99' }, want: true },
    { name: 'values that are not an object never match', dev: rx(), values: 'loud', want: false },
    { name: 'nor do lists', dev: rx(), values: [], want: false },
    { name: 'nor null', dev: rx(), values: null, want: false },
  ];
  for (const c of cases) assert.equal(R.call('soundMatches', c.dev, c.values), c.want, c.name);
});

test('saving by name replaces the preset of that name at its place', () => {
  const movie = { name: 'Movie Night', values: { mode: '0C' } };
  const music = { name: 'Music', values: { mode: '00' } };
  const cases = [
    { name: 'same name in another case', list: [movie, music], save: ' movie night ', want: ['movie night', 'Music'], at: 0 },
    { name: 'a new name goes last', list: [movie, music], save: 'Late night', want: ['Movie Night', 'Music', 'Late night'], at: 2 },
    { name: 'an empty list', list: [], save: 'Music', want: ['Music'], at: 0 },
    { name: 'broken entries stay as they are', list: [null, music], save: 'music', want: [null, 'music'], at: 1 },
  ];
  for (const c of cases) {
    const got = R.call('mergePreset', c.list, c.save, { mode: '11' });
    assert.deepEqual(got.map((p) => (p ? p.name : null)), c.want, c.name);
    assert.deepEqual(got[c.at].values, { mode: '11' }, `${c.name}: the new values`);
  }
  assert.equal(R.call('presetNamed', [movie, music], 'MOVIE NIGHT ').name, 'Movie Night');
  assert.equal(R.call('presetNamed', [movie, music], '  '), null);
});

test('the apply plan: what differs, in order, with its pauses', () => {
  const plan = (dev, values) => R.call('applyPlan', dev, values).map((s) => [s.cap, s.action, s.value, s.pause]);
  const cases = [
    {
      name: 'a changed mode, bass, optimizer and one channel',
      dev: rx(),
      values: { mode: '0C', tone: { bass: 4, treble: 0, sub: 0, lateNight: 0, optimizer: true }, levels: { center: 4, subwoofer: -1.5, surroundL: 0 } },
      want: [
        ['soundmode', 'set', '0C', 1200],
        ['tone', 'set', 'bass:4', 150],
        ['tone', 'optimizer', 'on', 150],
        ['speakers', 'level', 'subwoofer:-1.5', 150],
      ],
    },
    {
      name: 'every kind of setting, the volume last',
      dev: rx(),
      values: { volume: 40, levels: { surroundL: 2, center: -1 }, tone: { lateNight: 2, sub: -4, treble: 3.4, bass: -2.6, optimizer: false }, mode: '00' },
      want: [
        ['tone', 'set', 'bass:-3', 150],
        ['tone', 'set', 'treble:3', 150],
        ['tone', 'set', 'sub:-4', 150],
        ['tone', 'latenight', '2', 150],
        ['speakers', 'level', 'center:-1', 150],
        ['speakers', 'level', 'surroundL:2', 150],
        ['volume', 'set', 40, 0],
      ],
    },
    { name: 'nothing differs', dev: rx(), values: R.call('captureSound', rx(), true), want: [] },
    { name: 'a preset without volume leaves the volume', dev: rx({ volume: { level: 12 } }), values: { mode: '00' }, want: [] },
    {
      name: 'a channel and tone the receiver no longer reports are skipped',
      dev: rx({ tone: { optimizer: false }, speakers: { levels: true, channels: [channel('center', 0)] } }),
      values: { tone: { bass: 6 }, levels: { subwoofer: 3, center: 2 } },
      want: [['speakers', 'level', 'center:2', 150]],
    },
    { name: 'members of the wrong type are never sent', dev: rx(), values: { mode: 12, tone: { bass: '6', optimizer: 1, lateNight: null }, levels: { center: '9' }, volume: '80' }, want: [] },
    { name: 'values that are not an object send nothing', dev: rx(), values: 'x', want: [] },
  ];
  for (const c of cases) assert.deepEqual(plan(c.dev, c.values), c.want, c.name);
});

test('the equalizer: bands, ready-made settings and value texts', () => {
  const bands = (tone, zone) => R.call('eqBands', tone, zone).map((b) => b.id);
  assert.deepEqual(bands({ bass: 0, treble: 0, sub: 0 }, false), ['bass', 'treble', 'sub']);
  assert.deepEqual(bands({ bass: 0, treble: 0 }, false), ['bass', 'treble'], 'no subwoofer reported');
  assert.deepEqual(bands({ bass: 0, treble: 0, sub: 0 }, true), ['bass', 'treble'], 'a zone has no subwoofer');

  const settings = R('EQ_SETTINGS');
  const named = (n) => JSON.parse(JSON.stringify(settings.find((s) => s.name === n)));
  const main = R.call('eqBands', { bass: 0, treble: 0, sub: 0 }, false);
  const zone = R.call('eqBands', { bass: 0, treble: 0 }, true);
  const cases = [
    { name: 'More bass from flat', tone: { bass: 0, treble: 0, sub: 0 }, setting: 'More bass', bands: main, on: false, steps: [['bass', 6], ['sub', 4]] },
    { name: 'Flat from nothing reported counts 0', tone: {}, setting: 'Flat', bands: main, on: true, steps: [] },
    { name: 'Warm on a zone sets bass and treble only', tone: { bass: 0, treble: 0 }, setting: 'Warm', bands: zone, on: false, steps: [['bass', 4], ['treble', -3]] },
    { name: 'Bright on a zone is on whatever the sub', tone: { bass: 0, treble: 6, sub: -8 }, setting: 'Bright', bands: zone, on: true, steps: [] },
    { name: 'Clear voices, half there', tone: { bass: -2, treble: 0, sub: -2 }, setting: 'Clear voices', bands: main, on: false, steps: [['treble', 4]] },
  ];
  for (const c of cases) {
    const s = named(c.setting);
    assert.equal(R.call('eqSettingOn', c.tone, s, c.bands), c.on, c.name);
    assert.deepEqual(R.call('eqSteps', c.tone, s, c.bands).map((x) => [x.band, x.value]), c.steps, c.name);
  }

  const texts = [
    ['bandText', 6, '+6'], ['bandText', -3, '−3'], ['bandText', 0, '0'], ['bandText', undefined, '0'],
    ['dbText', 4, '+4.0 dB'], ['dbText', -3.5, '−3.5 dB'], ['dbText', 0, '0.0 dB'], ['dbText', -0.04, '0.0 dB'], ['dbText', null, ''],
  ];
  for (const [fn, v, want] of texts) assert.equal(R.call(fn, v), want, `${fn}(${v})`);
});

test('"Plays in": the choice shown and the commands of each choice', () => {
  const main = (on, muted, input = '10', room = '') => rx({ power: { on }, volume: { level: 30, muted }, input: { current: input } }, { room });
  const zone = (id, on, extra = {}) => ({ id, parent: 'rx', name: `TX-RZ840 ${id}`, online: true, caps: { power: { on }, volume: { level: 20, muted: !!extra.muted }, input: { current: extra.input || '80' } } });

  const labels = R.call('playsInChoices', main(true, false, '10', 'Lounge'), [zone('Zone 2', false)]).map((c) => c.label);
  assert.deepEqual(labels, ['Lounge only', 'Zone 2 only', 'Both']);
  const more = R.call('playsInChoices', main(true, false), [zone('Zone 2', false), zone('Zone 3', false)]).map((c) => c.label);
  assert.deepEqual(more, ['Main room only', 'Zone 2 only', 'Zone 3 only', 'Everywhere']);

  const shown = [
    { name: 'main plays, zone on', main: main(true, false), zones: [zone('z2', true)], want: 'all' },
    { name: 'main plays, no zone on', main: main(true, false), zones: [zone('z2', false)], want: 'main' },
    { name: 'main muted, one zone on', main: main(true, true), zones: [zone('z2', true), zone('z3', false)], want: 'z2' },
    { name: 'main off, one zone on', main: main(false, false), zones: [zone('z2', false), zone('z3', true)], want: 'z3' },
    { name: 'main plays, some zones on', main: main(true, false), zones: [zone('z2', true), zone('z3', false)], want: '' },
    { name: 'nothing plays', main: main(false, false), zones: [zone('z2', false)], want: '' },
  ];
  for (const c of shown) assert.equal(R.call('playsIn', c.main, c.zones), c.want, c.name);

  const plans = [
    {
      name: 'zone only while the main room plays HDMI and the zone is on that same input',
      main: main(true, false, '10'), zones: [zone('z2', true, { input: '10' })], choice: 'z2',
      want: [['rx', 'volume', 'mute'], ['z2', 'input', 'set', '80']],
    },
    {
      name: 'zone only, zone off, on the main room\'s input in another case',
      main: main(true, false, '2b'), zones: [zone('z2', false, { input: '2B' })], choice: 'z2',
      want: [['rx', 'volume', 'mute'], ['z2', 'power', 'on'], ['z2', 'input', 'set', '80']],
    },
    {
      name: 'zone only with the main room off: on and muted',
      main: main(false, false), zones: [zone('z2', true, { muted: true })], choice: 'z2',
      want: [['rx', 'power', 'on'], ['rx', 'volume', 'mute'], ['z2', 'volume', 'mute']],
    },
    {
      name: 'main only: unmute, zones off',
      main: main(true, true), zones: [zone('z2', true), zone('z3', false)], choice: 'main',
      want: [['rx', 'volume', 'mute'], ['z2', 'power', 'off']],
    },
    {
      name: 'everywhere',
      main: main(true, false), zones: [zone('z2', false), zone('z3', true)], choice: 'all',
      want: [['z2', 'power', 'on']],
    },
  ];
  for (const c of plans) {
    const got = R.call('playsInPlan', c.main, c.zones, c.choice).map((s) => [s.id, s.cap, s.action, ...(s.value === undefined ? [] : [s.value])]);
    assert.deepEqual(got, c.want, c.name);
  }
});

test('network menu texts and the raw command\'s receiver', () => {
  const items = (n) => Array.from({ length: n }, (_, i) => ({ i, name: `Station ${i + 1}`, kind: 'play' }));
  const cases = [
    { name: '25 of 60', browse: { title: 'TuneIn', service: 'TuneIn', total: 60, items: items(25) }, head: { title: 'TuneIn', below: '' }, empty: '', more: 'Show the next 25 of 60' },
    { name: '50 of 60', browse: { title: 'Stations', service: 'TuneIn', total: 60, items: items(50) }, head: { title: 'Stations', below: 'TuneIn' }, empty: '', more: 'Show the next 10 of 60' },
    { name: 'all shown, a status', browse: { title: '', service: 'TuneIn', status: 'Paused', total: 3, items: items(3) }, head: { title: 'TuneIn', below: 'Paused' }, empty: '', more: '' },
    { name: 'loading', browse: { service: '', total: 5, items: [] }, head: { title: 'NET', below: '' }, empty: 'Loading…', more: 'Show the next 5 of 5' },
    { name: 'the receiver didn\'t send it', browse: { total: 5, status: "The receiver didn't send the list", items: [] }, head: { title: 'NET', below: "The receiver didn't send the list" }, empty: '', more: 'Show the next 5 of 5' },
    { name: 'empty', browse: { total: 0, items: [] }, head: { title: 'NET', below: '' }, empty: 'Nothing here.', more: '' },
  ];
  for (const c of cases) {
    assert.deepEqual(R.call('menuHead', c.browse), c.head, c.name);
    if (!c.browse.items.length) assert.equal(R.call('menuEmptyText', c.browse), c.empty, c.name);
    assert.equal(R.call('menuMoreText', c.browse), c.more, c.name);
  }

  const zone = { id: 'rx-zone2', driver: 'onkyo', parent: 'rx', name: 'Zone 2' };
  const tv = { id: 'tv', driver: 'lgtv', name: 'TV' };
  const targets = [
    [[tv, zone, rx()], 'rx'],
    [[tv, zone], ''],
    [[], ''],
  ];
  for (const [list, want] of targets) assert.equal(R.call('rawTarget', list)?.id || '', want, JSON.stringify(list.map((d) => d.id)));
});
