// Browser tests of the web app through what a screen reader and a
// keyboard meet, in the living room of livingroom.mjs: an unpaired TV never
// looks on; the focus never falls to the page's top when its control goes
// away; a run's steps and a timer just set are said in live regions;
// controls name what they act on, two devices of one name told apart; and
// long names are shown whole on the phone.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { SIZES, focused, until, untilState, untilText } from './harness.mjs';
import { livingRoom, roomMissing, untilFocusOn } from './livingroom.mjs';

// From now on, notes each text that a live region already on the page
// takes (window.said), as a screen reader would say it.
function listenToLiveRegions(page) {
  return page.evaluate(() => {
    window.said = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const at = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const region = at && at.closest('[role="status"], [role="alert"], [aria-live]');
        if (region && region.getAttribute('aria-live') !== 'off') window.said.push(region.textContent.trim());
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

describe('the living room for a screen reader and a keyboard', { skip: roomMissing() }, () => {
  const room = livingRoom();
  let hub, ids, rx, gtv, openPage, openDevicePage, hubDevice;
  before(() => ({ hub, ids, rx, gtv, openPage, openDevicePage, hubDevice } = room));

  test('an unpaired TV shows none of its placeholders as state', async () => {
    for (const size of SIZES) {
      const page = await openPage(size, 'devices');
      const row = page.locator(`[data-device="${ids.lg}"]`);
      await until(async () => (await row.locator('.dev-status').textContent()).includes('Needs pairing'), 'the LG row saying it needs pairing');
      assert.equal(await row.locator('.dot').getAttribute('class'), 'dot grey', 'the row\'s dot');
      assert.equal(await row.locator('.kind').getAttribute('class'), 'kind', 'the row\'s icon unlit');
      const rowPower = row.getByRole('button', { name: /^Power, / });
      assert.equal(await rowPower.getAttribute('aria-pressed'), 'false');
      assert.doesNotMatch(await rowPower.getAttribute('class'), /\blit\b/);

      await row.locator('.dev-open').click();
      const lgPage = page.locator(`[data-page="${ids.lg}"]`);
      await lgPage.waitFor();
      assert.equal(await lgPage.locator('.dev-head .dot').getAttribute('class'), 'dot grey', 'the page\'s dot');
      const pagePower = lgPage.locator('.dev-head').getByRole('button', { name: /^Power, / });
      assert.equal(await pagePower.getAttribute('aria-pressed'), 'false');
      assert.doesNotMatch(await pagePower.getAttribute('class'), /\blit\b/);
      const values = await lgPage.locator('[data-vol-value]').allTextContents();
      assert.deepEqual(values.filter((v) => v.trim() !== ''), [], 'no volume shown');
      assert.ok(!(await lgPage.textContent()).includes('Volume 0'));
      for (const key of await lgPage.locator('.vol-keys button').all()) assert.ok(await key.isDisabled(), 'the volume keys wait for pairing');
      await page.close();
    }
    // The LG as the remote's screen: its pill.
    assert.equal((await hub.api('PUT', 'remote', { audio: ids.rx, video: ids.lg })).status, 200);
    try {
      const page = await openPage(SIZES[0]);
      const pill = page.locator(`[data-pill="${ids.lg}"]`);
      await until(async () => (await pill.count()) && (await pill.locator('.pill-status').textContent()) === 'Needs pairing', 'the LG pill');
      assert.equal(await pill.locator('.dot').getAttribute('class'), 'dot grey', 'the pill\'s dot');
      const power = pill.getByRole('button', { name: /^Power, / });
      assert.equal(await power.getAttribute('aria-pressed'), 'false');
      assert.doesNotMatch(await power.getAttribute('class'), /\blit\b/);
      await page.close();
    } finally {
      assert.equal((await hub.api('PUT', 'remote', { audio: ids.rx, video: ids.roku })).status, 200);
    }
  });

  test('the focus goes to the new view or the next control, never to the page\'s top', async () => {
    for (const size of SIZES) {
      const page = await openPage(size, 'devices');
      // A device page by keyboard, and back.
      await page.locator(`[data-device="${ids.rx}"] .dev-open`).focus();
      await page.keyboard.press('Enter');
      await untilFocusOn(page, `[data-page="${ids.rx}"] h1`, 'the focus on the device page\'s heading');
      await page.locator(`[data-page="${ids.rx}"] a.back`).focus();
      await page.keyboard.press('Enter');
      await untilFocusOn(page, `[data-device="${ids.rx}"] .dev-open`, 'the focus back on the receiver\'s row');

      // An album, and back.
      await page.getByRole('button', { name: 'Remote', exact: true }).click();
      await page.getByRole('searchbox', { name: 'Search Spotify' }).fill('song');
      const album = page.locator('.music-open', { hasText: 'Album Q' });
      await album.focus();
      await page.keyboard.press('Enter');
      await untilFocusOn(page, '.music-head h2', 'the focus on the album\'s name');
      await page.locator('.music-head button[aria-label^="Back"]').focus();
      await page.keyboard.press('Enter');
      await untilFocusOn(page, '.music-open[aria-label^="Album Q,"]', 'the focus back on the album\'s row');

      // The timer's Cancel closes its card.
      await page.locator('[data-timer-link]').click();
      await page.getByRole('button', { name: '15 min' }).click();
      const cancel = page.locator('.timer-card').getByRole('button', { name: 'Cancel' });
      await cancel.focus();
      await page.keyboard.press('Enter');
      await untilFocusOn(page, '[data-timer-link]', 'the focus on the timer link');

      // Save in the editor: the focus goes to the saved activity.
      await page.getByRole('button', { name: 'Add activity' }).click();
      await page.getByRole('button', { name: 'Use what\'s on now' }).click();
      const name = `Evening ${size.tag}`;
      await page.getByPlaceholder('Movie night').fill(name);
      await page.locator('.act-editor').getByRole('button', { name: 'Save' }).focus();
      await page.keyboard.press('Enter');
      const savedId = await until(async () => (await hub.api('GET', 'activities')).data.activities.find((a) => a.name === name)?.id, 'the activity saved');
      await untilFocusOn(page, `[data-activity="${savedId}"]`, 'the focus on the saved activity');
      const saved = (await hub.api('GET', 'activities')).data.activities;
      assert.equal((await hub.api('PUT', 'activities', { activities: saved.filter((a) => a.name !== name) })).status, 200);
      await page.close();
    }
  });

  test('removing a device or a paired phone asks first and keeps the focus', async () => {
    const phone = 'Hall phone';
    assert.equal((await hub.api('POST', 'pair/start', { name: phone })).status, 200);
    const { code } = (await hub.api('GET', 'pair/pending')).data;
    assert.equal((await hub.api('POST', 'pair', { code, name: phone })).status, 200);
    // A device with nothing behind it, to remove.
    const added = await hub.api('POST', 'devices', { driver: 'shelly', host: '127.0.0.99', port: 9 });
    assert.equal(added.status, 200, JSON.stringify(added.data));
    const spare = added.data.id;

    const page = await openPage(SIZES[0], 'setup');
    const remove = page.getByRole('button', { name: `Remove ${phone}` });
    await remove.waitFor();
    // Dismissed, the phone stays.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await remove.click();
    await until(() => asked, 'the question');
    assert.equal(asked, `Remove ${phone} from the hub?`);
    assert.ok((await hub.api('GET', 'settings')).data.tokens.some((t) => t.name === phone), 'the phone stays when not confirmed');
    page.once('dialog', (d) => d.accept());
    await remove.focus();
    await page.keyboard.press('Enter');
    await until(async () => !(await hub.api('GET', 'settings')).data.tokens.some((t) => t.name === phone), 'the phone removed');
    await until(async () => !(await remove.count()), 'its row to go');
    await until(async () => !(await focused(page)).body, 'the focus on the next control');

    await openDevicePage(page, spare);
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove from hub' }).focus();
    await page.keyboard.press('Enter');
    await untilFocusOn(page, '.dev-list h1', 'the focus on the list\'s heading');
    await page.close();
  });

  test('a running activity\'s steps and a timer just set are said', async () => {
    const act = { name: 'Lamps', icon: 'light', audio: '', video: '', steps: [
      { device: ids.lamp2, cap: 'power', action: 'on' },
      { device: ids.lamp2, cap: 'power', action: 'off' },
      { device: ids.lamp2, cap: 'power', action: 'on' },
      { device: ids.lamp2, cap: 'power', action: 'off' },
    ] };
    const put = await hub.api('PUT', 'activities', { activities: [act] });
    assert.equal(put.status, 200, JSON.stringify(put.data));
    const page = await openPage(SIZES[0]);
    try {
      await untilState(page, (S) => S.activities?.length === 1, 'the activity');
      await listenToLiveRegions(page);
      await page.getByRole('button', { name: 'Lamps' }).click();
      await untilState(page, (S) => S.activity?.name === 'Lamps' && S.activity.running === false, 'the run to end');
      await until(() => page.evaluate(() => window.said.some((t) => /\(\d\/4\)/.test(t))), 'a step said');

      await page.locator('[data-timer-link]').click();
      await page.getByRole('button', { name: '45 min' }).click();
      await until(() => page.evaluate(() => window.said.includes('Everything turns off in 45 min.')), 'the timer said');
      await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    } finally {
      assert.equal((await hub.api('PUT', 'activities', { activities: [] })).status, 200);
      await page.close();
    }
  });

  test('controls name what they act on', async () => {
    const page = await openPage(SIZES[0]);
    // Each song's queue key, the remote's two sources.
    await page.getByRole('searchbox', { name: 'Search Spotify' }).fill('song');
    await untilText(page, 'Song M');
    const queue = await page.locator('.music-row button[title="Add to queue"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(queue, ['Add to queue: Song K', 'Add to queue: Song L', 'Add to queue: Song M']);
    const sources = await page.locator('[data-screen="remote"] .volume-card select').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.ok(sources.length >= 2 && new Set(sources).size === sources.length, `the lists told apart: ${sources.join(', ')}`);

    // Two TVs of one name: the pill and the rows tell them apart.
    const tree = await page.locator('[data-screen="remote"] .pills').ariaSnapshot();
    assert.match(tree, /button "Living Room TV \(127\.0\.0\.92\), /, tree);
    assert.match(tree, /button "Power, Living Room TV \(127\.0\.0\.92\)"/, tree);

    // The dial: its name, its arrow keys and its full-size "Done".
    const level0 = (await hubDevice(ids.rx)).caps.volume.level;
    await page.getByRole('button', { name: 'Volume dial, Onkyo TX-NR676E', exact: true }).click();
    const dialog = page.getByRole('dialog');
    assert.equal(await dialog.getAttribute('aria-label'), 'Volume, Onkyo TX-NR676E');
    const slider = dialog.getByRole('slider');
    await untilFocusOn(page, '[role="slider"]', 'the focus on the dial');
    const from = Number(await slider.getAttribute('aria-valuenow'));
    const sent = rx.output.length;
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowRight');
    await until(async () => Number(await slider.getAttribute('aria-valuenow')) > from, 'the dial to turn up');
    await until(() => rx.received(sent).some((m) => /^MVL[0-9A-F]{2}$/.test(m)), 'a level sent to the receiver');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowLeft');
    await until(async () => Number(await slider.getAttribute('aria-valuenow')) === from, 'the dial back where it was');
    const done = await dialog.getByRole('button', { name: 'Done' }).boundingBox();
    assert.ok(done.width >= 44 && done.height >= 44, `"Done" is ${done.width}x${done.height}`);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await until(async () => (await hubDevice(ids.rx)).caps.volume.level === level0, 'the receiver back at its level');

    // The editor: icon keys by what they show, the devices told apart.
    await page.getByRole('button', { name: 'Add activity' }).click();
    await page.getByRole('button', { name: 'Use what\'s on now' }).click();
    const icons = await page.locator('.icon-choices button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(icons, ['TV', 'Music', 'Movie', 'Game', 'Moon', 'Light', 'Speaker']);
    const steps = await page.locator('.act-steps .act-step-text').allTextContents();
    assert.ok(steps.some((t) => /^Turn (on|off) Living Room TV \(127\.0\.0\.92\)$/.test(t)), steps.join(' | '));
    assert.ok(steps.includes(`Turn on Lamp (127.0.0.95)`) && steps.includes(`Turn off Lamp (127.0.0.96)`), steps.join(' | '));
    const screens = await page.getByRole('combobox', { name: 'Screen' }).locator('option').allTextContents();
    assert.ok(screens.includes('Living Room TV (127.0.0.92)') && screens.includes('Living Room TV (Bedroom)'), screens.join(' | '));
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Devices', exact: true }).click();
    const rows = await page.locator('.dev-row .dev-name').allTextContents();
    for (const want of ['Living Room TV (127.0.0.92)', 'Living Room TV (Bedroom)', 'Lamp (127.0.0.95)', 'Lamp (127.0.0.96)']) {
      assert.ok(rows.includes(want), `${want} among ${rows.join(' | ')}`);
    }
    await page.close();
  });

  test('on the phone long names are shown whole', async () => {
    const page = await openPage(SIZES[0]);
    await page.locator('.group-vol').waitFor();
    await untilText(page, 'Amazon Video on Demand');
    const cut = await page.locator('.pill-name, .pill-status, .apps-grid .app, .vol-label').evaluateAll((els) =>
      els.filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent.trim()));
    assert.deepEqual(cut, [], 'names cut');
    const names = await page.locator('.pill-name').allTextContents();
    assert.ok(names.some((n) => n.includes('Onkyo TX-NR676E')), names.join(' | '));
    assert.ok(await page.locator('.group-vol .vol-label', { hasText: 'Volume · both zones' }).count(), 'the joint row');
    await page.close();
  });
  // Last: the Google TV is paired afterwards.
  test('pairing a TV by code keeps the focus in its card', async () => {
    const page = await openPage(SIZES[0], 'devices');
    await openDevicePage(page, ids.gtv);
    const start = page.getByRole('button', { name: 'Show code on the TV' });
    await start.focus();
    await page.keyboard.press('Enter');
    await until(() => gtv.shownCode(), 'the TV to show a code');
    await untilFocusOn(page, '.code-box', 'the focus on the code box');
    await page.keyboard.type(gtv.shownCode());
    await page.locator('[data-pair-card]').getByRole('button', { name: 'Pair' }).focus();
    await page.keyboard.press('Enter');
    await untilState(page, (S, i) => S.devices[i].caps.pair.needed === false, 'the TV paired', ids.gtv);
    // The card goes once the TV is paired; the focus stays on the page.
    await until(async () => !(await page.locator('[data-pair-card]').count()), 'the card to go');
    const f = await focused(page);
    assert.equal(f.body, false, 'the focus fell to the page\'s top');
    assert.ok(await page.evaluate((id) => document.querySelector(`[data-page="${id}"]`).contains(document.activeElement), ids.gtv), JSON.stringify(f));
    await page.close();
  });
});
