// Browser tests of the receiver panels against the hub program, its
// receiver driver and the fake receiver: the equalizer, where the sound
// plays and the speakers, sound presets saved and applied, the network
// menu and Setup's raw command. Each checks the exact eISCP messages the
// fake received; the pauses between a preset's settings run on the page's
// clock.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { FAKE_ONKYO, FakeReceiver, hubMissing, requirePrograms, pauseClock, runClockUntil, shotIfAsked, state, until, untilState, untilText, withHub } from './harness.mjs';

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO);

// The commands the fake received since `from` whose code is one of
// `codes`, less queries.
function commands(fake, from, codes) {
  return fake.received(from).filter((m) => codes.includes(m.slice(0, 3)) && !m.endsWith('QSTN'));
}

// Waits until the fake received the command; then gives the filtered list.
async function untilCommand(fake, from, codes, last) {
  await until(() => fake.received(from).includes(last), `the receiver to get ${last} (got ${fake.received(from).join(' ')})`);
  return commands(fake, from, codes);
}

// Sets a state of the fake and tells the hub, as the receiver itself does
// when it changes.
async function change(fake, code, value) {
  await fake.send(`set ${code} ${value}`);
  await fake.send(`push ${code}${value}`);
}

describe('receiver panels', { skip: SKIP }, () => {
  const fake = new FakeReceiver('127.0.0.96', ['-model', 'TX-RZ840']);
  let hub, b, page, id, zoneId;

  // The live record of a device in the page.
  const pageDev = (dev) => state(page, (S, i) => S.devices[i], dev);
  const untilPage = (fn, what, arg) => untilState(page, fn, what, arg);

  async function openPage(tab) {
    await state(page, (S, a) => {
      S.tab = a.tab;
      S.deviceId = a.tab === 'devices' ? a.id : '';
    }, { tab, id });
  }

  const room = withHub({
    fakes: [fake],
    beforeHub: async () => {
      await fake.send('set MVL 28');
      id = `onkyo-127-0-0-96-${fake.port}`;
      zoneId = `${id}-zone2`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [{ id, driver: 'onkyo', host: '127.0.0.96', port: fake.port, name: 'Receiver', extra: {} }],
    }),
  });
  before(async () => {
    ({ hub, b } = room);
    page = b.page;
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await pauseClock(page);
    await untilPage((S, a) => S.devices[a.id]?.caps?.tone?.bass === 0 && S.devices[a.zoneId]?.caps?.tone && S.devices[a.id]?.caps?.speakers?.channels?.length, 'the receiver\'s tone and speakers', { id, zoneId });
  });

  test('equalizer on the remote: ready-made settings, a slider and a zone', async () => {
    await openPage('remote');
    const row = page.locator('[data-speakers-row]');
    assert.match(await row.textContent(), /Speakers & equalizer/);
    await row.getByText('Show all').click();
    const eq = page.locator('[data-panel=eq]');
    await eq.waitFor();

    let from = fake.output.length;
    await eq.getByRole('button', { name: 'More bass' }).click();
    assert.deepEqual(await untilCommand(fake, from, ['TFR', 'TSW'], 'TSWB+4'), ['TFRB+6', 'TSWB+4'], 'bass, then the subwoofer; no treble');
    await untilPage((S, i) => S.devices[i].caps.tone.bass === 6 && S.devices[i].caps.tone.sub === 4, 'the receiver\'s report', id);
    await until(async () => /\bon\b/.test(await eq.getByRole('button', { name: 'More bass' }).getAttribute('class')), 'More bass highlighted');
    assert.equal(await eq.locator('[data-band=bass] .rx-band-value').textContent(), '+6');

    from = fake.output.length;
    await eq.locator('[data-band=bass] input').evaluate((el) => {
      el.value = '-3';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    assert.equal(await eq.locator('[data-band=bass] .rx-band-value').textContent(), '−3', 'the moved value shows at once');
    assert.deepEqual(await untilCommand(fake, from, ['TFR', 'TSW'], 'TFRB-3'), ['TFRB-3']);

    await eq.locator('.rx-seg').getByRole('button', { name: 'Zone 2' }).click();
    assert.equal(await eq.locator('[data-band]').count(), 2, 'bass and treble only');
    assert.equal(await eq.getByText('Music Optimizer').count(), 0);
    assert.equal(await eq.getByText('Late night').count(), 0);
    from = fake.output.length;
    await eq.getByRole('button', { name: 'Clear voices' }).click();
    assert.deepEqual(await untilCommand(fake, from, ['TFR', 'TSW', 'ZTN'], 'ZTNT+4'), ['ZTNB-2', 'ZTNT+4']);
    await eq.locator('.rx-seg').getByRole('button', { name: 'Main room' }).click();
    await eq.getByRole('button', { name: 'Flat' }).click();
    await until(() => fake.received(from).includes('TSWB00'), 'the main room flat again');
  });

  test('speakers: zone 2 only while the main room plays HDMI, speaker sets and the centre level', async () => {
    await change(fake, 'SLZ', '10');
    await untilPage((S, z) => S.devices[z]?.caps?.input?.current === '10', 'zone 2 on the main room\'s HDMI input', zoneId);
    await openPage('devices');
    const panel = page.locator('[data-panel=speakers]');
    await panel.waitFor();

    let from = fake.output.length;
    await panel.getByRole('button', { name: 'Zone 2 only' }).click();
    assert.deepEqual(await untilCommand(fake, from, ['PWR', 'AMT', 'ZPW', 'ZMT', 'SLZ'], 'SLZ80'), ['AMTTG', 'ZPW01', 'SLZ80'], 'muted, not switched off; zone 2 on and on the main room\'s sound');
    await until(async () => /\bon\b/.test(await panel.getByRole('button', { name: 'Zone 2 only' }).getAttribute('class')), 'zone 2 only shown');

    from = fake.output.length;
    await panel.getByRole('button', { name: 'Speakers A on' }).click();
    assert.deepEqual(await untilCommand(fake, from, ['SPA', 'SPB'], 'SPA00'), ['SPA00']);
    await panel.getByRole('button', { name: 'Speakers A off' }).waitFor();

    const centre = panel.locator('[data-channel=c]');
    assert.equal(await centre.locator('.rx-speaker-level').textContent(), '+4.0 dB');
    from = fake.output.length;
    await centre.getByRole('button', { name: 'Center down' }).click();
    await until(() => commands(fake, from, ['TCL']).length > 0, 'a TCL line');
    assert.deepEqual(commands(fake, from, ['TCL', 'CTL', 'SWL']), ['TCL000000+07000000000000-06000000000000000'], 'one line with the centre at 3.5 dB');
    await until(async () => (await centre.locator('.rx-speaker-level').textContent()) === '+3.5 dB', 'the centre shown at +3.5 dB');

    // Back to the main room for the other tests.
    from = fake.output.length;
    await panel.getByRole('button', { name: 'Main room only' }).click();
    assert.deepEqual(await untilCommand(fake, from, ['PWR', 'AMT', 'ZPW', 'ZMT', 'SLZ'], 'ZPW00'), ['AMTTG', 'ZPW00']);
  });

  test('sound presets: saved with the volume, applied in order after changes, without volume, deleted', async () => {
    await openPage('devices');
    const card = page.locator('[data-presets=full]');
    await card.getByText('Got the sound just right?').waitFor();

    await card.getByRole('button', { name: 'Save current sound settings' }).click();
    await card.getByPlaceholder('Name, e.g. Movie night').fill('Movie night');
    await card.getByText('Include the volume (40)').click();
    await card.getByRole('button', { name: 'Save' }).click();
    await untilText(page, 'Saved "Movie night"');
    const dev = await pageDev(id);
    const stored = await hub.api('GET', `devices/${id}/presets`);
    assert.equal(stored.status, 200);
    const levels = Object.fromEntries(dev.caps.speakers.channels.map((c) => [c.id, c.level]));
    assert.deepEqual(stored.data.presets, [{
      name: 'Movie night',
      values: { mode: dev.caps.soundmode.current, tone: { bass: 0, treble: 0, sub: 0, lateNight: 0, optimizer: false }, levels, volume: 40 },
    }], 'the list as the page stored it');
    const chip = card.locator('.chip', { hasText: 'Movie night' });
    assert.match(await chip.getAttribute('class'), /\bon\b/, 'the receiver sounds like it');

    // The sound changes on the receiver itself.
    await change(fake, 'TFR', 'B+2T00');
    await change(fake, 'TCL', '000000+07000000000000-02000000000000000');
    await change(fake, 'MVL', '20');
    await change(fake, 'LMD', '0C');
    await untilPage((S, i) => S.devices[i].caps.soundmode.current === '0C' && S.devices[i].caps.volume.level === 32 && S.devices[i].caps.tone.bass === 2, 'the changes shown', id);
    assert.doesNotMatch(await chip.getAttribute('class'), /\bon\b/);

    const codes = ['LMD', 'TFR', 'TSW', 'MOT', 'LTN', 'TCL', 'MVL', 'AMT'];
    const from = fake.output.length;
    await chip.click();
    await until(() => fake.received(from).includes('LMD00'), 'the mode first');
    await untilPage((S, i) => S.devices[i].caps.soundmode.current === '00', 'the mode answered', id);
    assert.deepEqual(commands(fake, from, codes), ['LMD00'], 'nothing more until the pause after the mode ends');
    await untilText(page, 'Setting Movie night…');
    await runClockUntil(page, () => fake.received(from).includes('MVL28'), 'the volume last', 200);
    assert.deepEqual(commands(fake, from, codes), ['LMD00', 'TFRB00', 'TCL000000+07000000000000-06000000000000000', 'MVL28']);
    await runClockUntil(page, () => page.evaluate(() => document.getElementById('app').textContent.includes('Movie night is on')), 'the toast', 200);

    // A preset without the volume leaves the volume where it is.
    await card.getByRole('button', { name: 'Save current sound settings' }).click();
    await card.getByPlaceholder('Name, e.g. Movie night').fill('Music');
    await card.getByRole('button', { name: 'Save' }).click();
    await untilText(page, 'Saved "Music"');
    await change(fake, 'MVL', '10');
    await change(fake, 'TFR', 'B+4T00');
    await untilPage((S, i) => S.devices[i].caps.volume.level === 16 && S.devices[i].caps.tone.bass === 4, 'the new volume and bass', id);
    const again = fake.output.length;
    await card.locator('.chip', { hasText: 'Music' }).click();
    await runClockUntil(page, () => page.evaluate(() => document.getElementById('app').textContent.includes('Music is on')), 'the toast', 200);
    assert.deepEqual(commands(fake, again, codes), ['TFRB00'], 'no MVL');

    // The compact chips on the remote.
    await openPage('remote');
    await page.locator('[data-presets=compact] .chip', { hasText: 'Music' }).waitFor();
    assert.deepEqual(await page.locator('[data-presets=compact] .chip').allTextContents(), ['Movie night', 'Music']);

    await openPage('devices');
    await card.getByText('Edit').click();
    await untilText(page, 'Tap a preset to delete it.');
    await card.locator('.chip', { hasText: 'Music ✕' }).click();
    await untilText(page, 'Deleted "Music"');
    const left = await hub.api('GET', `devices/${id}/presets`);
    assert.deepEqual(left.data.presets.map((p) => p.name), ['Movie night']);
    await card.getByText('Done').click();
  });

  test('network menu: refreshed once, service chips, items and the next page', async () => {
    await openPage('remote');
    await fake.send('list 60');
    await change(fake, 'SLI', '2B');
    await untilPage((S, i) => S.devices[i].caps.input.current === '2B', 'the network input', id);
    const from = fake.output.length;
    await openPage('devices');
    const menu = page.locator('[data-panel=menu]');
    await menu.waitFor();
    // Waits for the element; a failure tells what the fake got and what
    // the page holds.
    const shows = (el) => el.waitFor({ timeout: 60000 }).catch(async (e) => {
      const br = (await pageDev(id)).caps.browse;
      throw new Error(`${e.message}\nreceived: ${fake.received(from).join(' ')}\npage: ${JSON.stringify({ ...br, items: br.items.map((x) => x.i), services: undefined })}`);
    });
    await until(() => fake.received(from).includes('NLTQSTN'), 'the menu refreshed');
    await shows(menu.getByRole('button', { name: 'Station 25' }));
    assert.equal(fake.received(from).filter((m) => m === 'NLTQSTN').length, 1, 'once');
    assert.equal(await menu.locator('.rx-menu-item').count(), 25);
    assert.match(await menu.locator('.chip', { hasText: 'TuneIn' }).getAttribute('class'), /\bon\b/, 'the current service');

    const more = menu.getByRole('button', { name: 'Show the next 25 of 60' });
    await more.click();
    await shows(menu.getByRole('button', { name: 'Station 50' }));
    await shows(menu.getByRole('button', { name: 'Show the next 10 of 60' }));

    let at = fake.output.length;
    await menu.locator('.chip', { hasText: 'Deezer' }).click();
    assert.deepEqual(await untilCommand(fake, at, ['NSV', 'SLI'], 'NSV120'), ['NSV120'], 'the service code; the input is already NET');

    at = fake.output.length;
    await menu.getByRole('button', { name: 'Station 3', exact: true }).click();
    await until(() => commands(fake, at, ['NLA']).some((m) => m.startsWith('NLAI')), 'the item opened');
    assert.match(commands(fake, at, ['NLA']).find((m) => m.startsWith('NLAI')), /^NLAI[0-9A-F]{4}[0-9A-F]{2}0002----$/);

    // A title line from the receiver shows live, as text.
    await fake.send('push NLT0E010000003C0100000000<b>Jazz</b> & more');
    await untilText(page, '<b>Jazz</b> & more');
    assert.equal(await menu.locator('.rx-menu-title b').textContent(), '<b>Jazz</b> & more');
    await change(fake, 'SLI', '10');
  });

  // What it must show at phone size: the receiver's "Type to search" box
  // has the voice button, and heard words go to the receiver's keyboard.
  test('at phone size: the receiver\'s search box has the voice button', async () => {
    await change(fake, 'SLI', '2B');
    const voice = await b.context.newPage();
    await voice.setViewportSize({ width: 390, height: 844 });
    // The phone app's recognizer hears "jazz" (as a microtask: the
    // context's clock is paused).
    await voice.addInitScript(() => {
      window.TarnixVoice = { listen() { queueMicrotask(() => window.txVoice('jazz')); } };
    });
    let from = fake.output.length;
    await voice.goto(`http://localhost:${hub.port}/`);
    await untilState(voice, (S, i) => S.conn === 'ok' && S.devices[i]?.caps?.input?.current === '2B', 'the network input', id);
    await state(voice, (S, i) => {
      S.tab = 'devices';
      S.deviceId = i;
    }, id);
    const menu = voice.locator('[data-panel=menu]');
    await menu.waitFor();
    await until(() => fake.received(from).includes('NLTQSTN'), 'the menu refreshed');
    await fake.send('push NLT0E4100000003020000000000Search');
    const box = menu.getByPlaceholder('Type to search');
    await until(() => box.count(), 'the receiver\'s search box');
    from = fake.output.length;
    await menu.getByRole('button', { name: 'Search by voice' }).click();
    await until(() => fake.received(from).includes('NKYjazz'), 'the heard words at the receiver');
    await shotIfAsked(voice, 'receiver-search-voice');
    await change(fake, 'SLI', '10');
    await voice.close();
  });

  test('Setup\'s raw command goes to the receiver', async () => {
    await openPage('setup');
    const box = page.locator('[data-card=advanced]');
    await box.getByPlaceholder('e.g. PWRQSTN').fill(' pwrqstn ');
    const from = fake.output.length;
    await box.getByRole('button', { name: 'Send' }).click();
    await until(() => fake.received(from).includes('PWRQSTN'), 'the raw command');
    const name = (await pageDev(id)).name;
    await until(async () => (await box.locator('[data-raw-said]').textContent()) === `Sent to ${name}`, 'the line below');
  });
});

describe('raw command without a receiver', { skip: SKIP }, () => {
  let hub, b;
  const room = withHub({
    config: { name: 'Test Home', devices: [] },
  });
  before(() => ({ hub, b } = room));

  test('says so', async () => {
    const { page } = b;
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S) => S.conn === 'ok', 'connected');
    await state(page, (S) => (S.tab = 'setup'));
    const box = page.locator('[data-card=advanced]');
    await box.getByPlaceholder('e.g. PWRQSTN').fill('PWRQSTN');
    await box.getByRole('button', { name: 'Send' }).click();
    await until(async () => (await box.locator('[data-raw-said]').textContent()) === 'No receiver added', 'the line below');
  });
});
