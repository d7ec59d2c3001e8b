// Browser tests of the Devices tab against the hub program and the fake
// devices: the list and a receiver's page with its zone, adding devices
// found on a second namespace or typed in, and the places of devices on
// other networks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  FAKE_GOOGLETV, FAKE_LGTV, FAKE_ONKYO, FakeGoogleTV, FakeLGTV, FakeReceiver, hubMissing, requirePrograms, pauseClock, runClockUntil,
  state, textShown, until, untilState, untilText, withHub,
} from './harness.mjs';
import { Netns, netnsMissing } from './netns.mjs';

// The fake receiver inside the second namespace, on the receiver's own
// port so that discovery finds it.
class NsReceiver extends FakeReceiver {
  constructor(netns, addr, args) {
    super(addr, ['-udp', ...args]);
    this.netns = netns;
  }

  async start() {
    this.port = 60128;
    this.proc = this.netns.spawnThere(FAKE_ONKYO, ['-addr', this.addr, '-port', String(this.port), ...this.args], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (b) => (this.output += b));
    this.proc.stderr.on('data', (b) => (this.output += b));
    await until(() => this.output.includes('fake receiver'), 'the fake receiver to listen');
  }
}

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO);

const SHOTS = process.env.TX_HUB_BIN ? path.join(path.dirname(process.env.TX_HUB_BIN), '..', '..', 'web-shots') : '';

// Saves the page at phone and desktop sizes; nothing may stick out sideways.
async function shots(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const [size, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: path.join(SHOTS, `devices-${name}-${size}.png`), fullPage: true });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wide <= 0, `${name} at ${size} size is ${wide}px wider than the window`);
  }
  await page.setViewportSize({ width: 390, height: 844 });
}

// The requests the page sends to the hub's API, as "METHOD path" with
// their bodies, in order.
function watchApi(page) {
  const seen = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/api/v1/') || u.pathname === '/api/v1/events') return;
    let body = null;
    try {
      body = JSON.parse(req.postData() || 'null');
    } catch (e) {}
    seen.push({ call: `${req.method()} ${u.pathname.slice(8)}`, body });
  });
  return seen;
}

// Notes from now on whether the app ever shows `text`, however briefly;
// gives a function that tells whether it has.
async function watchText(page, text) {
  await page.evaluate((t) => {
    const app = document.getElementById('app');
    window.seenTexts = window.seenTexts || {};
    window.seenTexts[t] = false;
    new MutationObserver(() => {
      if (app.textContent.includes(t)) window.seenTexts[t] = true;
    }).observe(app, { subtree: true, childList: true, characterData: true });
  }, text);
  return () => page.evaluate((t) => window.seenTexts[t], text);
}

async function openDevices(page, hub) {
  await page.goto(`http://localhost:${hub.port}/`);
  await untilState(page, (S) => S.conn === 'ok', 'the page to connect');
  await page.getByRole('button', { name: 'Devices', exact: true }).click();
}

describe('a receiver with zone 2', { skip: SKIP }, () => {
  const fake = new FakeReceiver('127.0.0.95', ['-model', 'TX-RZ840']);
  let hub, b, id;
  const room = withHub({
    fakes: [fake],
    beforeHub: async () => {
      await fake.send('set PWR 01');
      await fake.send('set ZPW 01');
      id = `onkyo-127-0-0-95-${fake.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [{ id, driver: 'onkyo', host: '127.0.0.95', port: fake.port, name: 'Receiver', extra: {} }],
    }),
  });
  before(() => ({ hub, b } = room));

  // What it must show at phone size: another phone's rename reaches the
  // open settings form and survives a room change saved here; the Devices
  // list shows the hub's new finds.
  test('at phone size: a rename from another client survives a room change; new finds show on the list', async () => {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 390, height: 844 });
    const calls = watchApi(page);
    await openDevices(page, hub);
    await page.locator('[data-device]').first().click();
    const nameBox = page.locator('[data-edit="name"]');
    const named = await state(page, (S, i) => S.devices[i].name, id);
    await until(async () => (await nameBox.inputValue()) === named, 'the form filled');
    assert.equal((await hub.api('PATCH', `devices/${id}`, { name: 'Den receiver' })).status, 200);
    await until(async () => (await nameBox.inputValue()) === 'Den receiver', 'the other client\'s name in the form');
    const roomBox = page.locator('[data-edit="room"]');
    await roomBox.fill('Den');
    await roomBox.press('Enter');
    await untilState(page, (S, i) => S.devices[i].room === 'Den', 'the room saved', id);
    const rec = (await hub.api('GET', 'devices')).data.devices.find((d) => d.id === id);
    assert.deepEqual([rec.name, rec.room], ['Den receiver', 'Den']);
    assert.deepEqual(calls.filter((c) => c.call.startsWith('PATCH')).map((c) => c.body), [{ room: 'Den' }], 'only the changed field');
    await shots(page, 'settings-renamed');

    // The page opened again is filled again.
    await page.getByRole('link', { name: 'Devices' }).click();
    assert.equal((await hub.api('PATCH', `devices/${id}`, { name: named, room: '' })).status, 200);
    await untilState(page, (S, [i, n]) => S.devices[i].name === n, 'the name back', [id, named]);

    // A find of the hub's network view, as the live stream brings it.
    await state(page, (S) => {
      S.net = { ...S.net, found: [{ driver: 'onkyo', host: '10.77.0.2', port: 60128, name: 'TX-NR686' }] };
    });
    const card = page.locator('.dev-list .found-card');
    await until(() => card.count(), 'the card of new finds on the list');
    assert.match(await card.textContent(), /New on this Wi-Fi.*TX-NR686.*10\.77\.0\.2/);
    assert.equal(await card.getByRole('button', { name: 'Add' }).count(), 1);
    await shots(page, 'list-new-finds');
    await page.close();
  });

  test('is one row with its zone; its page shows both volumes and keeps typed text', async () => {
    const { page } = b;
    const calls = watchApi(page);
    await openDevices(page, hub);
    const rows = page.locator('[data-device]');
    await until(async () => (await rows.count()) === 1 && / · Zone 2 on$/.test(await rows.first().textContent()), 'one row ending with the zone');
    await shots(page, 'list');

    await rows.first().click();
    await until(async () => (await page.locator('.zone-block').count()) === 2, 'the main and zone volumes');
    await shots(page, 'receiver');

    // Typed, not yet saved, text survives the device's live updates.
    const nameBox = page.locator('[data-edit="name"]');
    await nameBox.fill('Den receiver');
    const level = await state(page, (S, i) => S.devices[i].caps.volume.level, id);
    await fake.send('push MVL10');
    await untilState(page, (S, [i, l]) => S.devices[i].caps.volume.level !== l, 'the pushed level', [id, level]);
    assert.equal(await nameBox.inputValue(), 'Den receiver');

    // The zone is renamed by its own ID.
    const zone = `${id}-zone2`;
    await page.locator(`[data-zone="${zone}"]`).fill('Patio');
    await page.locator(`[data-zone="${zone}"]`).press('Enter');
    await untilText(page, 'Renamed to Patio');
    assert.ok(calls.some((c) => c.call === `PATCH devices/${encodeURIComponent(zone)}` && c.body.name === 'Patio'), JSON.stringify(calls));
    await untilState(page, (S, z) => S.devices[z]?.name === 'Patio', 'the zone renamed', zone);
    assert.equal(await nameBox.inputValue(), 'Den receiver', 'the rename event leaves the typed name');

    // A refused address puts the stored one back.
    const hostBox = page.locator('[data-edit="host"]');
    await hostBox.fill('not a host!');
    await hostBox.press('Enter');
    await until(async () => (await hostBox.inputValue()) === '127.0.0.95', 'the stored address back');
    assert.notEqual(await state(page, (S) => S.toast), '');

    // Removing asks first.
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove from hub' }).click();
    await untilState(page, (S, i) => !S.devices[i] && S.deviceId === '', 'the receiver removed', id);
    assert.equal(hub.config().devices?.length ?? 0, 0);
  });
});

describe('adding devices', { skip: SKIP || netnsMissing() || false }, () => {
  const netns = new Netns();
  const near = new FakeReceiver('127.0.0.96', ['-model', 'TX-RZ840']);
  let far, hub, b, id;
  const room = withHub({
    fakes: [near],
    beforeHub: async () => {
      far = new NsReceiver(netns, netns.pair().there, ['-model', 'TX-NR686']);
      await far.start();
      id = `onkyo-127-0-0-96-${near.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [{ id, driver: 'onkyo', host: '127.0.0.96', port: near.port, name: 'Receiver', extra: {} }],
    }),
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    await far?.stop();
    netns.remove();
  });

  test('lists the receiver found next door and adds it without taking over the remote', async () => {
    const { page } = b;
    const calls = watchApi(page);
    await openDevices(page, hub);
    await untilState(page, (S, i) => S.devices[i]?.online, 'the receiver online', id);
    await page.getByText('+ Add').click();
    const entry = page.locator('[data-found="10.77.0.2"]');
    await until(() => entry.count(), 'the receiver next door found', 60000);
    assert.match(await entry.textContent(), /TX-NR686/);
    await shots(page, 'add');

    const from = calls.length;
    await entry.getByRole('button', { name: 'Add' }).click();
    await until(async () => (await entry.getByRole('button').textContent()) === 'Added', 'the entry added');
    await untilText(page, '. Find it under Devices.');
    const order = calls.slice(from).map((c) => c.call).filter((c) => c === 'PUT remote' || c === 'POST devices');
    assert.deepEqual(order, ['PUT remote', 'POST devices']);
    assert.equal(hub.config().remote?.audio, id, 'the remote keeps its receiver');
    assert.ok(hub.config().devices.some((d) => d.host === '10.77.0.2'));
    await untilState(page, () => document.querySelector('[data-found="10.77.0.2"] button').disabled, 'the entry disabled');

    // The address form: an empty address, then Kodi with its login.
    await page.getByRole('button', { name: 'Add device' }).click();
    await untilText(page, 'Enter the IP address');
    await page.locator('select').first().selectOption('kodi');
    await untilText(page, 'Kodi: Settings > Services > Control');
    await page.getByPlaceholder('192.168.1.50').fill('127.0.0.97');
    await page.getByPlaceholder('kodi').fill('kodi');
    await page.getByPlaceholder('password').fill('s3cret');
    const kodiFrom = calls.length;
    await page.getByRole('button', { name: 'Add device' }).click();
    await untilText(page, 'Added the device. Find it under Devices.');
    const add = calls.slice(kodiFrom).find((c) => c.call === 'POST devices');
    assert.deepEqual(add.body, { driver: 'kodi', host: '127.0.0.97', extra: { user: 'kodi', password: 's3cret' } });
    assert.equal(await page.getByPlaceholder('192.168.1.50').inputValue(), '');
    assert.equal(await page.getByPlaceholder('password').inputValue(), '');
    assert.ok(!calls.some((c) => c.call.includes('s3cret')), 'the password is in no address');
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes('s3cret'));
  });
});

describe('places', { skip: SKIP || netnsMissing() || false }, () => {
  const netns = new Netns();
  let hub, b;
  const home = 'onkyo-10-1-0-50';
  const cabin = 'onkyo-192-168-5-20';
  const room = withHub({
    beforeHub: async () => {
      netns.empty('10.1.0.1/16');
    },
    config: () => ({
      name: 'Test Home',
      devices: [
        { id: home, driver: 'onkyo', host: '10.1.0.50', port: 60128, name: 'Home receiver', extra: {} },
        { id: cabin, driver: 'onkyo', host: '192.168.5.20', port: 60128, name: 'Cabin receiver', extra: {} },
      ],
      meta: { [cabin]: { room: 'Lounge' } },
    }),
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    netns.remove();
  });

  test('lists the networks, names one, opens its devices and confirms a look-alike', async () => {
    const { page } = b;
    const calls = watchApi(page);
    await openDevices(page, hub);
    // After the hub's grace, the devices here did not answer: the current
    // network looks like the stored place but is not taken for it.
    await untilState(page, (S) => S.net.away?.length === 2 && !S.net.checking, 'both devices away', undefined, 60000);
    await untilText(page, 'None of your devices are on this Wi-Fi.');
    await untilText(page, 'This Wi-Fi uses the same addresses as Wi-Fi 10.1.0.0, but none of the devices there answered.');
    // Had they answered from other network cards, the card would say so.
    await state(page, (S) => {
      S.net = { ...S.net, places: S.net.places.map((p) => (p.here ? p : { ...p, otherCards: p.network === '10.1.0.0/16' ? 1 : 0 })) };
    });
    await untilText(page, 'Your device answered with another network card. The hub knows it by the card it had before.');
    assert.ok(!(await textShown(page, 'none of the devices there answered')));

    // Another place: its name, then its away devices.
    const other = page.locator('[data-place="192.168.5.0/24"]');
    await other.getByRole('button', { name: 'Name this place' }).click();
    await other.getByPlaceholder('Name, e.g. Home or Cabin').fill('Cabin');
    await other.getByRole('button', { name: 'Save' }).click();
    await until(async () => (await other.textContent()).includes('Cabin') && (await other.textContent()).includes('1 device · not connected · 192.168.5.x'), 'the named place');
    const net = await (await fetch(`${hub.url}/api/v1/network`)).json();
    assert.equal(net.places.find((p) => p.network === '192.168.5.0/24')?.name, 'Cabin');
    await other.locator('.place-head').click();
    await until(async () => (await other.textContent()).includes('These come back by themselves'), 'the away devices');
    assert.match(await other.locator('.place-devices').textContent(), /Cabin receiver.*Lounge · 192\.168\.5\.20/);
    await shots(page, 'places');

    await page.getByRole('button', { name: 'I\'m on Wi-Fi 10.1.0.0: show its devices' }).click();
    await untilState(page, (S, id) => !S.net.away.includes(id), 'the home receiver back', home);
    assert.ok(calls.some((c) => c.call === 'POST places/confirm' && c.body.network === '10.1.0.0/16'), JSON.stringify(calls));
    await until(() => page.locator(`[data-device="${home}"]`).count(), 'its row in the list');

    // Its page opens from the away list of another place, too.
    if (!(await other.locator('.place-devices').count())) await other.locator('.place-head').click();
    await other.getByText('Cabin receiver').click();
    await untilState(page, (S, id) => S.deviceId === id, 'the cabin receiver\'s page', cabin);
  });
});

// The calls made since `from` for which fn holds, after a marker request:
// the page issues requests in order, so every call it made before the
// marker is seen by then.
async function callsUpTo(page, calls, from, fn) {
  const mark = calls.length;
  await page.evaluate(() => fetch('/api/v1/info?mark'));
  await until(() => calls.slice(mark).some((c) => c.call === 'GET info'), 'the marker request');
  return calls.slice(from).filter(fn);
}

describe('TV pairing and the receiver guard', { skip: SKIP || requirePrograms(FAKE_GOOGLETV) }, () => {
  const rx = new FakeReceiver('127.0.0.99', ['-model', 'TX-RZ840']);
  const tv = new FakeGoogleTV('127.0.0.98', 'Living Room TV');
  const tvId = 'googletv-127-0-0-98';
  let hub, b, rxId;
  const room = withHub({
    fakes: [rx],
    beforeHub: async () => {
      await rx.send('set PWR 01');
      await rx.send('set SLI 2B');
      await rx.send('set NTI Song');
      await tv.start();
      rxId = `onkyo-127-0-0-99-${rx.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [
        { id: rxId, driver: 'onkyo', host: '127.0.0.99', port: rx.port, name: 'Receiver', extra: {} },
        { id: tvId, driver: 'googletv', host: '127.0.0.98', port: 6466, name: 'TV', extra: {} },
      ],
    }),
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    await tv.stop();
  });

  test('a code pairs the TV while the receiver is held where it played', async () => {
    const { page } = b;
    const calls = watchApi(page);
    await page.clock.install();
    await openDevices(page, hub);
    await untilState(page, (S, i) => S.devices[i]?.caps?.input?.current?.toUpperCase() === '2B' && S.devices[i]?.caps?.media?.title === 'Song', 'the receiver playing NET', rxId);
    await untilState(page, (S, i) => S.devices[i]?.caps?.pair?.needed === true, 'the TV to need pairing', tvId);
    await page.locator(`[data-device="${tvId}"]`).click();
    await untilText(page, 'Pair with TV');
    await pauseClock(page);

    const fixes = () => rx.received().filter((m) => m === 'SLI2B').length;
    const plays = () => rx.received().filter((m) => m === 'NTCPLAY').length;
    // The TV switches the receiver to HDMI; the page puts NET back and plays.
    async function hdmi() {
      await rx.send('set SLI 10');
      await rx.send('push SLI10');
      await untilState(page, (S, i) => S.devices[i].caps.input.current === '10', 'the receiver on HDMI', rxId);
    }
    async function fixed(n) {
      await until(() => fixes() === n, `fix ${n}`);
      // The waits after the input and before play start once the input
      // was answered.
      await runClockUntil(page, () => plays() === n, `play ${n}`, 400);
    }

    await page.getByRole('button', { name: 'Show code on the TV' }).click();
    await until(() => tv.shownCode(), 'the TV to show a code');
    await untilText(page, 'Type the code shown on the TV.');
    await shots(page, 'pairing');
    await hdmi();
    await page.clock.runFor(700);
    await fixed(1);
    for (const n of [2, 3]) {
      await hdmi();
      await page.clock.runFor(5000);
      await fixed(n);
    }
    // Three fixes at most.
    let from = calls.length;
    await hdmi();
    await page.clock.runFor(6000);
    assert.deepEqual(await callsUpTo(page, calls, from, (c) => c.call.endsWith('/input')), [], 'a fourth fix');
    assert.equal(fixes(), 3);

    // Cancel closes the box even when the hub refuses.
    await page.route('**/api/v1/devices/*/pair', (route) => route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"TV did not answer"}' }));
    await page.getByText('Cancel (removes the code from the TV)').click();
    await untilText(page, 'Show code on the TV');
    await page.unroute('**/api/v1/devices/*/pair');

    // A new code restarts the guard, which ends after 90 s.
    await rx.send('set SLI 2B');
    await rx.send('push SLI2B');
    await untilState(page, (S, i) => S.devices[i].caps.input.current.toUpperCase() === '2B', 'the receiver back on NET', rxId);
    const before = tv.shownCode();
    await page.getByRole('button', { name: 'Show code on the TV' }).click();
    await until(() => tv.shownCode() && tv.shownCode() !== before, 'a new code');
    await hdmi();
    await page.clock.runFor(700);
    await until(() => fixes() === 4, 'the restarted guard to fix the input');
    // The page must have seen the fix answered before the clock jumps: a
    // guard check during the jump would take the input it still shows for
    // HDMI and fix it again.
    await untilState(page, (S, i) => S.devices[i].caps.input.current.toUpperCase() === '2B', 'the page to see NET again', rxId);
    await page.clock.runFor(91000);
    from = calls.length;
    await hdmi();
    await page.clock.runFor(1400);
    assert.deepEqual(await callsUpTo(page, calls, from, (c) => c.call.endsWith('/input')), [], 'a fix after 90 s');

    // A mistyped code spends the TV's code: the box closes and the card
    // points at a new one.
    let box = page.getByPlaceholder('e.g. 4A7F2C');
    const wrong = tv.shownCode() === '000000' ? '111111' : '000000';
    await box.fill(wrong);
    await box.press('Enter');
    await untilText(page, "That code didn't work, and the TV takes each code only once");
    assert.equal(await box.count(), 0, 'the code box closed');
    await shots(page, 'tv-code-spent');
    const spent = tv.shownCode();
    await page.getByRole('button', { name: 'Show code on the TV' }).click();
    await until(() => tv.shownCode() && tv.shownCode() !== spent, 'a new code after the wrong one');

    // The typed code, in capitals and with a blank between its halves,
    // pairs the TV.
    box = page.getByPlaceholder('e.g. 4A7F2C');
    const code = tv.shownCode();
    await box.fill(`${code.slice(0, 3)} ${code.slice(3)}`.toLowerCase());
    assert.equal(await box.inputValue(), code.toUpperCase());
    await box.press('Enter');
    await untilText(page, 'Paired with TV');
    await untilState(page, (S, i) => S.devices[i].caps.pair.needed === false, 'the TV paired', tvId);

    // A saved MAC address lets the hub wake the TV: the box says so.
    const mac = page.locator('[data-edit="mac"]');
    assert.equal(await mac.getAttribute('placeholder'), 'e.g. 3C:5A:B4:12:34:56');
    await mac.fill('3c:5a:b4:12:34:56');
    await mac.press('Enter');
    await untilText(page, 'Saved. The power button can now turn the TV on from standby.');
    await until(async () => (await mac.getAttribute('placeholder')) === 'Saved: the hub can turn the TV on', 'the saved placeholder');
    assert.equal(await mac.inputValue(), '');
  });
});

describe('a TV that asks on its screen', { skip: SKIP || requirePrograms(FAKE_LGTV) }, () => {
  const tv = new FakeLGTV('127.0.0.101', ['-port', '3000']);
  const id = 'lgtv-127-0-0-101';
  let hub, b;
  const room = withHub({
    beforeHub: async () => {
      await tv.start();
      await tv.send('prompt', 'did: prompt');
    },
    config: () => ({ name: 'Test Home', devices: [{ id, driver: 'lgtv', host: '127.0.0.101', port: 3000, name: 'LG TV', extra: {} }] }),
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    await tv.stop();
  });

  test('is allowed after "Ask the TV"; an unticked app leaves the remote', async () => {
    const { page } = b;
    await openDevices(page, hub);
    await untilState(page, (S, i) => S.devices[i]?.caps?.pair?.needed === true, 'the TV to need pairing', id);
    await page.locator(`[data-device="${id}"]`).click();
    await untilText(page, 'LG TV hasn\'t allowed this hub yet');
    const from = tv.output.length;
    // "Allowed" shows until the TV reports itself paired (the card) and for
    // the toast's 5 s: the page notes it the moment it shows.
    const allowedShown = await watchText(page, 'Allowed');
    await page.getByRole('button', { name: 'Ask the TV' }).click();
    await untilText(page, 'Waiting for Allow on the TV…');
    // Allowed once the TV holds the hub's request on its screen.
    await until(() => /register/.test(tv.output.slice(from)), 'the TV to get the pairing request');
    await tv.send('allow', 'did: allow');
    await until(allowedShown, 'the text "Allowed"').catch(async (e) => {
      throw new Error(`${e.message}: toast ${await state(page, (S) => S.toast)}, fake ${tv.output}`);
    });
    await untilState(page, (S, i) => S.devices[i].caps.pair.needed === false && S.devices[i].caps.apps?.options?.length > 1, 'the TV paired with its apps', id);

    const app = await state(page, (S, i) => S.devices[i].caps.apps.options[0], id);
    const appButton = () => page.locator('.apps .btn', { hasText: app.name }).count();
    assert.equal(await appButton(), 1);
    // Clicked rather than unchecked: a record of the TV sent before the
    // change was stored may tick the box again for a moment.
    const box = page.locator(`[data-app="${app.id}"] input`);
    await box.click();
    await until(async () => (await appButton()) === 0 && !(await box.isChecked()), 'the app gone from the page');
    await until(() => (hub.config().meta?.[id]?.hiddenApps || []).includes(app.id), 'the hidden app stored');
    await page.getByRole('button', { name: 'Remote', exact: true }).click();
    assert.deepEqual(await state(page, (S, [i, a]) => S.devices[i].hiddenApps.includes(a), [id, app.id]), true);
  });

  test('names the other network card at its address beside "Ask the TV"', async () => {
    const { page } = b;
    await openDevices(page, hub);
    await untilState(page, (S, i) => S.devices[i]?.caps?.pair?.needed === false, 'the TV paired', id);
    await page.locator(`[data-device="${id}"]`).click();
    // The record of a paired TV whose address another card holds now, as
    // the live stream brings it.
    await state(page, (S, i) => {
      const d = S.devices[i];
      S.devices[i] = { ...d, online: false, caps: { ...d.caps, pair: { ...d.caps.pair, otherMac: '02:77:00:00:00:0b' } } };
    }, id);
    await untilText(page, 'Another device has LG TV\'s address');
    const warning = page.locator('[data-other-card]');
    assert.match(await warning.textContent(), /127\.0\.0\.101 has the network card \(MAC\) 02:77:00:00:00:0b, not one LG TV was paired on/);
    const card = page.locator('[data-pair-card]', { has: warning });
    assert.equal(await card.getByRole('button', { name: 'Ask the TV' }).count(), 1, 'the warning beside the button');
  });
});

describe('switching a developer-mode Android TV to code pairing', { skip: SKIP }, () => {
  const ok = 'androidtv-127-0-0-103';
  const failing = 'androidtv-127-0-0-104';
  let hub, b;
  const room = withHub({
    config: {
      name: 'Test Home',
      devices: [
        { id: ok, driver: 'androidtv', host: '127.0.0.103', port: 5555, name: 'Bedroom TV', extra: {} },
        { id: failing, driver: 'androidtv', host: '127.0.0.104', port: 5555, name: 'Attic TV', extra: {} },
      ],
      meta: { [ok]: { room: 'Bedroom', hiddenApps: ['com.example.news'] } },
      remote: { audio: '', video: ok },
    },
  });
  before(() => ({ hub, b } = room));

  test('keeps name, room, hidden apps and the remote place; a failed step keeps the old device', async () => {
    const { page } = b;
    await openDevices(page, hub);
    await untilState(page, (S, [a, f]) => S.devices[a] && S.devices[f], 'both TVs listed', [ok, failing]);

    // The name cannot be given to the new device: the old one stays.
    await page.route('**/api/v1/devices/googletv-*', (route) =>
      route.request().method() === 'PATCH' ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"name refused"}' }) : route.continue());
    await page.locator(`[data-device="${failing}"]`).click();
    await page.getByRole('button', { name: 'Switch to code pairing' }).click();
    await untilText(page, 'name refused');
    assert.ok(hub.config().devices.some((d) => d.id === failing), 'the old device stays');
    assert.equal(await state(page, (S) => S.deviceId), failing);
    await page.unroute('**/api/v1/devices/googletv-*');

    await page.getByText('Devices', { exact: true }).first().click();
    await page.locator(`[data-device="${ok}"]`).click();
    await page.getByRole('button', { name: 'Switch to code pairing' }).click();
    const id = 'googletv-127-0-0-103';
    await untilState(page, (S, i) => S.deviceId === i, 'the new device opened', id);
    await until(() => !hub.config().devices.some((d) => d.id === ok), 'the old device deleted');
    const c = hub.config();
    assert.equal(c.devices.find((d) => d.id === id)?.host, '127.0.0.103');
    assert.equal(c.meta[id].name, 'Bedroom TV');
    assert.equal(c.meta[id].room, 'Bedroom');
    assert.deepEqual(c.meta[id].hiddenApps, ['com.example.news']);
    assert.equal(c.remote.video, id);
  });
});
