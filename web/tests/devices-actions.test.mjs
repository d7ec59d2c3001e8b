// Tests of the Devices tab's calls to the hub, run in node:vm against a
// recording stand-in for the API client: the order of the steps of
// switching to code pairing and where a failure stops them, adding with
// the remote's picks kept, the add-by-address form, and Kodi's address
// entered again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

// A page context with the actions loaded. fail: the call ("METHOD path")
// that the hub refuses.
function page(devices, remote, fail) {
  const calls = [];
  const toasts = [];
  const opened = [];
  const S = { devices, remote, net: { away: [] } };
  const api = async (path, opts = {}) => {
    const call = `${opts.method || 'GET'} ${path}`;
    // Bodies made inside the page's context are copied out as plain values.
    calls.push([call, opts.body === undefined ? undefined : JSON.parse(JSON.stringify(opts.body))]);
    if (call === fail) throw new Error('refused: ' + call);
    return call === 'POST devices' ? { id: 'googletv-10-0-0-5', ok: true } : { ok: true };
  };
  const R = loadRules(['screens/devices/actions.js'], {
    S, api,
    showError: (t) => toasts.push(['error', t]),
    showInfo: (t) => toasts.push(['info', t]),
    setTab: () => {},
    openDevice: (id) => opened.push(id),
    window: { scrollTo: () => {}, confirm: () => true },
  });
  return { R, S, calls, toasts, opened };
}

const adb = { id: 'androidtv-10-0-0-5', driver: 'androidtv', kind: 'tv', name: 'Bedroom TV', room: 'Bedroom', host: '10.0.0.5', hiddenApps: ['news'], online: true, caps: { nav: {}, apps: {} } };

test('switching to code pairing stops at the first failed step', async () => {
  const steps = [
    ['POST devices', { driver: 'googletv', host: '10.0.0.5' }],
    ['PATCH devices/googletv-10-0-0-5', { name: 'Bedroom TV', room: 'Bedroom', hiddenApps: ['news'] }],
    ['PUT remote', { audio: '', video: 'googletv-10-0-0-5' }],
    ['DELETE devices/androidtv-10-0-0-5', undefined],
  ];
  const cases = [
    { fail: '', made: 4, opened: ['googletv-10-0-0-5'] },
    { fail: 'POST devices', made: 1, opened: [] },
    { fail: 'PATCH devices/googletv-10-0-0-5', made: 2, opened: [] },
    { fail: 'PUT remote', made: 3, opened: [] },
    { fail: 'DELETE devices/androidtv-10-0-0-5', made: 4, opened: [] },
  ];
  for (const c of cases) {
    const p = page({ [adb.id]: adb }, { audio: '', video: adb.id }, c.fail);
    await p.R('switchToRemote')(adb);
    assert.deepEqual(p.calls, steps.slice(0, c.made), c.fail || 'no failure');
    assert.deepEqual(p.opened, c.opened, c.fail || 'no failure');
    assert.deepEqual(p.toasts, c.fail ? [['error', 'refused: ' + c.fail]] : [], c.fail || 'no failure');
    assert.equal(p.S.switching, false);
  }
  // A remote that does not name the old device is left alone.
  const p = page({ [adb.id]: adb }, { audio: '', video: 'roku-1' });
  await p.R('switchToRemote')({ ...adb, room: undefined, hiddenApps: undefined });
  assert.deepEqual(p.calls.map((c) => c[0]), ['POST devices', 'PATCH devices/googletv-10-0-0-5', 'DELETE devices/androidtv-10-0-0-5']);
  assert.deepEqual(p.calls[1][1], { name: 'Bedroom TV', room: '', hiddenApps: [] });
});

test('adding keeps the remote\'s default picks first, and only when the layout lacks one', async () => {
  const rx = { id: 'rx', kind: 'receiver', name: 'Receiver', online: true, caps: { volume: { level: 3 } } };
  const tv = { id: 'tv', kind: 'tv', name: 'TV', online: true, caps: { nav: {}, apps: {} } };
  const found = { driver: 'onkyo', host: '10.77.0.2', port: 60128, name: 'TX-NR686' };
  const cases = [
    { name: 'default picks', remote: { audio: '', video: '' }, want: [['PUT remote', { audio: 'rx', video: 'tv' }], ['POST devices', { driver: 'onkyo', host: '10.77.0.2', port: 60128 }]] },
    { name: 'one stored, one default', remote: { audio: 'rx', video: '' }, want: [['PUT remote', { audio: 'rx', video: 'tv' }], ['POST devices', { driver: 'onkyo', host: '10.77.0.2', port: 60128 }]] },
    { name: 'both stored', remote: { audio: 'rx', video: 'tv' }, want: [['POST devices', { driver: 'onkyo', host: '10.77.0.2', port: 60128 }]] },
  ];
  for (const c of cases) {
    const p = page({ rx, tv }, c.remote);
    await p.R('addFound')(found);
    assert.deepEqual(p.calls, c.want, c.name);
    assert.deepEqual(p.toasts, [['info', 'Added TX-NR686. Find it under Devices.']], c.name);
    assert.equal(p.R('foundAdded')(found), true, c.name);
    await p.R('addFound')(found);
    assert.equal(p.calls.length, c.want.length, `${c.name}: an added find is not added again`);
  }
  // A failed layout does not stop the adding.
  const p = page({ rx }, { audio: '', video: '' }, 'PUT remote');
  await p.R('addFound')({ driver: 'googletv', host: '10.0.0.9' });
  assert.deepEqual(p.calls.map((c) => c[0]), ['PUT remote', 'POST devices']);
  assert.deepEqual(p.toasts, [['info', 'Added the device. Open it from Devices to pair when you\'re ready.']]);
});

test('the add-by-address form', async () => {
  const cases = [
    { name: 'no address', manual: { driver: 'onkyo', host: '  ' }, calls: [], toast: ['error', 'Enter the IP address'], left: '  ' },
    { name: 'a receiver', manual: { driver: 'onkyo', host: ' 10.0.0.7 ', user: 'u', password: 'p' }, calls: [{ driver: 'onkyo', host: '10.0.0.7' }], toast: ['info', 'Added the device. Find it under Devices.'], left: '' },
    { name: 'Kodi with its login', manual: { driver: 'kodi', host: '10.0.0.8', user: 'kodi', password: 'pw' }, calls: [{ driver: 'kodi', host: '10.0.0.8', extra: { user: 'kodi', password: 'pw' } }], toast: ['info', 'Added the device. Find it under Devices.'], left: '' },
    { name: 'refused', fail: 'POST devices', manual: { driver: 'kodi', host: '10.0.0.8', user: 'kodi', password: 'pw' }, calls: [{ driver: 'kodi', host: '10.0.0.8', extra: { user: 'kodi', password: 'pw' } }], toast: ['error', 'refused: POST devices'], left: '10.0.0.8' },
  ];
  for (const c of cases) {
    const p = page({}, { audio: '', video: '' }, c.fail);
    Object.assign(p.S.manual, { user: '', password: '' }, c.manual);
    await p.R('addManual')();
    assert.deepEqual(p.calls.filter((x) => x[0] === 'POST devices').map((x) => x[1]), c.calls, c.name);
    assert.deepEqual(p.toasts, [c.toast], c.name);
    assert.equal(p.S.manual.host, c.left, c.name);
    assert.equal(p.S.manual.password === '', c.left === '' || c.manual.password === undefined, `${c.name}: the password is emptied with the address`);
  }
});

test("Kodi's own address entered again asks Kodi again", async () => {
  const kodi = { id: 'kodi-10-0-0-8', driver: 'kodi', kind: 'player', name: 'Kodi', host: '10.0.0.8', caps: {} };
  const rx = { id: 'onkyo-10-0-0-7', driver: 'onkyo', kind: 'receiver', name: 'Receiver', host: '10.0.0.7', caps: {} };
  const cases = [
    { name: 'the same address', dev: kodi, typed: ' 10.0.0.8 ', calls: [['PATCH devices/kodi-10-0-0-8', { host: '10.0.0.8' }]], toasts: [['info', 'Kodi answers at 10.0.0.8']] },
    { name: 'refused', fail: 'PATCH devices/kodi-10-0-0-8', dev: kodi, typed: '10.0.0.8', calls: [['PATCH devices/kodi-10-0-0-8', { host: '10.0.0.8' }]], toasts: [['error', 'refused: PATCH devices/kodi-10-0-0-8']] },
    { name: 'a new address (saved as one)', dev: kodi, typed: '10.0.0.9', calls: [], toasts: [] },
    { name: 'another kind of device', dev: rx, typed: '10.0.0.7', calls: [], toasts: [] },
  ];
  for (const c of cases) {
    const p = page({ [c.dev.id]: c.dev }, { audio: '', video: '' }, c.fail);
    p.S.edit = { host: c.typed };
    await p.R('recheckHost')(c.dev);
    assert.deepEqual(p.calls, c.calls, c.name);
    assert.deepEqual(p.toasts, c.toasts, c.name);
  }
});
