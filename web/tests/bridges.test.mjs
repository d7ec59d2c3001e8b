// Browser tests of the phone app's bridges against the hub program and the
// fake receiver: a bridge of level 1 updates in the app and offers no
// phone buttons; level 2 tells the app whether the volume buttons go to
// the page, and txVolKey steps the receiver. The hub is the phone app's
// (platform "android") only through the routed "info", "update" and
// "update/apk" answers; everything else is the real hub.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { FAKE_ONKYO, hubMissing, requirePrograms, textShown, until, untilState, untilText, withReceiverHub } from './harness.mjs';

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO);

// A phone app of bridge level `level`; its calls go to window.appCalls.
function phoneApp(level) {
  window.appCalls = [];
  window.TarnixApp = {
    version: () => level,
    install: () => window.appCalls.push('install'),
    volumeKeys: (on) => window.appCalls.push('volumeKeys ' + on),
  };
}

async function asPhoneHub(page, hub) {
  const info = (await hub.api('GET', 'info')).data;
  await page.route('**/api/v1/info', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...info, platform: 'android' }) }));
  await page.route('**/api/v1/update/apk', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"size":5000000}' }));
  await page.route('**/api/v1/update*', (route) => {
    const body = { available: true, current: '1.9.10', latest: '2.0.0', how: 'download', platform: 'android', url: 'https://tarnix.example/app/downloads/Tarnix-android.apk' };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
}

describe('phone-app bridges', { skip: SKIP }, () => {
  const room = withReceiverHub();
  const { rx } = room;
  let hub;
  let b;
  before(() => ({ hub, b } = room));

  test('level 1: the update installs through the app; no phone buttons', async () => {
    const page = await b.context.newPage();
    await asPhoneHub(page, hub);
    await page.addInitScript(phoneApp, 1);
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Version 2.0.0 is available.');
    assert.ok(await textShown(page, 'Do you want to update this app?'));
    assert.equal(await page.locator('[data-card="phone-buttons"]').count(), 0);
    assert.ok(await textShown(page, 'Other phones and tablets'));
    await page.click('text=Update now');
    await until(() => page.evaluate(() => window.appCalls.includes('install')), 'the app install');
    assert.deepEqual(await page.evaluate(() => window.appCalls), ['install'], 'no volume-button calls below level 2');
    await page.close();
  });

  test('level 2: volumeKeys follows the setting and txVolKey steps the receiver', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(phoneApp, 2);
    await page.addInitScript(() => localStorage.setItem('volKeys', 'off'));
    await page.goto(hub.url + '/');
    await untilState(page, (S) => S.conn === 'ok' && S.devices['onkyo-127-0-0-9']?.online, 'the receiver');
    const calls = () => page.evaluate(() => window.appCalls);
    assert.deepEqual(await calls(), ['volumeKeys false'], 'off while the setting is off; no sound device yet');
    await page.getByRole('button', { name: 'Setup', exact: true }).click();
    await untilText(page, 'Phone buttons');
    assert.ok(await textShown(page, "The phone's volume buttons control Onkyo TX-RZ840"));
    await page.check('[data-card="phone-buttons"] input');
    await until(async () => (await calls()).at(-1) === 'volumeKeys true', 'volumeKeys(true)');
    await page.uncheck('[data-card="phone-buttons"] input');
    await until(async () => (await calls()).at(-1) === 'volumeKeys false', 'volumeKeys(false)');
    assert.equal(await page.evaluate(() => localStorage.getItem('volKeys')), 'off');

    const from = rx.output.length;
    const level = await page.evaluate(() => document.getElementById('app').__vue_app__._context.provides.tx.S.devices['onkyo-127-0-0-9'].caps.volume.level);
    await page.evaluate(() => window.txVolKey('up'));
    const want = 'MVL' + (level + 1).toString(16).toUpperCase().padStart(2, '0');
    await until(() => rx.received(from).includes(want), `the receiver to get ${want}`);
    await page.close();
  });
});
