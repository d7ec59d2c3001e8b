// Browser tests of the Remote tab's other households, against the hub
// program and the fake device programs: only lights and plugs, devices
// stored on another network, no devices at all, a player whose keys hold
// "settings", and a receiver playing the linked music service's song.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { FAKE_KODI, FAKE_ONKYO, FAKE_SHELLY, FAKE_SPOTIFY, FakeReceiver, FakeTool, browser, hubMissing, linkMusic, requirePrograms, pauseClock, runClockUntil, shot, state, textShown, until, untilState, untilText, withHub } from './harness.mjs';

const SKIP = hubMissing() || false;

// A page of the hub on the paused fake clock, once cond(S) holds.
async function openRemote(b, hub, cond, what, arg) {
  const page = await b.context.newPage();
  await page.clock.install();
  await page.goto(`http://localhost:${hub.port}/`);
  await untilState(page, cond, what, arg);
  await pauseClock(page);
  return page;
}

describe('remote with only lights and plugs', { skip: SKIP || requirePrograms(FAKE_SHELLY) || false }, () => {
  const dimmer = new FakeTool(FAKE_SHELLY, '127.0.0.97', ['-fixture', 'gen1-shellydimmer2-98CDAC0D01BB.json'], 'fake Shelly');
  const plug = new FakeTool(FAKE_SHELLY, '127.0.0.98', [], 'fake Shelly');
  let hub, b, ids;
  const room = withHub({
    fakes: [dimmer, plug],
    beforeHub: async () => {
      ids = [`shelly-dimmer-${dimmer.port}`, `shelly-plug-${plug.port}`];
    },
    config: () => ({
      name: 'Test Home',
      devices: [
        { id: ids[0], driver: 'shelly', host: dimmer.addr, port: dimmer.port, name: 'Sofa lamp', extra: {} },
        { id: ids[1], driver: 'shelly', host: plug.addr, port: plug.port, name: 'Fan', extra: {} },
      ],
    }),
  });
  before(() => ({ hub, b } = room));

  test('lights and plugs show without pills or the empty card, and a tap switches one', async () => {
    await dimmer.send('on', 'output on');
    await dimmer.send('brightness 40');
    const page = await openRemote(b, hub, (S, i) => i.every((id) => S.devices[id]?.online), 'both online', ids);
    await untilText(page, 'Lights and plugs');
    assert.equal(await page.locator('.pill').count(), 0);
    assert.equal(await textShown(page, 'No devices yet.'), false);
    assert.ok(await textShown(page, 'Tap to switch on or off. Dimming: open it under Devices.'));
    const lamp = page.locator(`[data-switch="${ids[0]}"]`);
    await until(async () => (await lamp.textContent()).includes('40%'), 'the lamp at 40%');
    assert.deepEqual(await shot(page, 'remote-lights'), []);

    const fan = page.locator(`[data-switch="${ids[1]}"]`);
    const wasOn = await state(page, (S, id) => S.devices[id].caps.power.on, ids[1]);
    const from = plug.output.length;
    await fan.click();
    await until(() => plug.received(from).length > 0, 'the plug to be asked');
    await untilState(page, (S, a) => S.devices[a.id].caps.power.on === !a.wasOn, 'the fan switched', { id: ids[1], wasOn });
    await page.close();
  });

  test('a long press opens the lamp\'s page, where "−", "+" and "50%" set its brightness', async () => {
    await dimmer.send('on', 'output on');
    await dimmer.send('brightness 40');
    const page = await openRemote(b, hub, (S, id) => S.devices[id]?.caps?.brightness?.level === 40, 'the lamp at 40', ids[0]);
    const sent = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith(`/devices/${ids[0]}/brightness`)) sent.push(r.postDataJSON());
    });
    await page.locator(`[data-switch="${ids[0]}"]`).click({ button: 'right' });
    const block = page.locator('.light-block');
    await until(() => block.isVisible(), 'the lamp\'s page');
    const level = () => block.locator('[data-light-level]').textContent();
    assert.equal(await level(), '40%');
    const from = dimmer.output.length;
    await block.getByRole('button', { name: 'Brighter' }).click();
    assert.equal(await level(), '50%');
    await block.getByRole('button', { name: 'Dimmer' }).click();
    assert.equal(await level(), '40%');
    await block.getByRole('button', { name: '50%' }).click();
    assert.equal(await level(), '50%');
    await until(() => sent.length === 3, 'three levels sent');
    assert.deepEqual(sent, [50, 40, 50].map((value) => ({ action: 'set', value })));
    await until(async () => (await hub.api('GET', 'devices')).data.devices.find((d) => d.id === ids[0])?.caps?.brightness?.level === 50, 'the lamp at 50');
    assert.ok(dimmer.received(from).some((r) => r.includes('brightness=50')), dimmer.received(from).join('\n'));
    await page.close();
  });
});

describe('remote with devices on another network only', { skip: SKIP }, () => {
  let hub, b;
  // An address on no network of this machine's (test) namespace.
  const room = withHub({
    config: {
      name: 'Test Home',
      devices: [{ id: 'onkyo-away', driver: 'onkyo', host: '192.0.2.10', port: 60128, name: 'Cabin receiver', extra: {} }],
    },
  });
  before(() => ({ hub, b } = room));

  test('off Wi-Fi, the away card says so and offers no search', async () => {
    const page = await openRemote(b, hub, (S) => (S.net.away || []).includes('onkyo-away'), 'the receiver away');
    await untilText(page, "You're not on Wi-Fi right now.");
    assert.ok(await textShown(page, 'Your device is on another network and will be back when you are.'));
    assert.ok(await textShown(page, 'Your Wi-Fi networks'));
    assert.equal(await page.getByRole('button', { name: 'Search this Wi-Fi' }).count(), 0);
    assert.equal(await page.locator('.pill').count(), 0);
    assert.equal(await textShown(page, 'No devices yet.'), false);
    assert.deepEqual(await shot(page, 'remote-away'), []);
    await page.close();
  });
});

describe('remote with a lamp here and a receiver away', { skip: SKIP || requirePrograms(FAKE_SHELLY) || false }, () => {
  const lamp = new FakeTool(FAKE_SHELLY, '127.0.0.103', [], 'fake Shelly');
  let hub, b, lampId;
  const room = withHub({
    fakes: [lamp],
    beforeHub: async () => {
      lampId = `shelly-lamp-${lamp.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [
        { id: lampId, driver: 'shelly', host: lamp.addr, port: lamp.port, name: 'Lamp', extra: {} },
        { id: 'onkyo-away', driver: 'onkyo', host: '192.0.2.10', port: 60128, name: 'Cabin receiver', extra: {} },
      ],
    }),
  });
  before(() => ({ hub, b } = room));

  test('at phone size: no away card while a device of this network is listed', async () => {
    const page = await openRemote(b, hub, (S, id) => S.devices[id]?.online && (S.net.away || []).includes('onkyo-away'), 'the lamp here, the receiver away', lampId);
    await page.setViewportSize({ width: 390, height: 844 });
    await untilText(page, 'Lights and plugs');
    assert.equal(await page.locator('.away-card').count(), 0);
    assert.equal(await textShown(page, 'None of your devices are on this Wi-Fi.'), false);
    assert.equal(await textShown(page, "You're not on Wi-Fi right now."), false);
    assert.deepEqual(await shot(page, 'remote-lamp-here'), []);
    await page.close();
  });
});

describe('remote without devices', { skip: SKIP }, () => {
  let hub, b;
  const room = withHub({
    config: { name: 'Test Home', devices: [] },
  });
  before(() => ({ hub, b } = room));

  test('"No devices yet." leads to the Devices tab\'s add view', async () => {
    const page = await openRemote(b, hub, (S) => S.conn === 'ok', 'the page connected');
    await untilText(page, 'No devices yet.');
    assert.ok(await textShown(page, 'Add your receiver, TV or player to build the remote.'));
    await page.getByRole('button', { name: 'Find devices' }).click();
    await untilState(page, (S) => S.tab === 'devices' && S.addMode, 'the add view');
    await page.close();
  });
});

describe('remote with a player that has a settings key', { skip: SKIP || requirePrograms(FAKE_KODI) || false }, () => {
  const kodi = new FakeTool(FAKE_KODI, '127.0.0.103', [], 'fake Kodi');
  let hub, b, id;
  const room = withHub({
    fakes: [kodi],
    beforeHub: async () => {
      id = `kodi-127-0-0-103-${kodi.port}`;
    },
    config: () => ({ name: 'Test Home', devices: [{ id, driver: 'kodi', host: kodi.addr, port: kodi.port, name: 'Media centre', extra: {} }] }),
  });
  before(() => ({ hub, b } = room));

  test('the gear reads Settings and sends it; a film\'s position moves and letting go of the slider seeks', async () => {
    await kodi.send('play player-getitem-movie.json 60 7200', 'playing');
    const page = await openRemote(b, hub, (S, i) => S.devices[i]?.online && S.devices[i].caps?.media?.duration, 'the film playing', id);
    const gear = page.locator('[data-gear]');
    assert.equal((await gear.textContent()).trim(), 'Settings');
    let from = kodi.output.length;
    await gear.click();
    await until(() => kodi.received(from).some((r) => r.includes('GUI.ActivateWindow') && r.includes('settings')), 'the settings window at Kodi');

    const elapsed = () => page.locator('.playback .seek-row .time').first().textContent();
    // The fake's position stands still while it plays, so each of the hub's
    // reports (stamped in real time) takes back what the page's paused clock
    // has not moved: on a slow machine one 3 s step can be taken back whole.
    const first = await elapsed();
    let moved = false;
    for (let i = 0; i < 5 && !moved; i++) {
      await page.clock.runFor(3000);
      moved = (await elapsed()) !== first;
    }
    assert.ok(moved, 'the position moves on');
    assert.equal(await page.locator('.playback .seek-row .time').nth(1).textContent(), '2:00:00');
    from = kodi.output.length;
    await page.getByRole('slider', { name: 'Position' }).evaluate((el) => {
      el.value = '600';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await until(() => kodi.received(from).some((r) => r.includes('Player.Seek')), 'the seek at Kodi');
    await page.close();
  });
});

describe('remote with a receiver playing the music service\'s song', { skip: SKIP || requirePrograms(FAKE_ONKYO, FAKE_SPOTIFY) || false }, () => {
  const receiver = new FakeReceiver('127.0.0.101', ['-model', 'TX-RZ840']);
  const music = new FakeTool(FAKE_SPOTIFY, '127.0.0.102', [], 'fake Spotify');
  let hub, b, rid;
  const env = {};
  const room = withHub({
    fakes: [receiver, music],
    beforeHub: async () => {
      await receiver.send('set PWR 01');
      await receiver.send('set SLI 2B');
      for (const m of music.output.matchAll(/^(TX_SPOTIFY_\w+)=(\S+)$/gm)) env[m[1]] = m[2];
      rid = `onkyo-127-0-0-101-${receiver.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [{ id: rid, driver: 'onkyo', host: receiver.addr, port: receiver.port, name: 'Receiver', extra: {} }],
    }),
    env,
    // Links the account as the sign-in page would: the service sends the
    // browser back with a code, which the page hands to the hub.
    afterHub: async (hub) => {
      const clientId = /Client ID ([^)]+)\)/.exec(music.output)[1];
      await linkMusic(hub, clientId);
    },
  });
  before(() => ({ hub, b } = room));

  test('the song with the same name shows its artists and moving position, and seeks through the service', async () => {
    for (const [code, value] of [['NST', 'P--'], ['NTI', 'Night Drive (Radio Edit)']]) {
      await receiver.send(`set ${code} ${value}`);
      await receiver.send(`push ${code}${value}`);
    }
    const page = await openRemote(b, hub, (S, id) => S.devices[id]?.online && S.devices[id].caps?.media?.title, 'the receiver playing a title', rid);
    // The song's picture is on the service's servers; the test keeps it off the network.
    await page.route('https://i.scdn.example/**', (r) => r.abort());
    await page.clock.runFor(5000);
    const block = page.locator('.playback .now-playing');
    await until(async () => (await block.count()) && (await block.textContent()).includes('Nova Lane'), 'the song\'s artists');
    assert.match(await block.textContent(), /Night Drive \(Radio Edit\)/);
    const elapsed = () => page.locator('.playback .seek-row .time').first().textContent();
    // The fake's position stands still while it plays, so each of the hub's
    // reports (stamped in real time) takes back what the page's paused clock
    // has not moved: on a slow machine one 3 s step can be taken back whole.
    const first = await elapsed();
    let moved = false;
    for (let i = 0; i < 5 && !moved; i++) {
      await page.clock.runFor(3000);
      moved = (await elapsed()) !== first;
    }
    assert.ok(moved, 'the position moves on');
    assert.equal(await page.locator('.playback .seek-row .time').nth(1).textContent(), '3:20');

    const slider = page.getByRole('slider', { name: 'Position' });
    assert.ok(await slider.isEnabled());
    const from = music.output.length;
    await slider.evaluate((el) => {
      el.value = '120';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await until(() => music.received(from).some((r) => r.startsWith('PUT /v1/me/player/seek') && r.includes('position_ms=120000')), 'the seek at the service');
    await page.close();
  });

  // A hung music service must not pile up the page's asks: the next one
  // goes only once the last has answered, and the account status is asked
  // one at a time too.
  test('at phone size: the playback block asks what plays again only after the last ask answered', async () => {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 390, height: 844 });
    let nows = 0;
    let held = null;
    await page.route('**/api/v1/spotify/now', (route) => {
      nows++;
      held = route;
    });
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S, id) => S.devices[id]?.online && S.devices[id].caps?.media?.title, 'the receiver playing a title', rid);
    await pauseClock(page);
    await until(() => nows === 1, 'the first ask');
    await page.clock.runFor(30000);
    assert.equal(nows, 1, 'no second ask while the first is unanswered');
    await held.fulfill({ status: 200, contentType: 'application/json', body: '{"playing":false}' });
    await page.clock.runFor(4900);
    assert.equal(nows, 1, 'the next ask waits 5 s after the answer');
    await runClockUntil(page, () => nows === 2, 'the next ask', 200);
    await page.close();
  });
});
