// Browser tests against the hub program of what the household is told
// about its settings: when the settings were reset and where the old file
// was kept (in Setup, and on every screen of the empty home until the
// household dismisses it, restarts included), and a change the hub cannot
// save shows the hub's error where it was made. A folder in place of the save's companion
// file makes every save fail (also for root, unlike a file mode).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Hub, browser, hubMissing, state, until, untilState, untilText } from './harness.mjs';

const SKIP = hubMissing() || false;

describe('settings', { skip: SKIP }, () => {
  let b;
  const hubs = [];
  before(async () => {
    b = await browser();
  });
  after(async () => {
    await b?.close();
    for (const h of hubs) await h.cleanup();
  });

  async function startHub(config, damaged) {
    const hub = new Hub(config);
    hubs.push(hub);
    if (damaged !== undefined) fs.writeFileSync(path.join(hub.dir, 'hub.json'), damaged);
    await hub.start();
    return hub;
  }

  async function open(hub, tab) {
    const page = await b.context.newPage();
    await page.addInitScript((t) => localStorage.setItem('tab', t), tab);
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S) => S.conn === 'ok', 'the page to connect');
    return page;
  }

  test('a hub whose settings file could not be read says so, with the kept file, until dismissed', async () => {
    const hub = await startHub(null, '{"name": "Den", "devices": [');
    const kept = path.join(hub.dir, 'hub.json.bad');
    const keptText = kept.replace(/[.\\/]/g, '\\$&');
    assert.equal((await hub.api('GET', 'settings')).data.reset_kept, kept);
    const page = await open(hub, 'setup');
    await untilText(page, 'The settings were reset');
    const line = page.locator('[data-reset]');
    assert.equal(await line.count(), 1);
    assert.match(await line.textContent(), new RegExp(`kept as ${keptText}$`));
    await page.close();

    // After a restart the empty Remote and Devices tabs still tell it.
    await hub.stop();
    await hub.start();
    for (const tab of ['remote', 'devices']) {
      const p = await open(hub, tab);
      await untilText(p, 'No devices yet.');
      const notice = p.locator('[data-reset-notice]');
      await until(async () => (await notice.count()) === 1, `the notice on the ${tab} tab`);
      assert.match(await notice.textContent(), new RegExp(`The settings were reset: .* kept as ${keptText}\\.`));
      await p.close();
    }
    // Dismissed on one screen, it is gone from the others too.
    const remote = await open(hub, 'remote');
    const notice = remote.locator('[data-reset-notice]');
    await until(async () => (await notice.count()) === 1, 'the notice');
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await until(async () => (await notice.count()) === 0, 'the notice gone');
    assert.deepEqual((await hub.api('GET', 'settings/reset')).data, {});
    const devices = await open(hub, 'devices');
    await untilState(devices, (S) => S.reset !== null, 'the notice asked for');
    await untilText(devices, 'No devices yet.');
    assert.equal(await devices.locator('[data-reset-notice]').count(), 0);
    await remote.close();
    await devices.close();

    // A hub started on good settings says nothing of the kind.
    const good = await startHub({ name: 'Test Home' });
    assert.equal((await good.api('GET', 'settings')).data.reset_kept, undefined);
    const calm = await open(good, 'setup');
    await untilState(calm, (S) => !!S.settings, 'the settings loaded');
    await untilText(calm, 'Paired devices');
    assert.equal(await calm.locator('[data-reset]').count(), 0);
    await calm.close();
  });

  test('a rename and a removal that cannot be saved show the hub\'s error', async () => {
    const id = 'kodi-127-0-0-97';
    const hub = await startHub({
      name: 'Test Home',
      devices: [{ id, driver: 'kodi', host: '127.0.0.97', name: 'Den Kodi', extra: {} }],
    });
    const page = await open(hub, 'devices');
    await page.locator('[data-device]').first().click();
    const nameBox = page.locator('[data-edit="name"]');
    await untilState(page, (S, i) => S.deviceId === i, 'the device page', id);

    fs.mkdirSync(path.join(hub.dir, 'hub.json.tmp'));
    const refused = await hub.api('PATCH', `devices/${id}`, { room: 'Den' });
    assert.equal(refused.status, 400);
    const said = refused.data.error;
    assert.match(said, /hub\.json\.tmp/);

    await nameBox.fill('Big Kodi');
    await nameBox.press('Enter');
    await untilState(page, (S, t) => S.toast === t, 'the save\'s error in the toast', said);
    assert.equal(await page.getByRole('alert').textContent(), said);
    // The change holds while the hub runs.
    await untilState(page, (S, i) => S.devices[i]?.name === 'Big Kodi', 'the new name', id);
    await state(page, (S) => { S.toast = ''; });

    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove from hub' }).click();
    await untilState(page, (S, t) => S.toast === t, 'the removal\'s error in the toast', said);
    await untilState(page, (S, i) => !S.devices[i], 'the device gone while the hub runs', id);

    // Once the folder can be written again, the next change saves both.
    fs.rmdirSync(path.join(hub.dir, 'hub.json.tmp'));
    assert.equal((await hub.api('PUT', 'settings', { name: 'Test Home 2' })).status, 200);
    assert.equal(hub.config().devices, null);
    await page.close();
  });
});
