// Browser tests of the web app through what a screen reader and a
// keyboard meet, in the living room of livingroom.mjs: an unpaired TV never
// looks on; the focus never falls to the page's top when its control goes
// away or moves, and stays where the user put it while the hub answers; a
// run's steps and a timer just set are said in live regions, the same text
// again too; controls name what they act on, two devices of one name told
// apart; and long names are shown whole on the phone.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { SIZES, focused, state, until, untilState, untilText } from './harness.mjs';
import { livingRoom, roomMissing, untilFocusOn } from './livingroom.mjs';

// From now on, notes each text that a live region already on the page
// takes (window.said), as a screen reader would say it: it sees a region
// once the task that changed it has ended, so a region emptied and filled
// again within one task has not changed for it.
function listenToLiveRegions(page) {
  return page.evaluate(() => {
    window.said = [];
    const regions = [...document.querySelectorAll('[role="status"], [role="alert"], [aria-live]')]
      .filter((r) => r.getAttribute('aria-live') !== 'off');
    const seen = new Map(regions.map((r) => [r, r.textContent.trim()]));
    let looking = false;
    const look = () => {
      looking = false;
      for (const r of regions) {
        const text = r.textContent.trim();
        if (text === seen.get(r)) continue;
        seen.set(r, text);
        if (text) window.said.push(text);
      }
    };
    new MutationObserver(() => {
      if (looking) return;
      looking = true;
      setTimeout(look, 0);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

// Holds the page's requests to the hub whose URL matches `glob` until
// release(); each is then answered by answer(route), by default going on to
// the hub. stop() lets later ones pass.
async function holdRequests(page, glob, answer = (route) => route.continue()) {
  let release;
  const gate = new Promise((r) => (release = r));
  let held = 0;
  const handler = async (route) => {
    held++;
    await gate;
    await answer(route);
  };
  await page.route(glob, handler);
  return {
    release,
    held: () => held,
    stop: () => page.unroute(glob, handler),
  };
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
      const keys = await lgPage.locator('.vol-keys button').all();
      assert.ok(keys.length > 0, 'the volume row is there');
      const values = await lgPage.locator('[data-vol-value]').allTextContents();
      assert.deepEqual(values.filter((v) => v.trim() !== ''), [], 'no volume shown');
      assert.ok(!(await lgPage.textContent()).includes('Volume 0'));
      for (const key of keys) assert.ok(await key.isDisabled(), 'the volume keys wait for pairing');
      // What it plays and its search wait for pairing too.
      assert.deepEqual(await lgPage.locator('.now-head').allTextContents(), ['Living Room TV · needs pairing']);
      assert.equal(await lgPage.locator('[data-slot="title-search"]').count(), 0, 'the title search');
      assert.ok(!(await lgPage.textContent()).includes('Type on screen'));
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
      // The receiver's strip, then the LG's, which reads as no TV that is on.
      await until(async () => (await page.locator('.now-head').count()) === 2, 'the two now strips');
      assert.equal(await page.locator('.now-head').nth(1).textContent(), 'Living Room TV · needs pairing');
      assert.equal(await page.locator('[data-slot="app-search"]').count(), 0, 'the title search');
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
      // Fills the new activity from what is on now and saves it by
      // keyboard; gives its ID.
      const saveAs = async (name) => {
        await page.getByRole('button', { name: 'Use what\'s on now' }).click();
        await page.getByPlaceholder('Movie night').fill(name);
        await page.locator('.act-editor').getByRole('button', { name: 'Save' }).focus();
        await page.keyboard.press('Enter');
        return until(async () => (await hub.api('GET', 'activities')).data.activities.find((a) => a.name === name)?.id, `"${name}" saved`);
      };
      await page.getByRole('button', { name: 'Add activity' }).click();
      const name = `Evening ${size.tag}`;
      const savedId = await saveAs(name);
      await untilFocusOn(page, `[data-activity="${savedId}"]`, 'the focus on the saved activity');
      // With one there already: Edit, New and Save; the dialog does not
      // give the focus back to "New".
      await page.getByRole('button', { name: 'Edit activities' }).click();
      await page.getByRole('button', { name: 'New' }).focus();
      await page.keyboard.press('Enter');
      const second = `Late ${size.tag}`;
      const secondId = await saveAs(second);
      await untilFocusOn(page, `[data-activity="${secondId}"]`, 'the focus on the second activity');
      const saved = (await hub.api('GET', 'activities')).data.activities;
      assert.equal((await hub.api('PUT', 'activities', { activities: saved.filter((a) => a.name !== name && a.name !== second) })).status, 200);
      await page.close();
    }
  });

  test('a focused row that moves in the list keeps the focus', async () => {
    const page = await openPage(SIZES[0], 'devices');
    const open = page.locator(`[data-device="${ids.lamp1}"] .dev-open`);
    await open.focus();
    // Renamed, the lamp's row moves to the end of its group.
    assert.equal((await hub.api('PATCH', `devices/${encodeURIComponent(ids.lamp1)}`, { name: 'Zz lamp' })).status, 200);
    try {
      await until(async () => (await page.locator('.dev-row .dev-name').allTextContents()).at(-1) === 'Zz lamp', 'the row to move');
      await untilFocusOn(page, `[data-device="${ids.lamp1}"] .dev-open`, 'the focus on the moved row');
    } finally {
      assert.equal((await hub.api('PATCH', `devices/${encodeURIComponent(ids.lamp1)}`, { name: 'Lamp' })).status, 200);
      await page.close();
    }
  });

  test('while the hub answers, the focus stays where the user put it', async () => {
    const page = await openPage(SIZES[0], 'devices');
    await openDevicePage(page, ids.gtv);
    // "Show code on the TV", and the user goes on to the name box.
    const pair = await holdRequests(page, '**/api/v1/devices/*/pair');
    try {
      await page.getByRole('button', { name: 'Show code on the TV' }).focus();
      await page.keyboard.press('Enter');
      await until(() => pair.held(), 'the request held');
      await page.locator('[data-edit="name"]').focus();
      pair.release();
      await page.getByPlaceholder('e.g. 4A7F2C').waitFor();
      assert.ok(await page.locator('[data-edit="name"]').evaluate((el) => el === document.activeElement), JSON.stringify(await focused(page)));
    } finally {
      pair.release();
      await pair.stop();
    }
    await page.getByRole('link', { name: 'Cancel (removes the code from the TV)' }).click();
    await page.getByRole('button', { name: 'Show code on the TV' }).waitFor();

    // The timer's Cancel, and the user goes on to the music search.
    await page.getByRole('button', { name: 'Remote', exact: true }).click();
    await page.locator('[data-timer-link]').click();
    await page.getByRole('button', { name: '15 min' }).click();
    await untilText(page, 'Everything turns off in');
    const timer = await holdRequests(page, '**/api/v1/timer');
    try {
      await page.locator('.timer-card').getByRole('button', { name: 'Cancel' }).focus();
      await page.keyboard.press('Enter');
      await until(() => timer.held(), 'the request held');
      const box = page.getByRole('searchbox', { name: 'Search Spotify' });
      await box.focus();
      timer.release();
      await until(async () => !(await page.locator('.timer-card').count()), 'the timer card to close');
      assert.ok(await box.evaluate((el) => el === document.activeElement), JSON.stringify(await focused(page)));
    } finally {
      timer.release();
      await timer.stop();
    }
    await page.close();
  });

  test('a control that waits while the hub answers gets the focus back', async () => {
    const page = await openPage(SIZES[0], 'devices');
    await openDevicePage(page, ids.lg);
    const pair = await holdRequests(page, '**/api/v1/devices/*/pair', (route) =>
      route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"The TV did not answer"}' }),
    );
    try {
      const ask = page.locator('[data-pair-card] button');
      await ask.focus();
      await page.keyboard.press('Enter');
      await until(async () => (await ask.textContent()) === 'Waiting for Allow on the TV…' && (await ask.isDisabled()), 'the key to wait');
      pair.release();
      await untilText(page, 'The TV did not answer');
      await untilFocusOn(page, '[data-pair-card] button:not([disabled])', 'the focus back on "Ask the TV"');
      assert.equal(await ask.textContent(), 'Ask the TV');
    } finally {
      pair.release();
      await pair.stop();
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
    await untilFocusOn(page, '[data-card="origins"] textarea', 'the focus on the next control');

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
      // Set again, the same text is said again.
      await page.getByRole('button', { name: '45 min', exact: true }).click();
      await until(() => page.evaluate(() => window.said.filter((t) => t === 'Everything turns off in 45 min.').length === 2), 'the timer said twice');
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
    assert.equal(Number(await slider.getAttribute('aria-valuenow')), level0);
    // A level it no longer knows is no level of 0.
    await state(page, (S, id) => (S.devices[id].caps.volume.level = null), ids.rx);
    await until(async () => (await slider.getAttribute('aria-valuetext')) === '—', 'the dial without a level');
    assert.equal(await slider.getAttribute('aria-valuenow'), null);
    await state(page, (S, a) => (S.devices[a.id].caps.volume.level = a.level), { id: ids.rx, level: level0 });
    await until(async () => Number(await slider.getAttribute('aria-valuenow')) === level0, 'the level back');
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
    const zone = `${ids.rx}-zone2`;
    const zoneName = (await hubDevice(zone)).name;
    const long = ' at the far end of the garden, past the old greenhouse';
    // Long names where a record gives them: a song's title on the
    // receiver, its zone's name in the receiver's row, and the music
    // service's names.
    await rx.send('set NTI The Song With The Longest Title Anybody Has Ever Put On A Record');
    await rx.send('push NTIThe Song With The Longest Title Anybody Has Ever Put On A Record');
    assert.equal((await hub.api('PATCH', `devices/${encodeURIComponent(zone)}`, { name: zoneName + long })).status, 200);
    const page = await openPage(SIZES[0]);
    try {
      await page.route('**/api/v1/spotify/search*', async (route) => {
        const r = await route.fetch();
        const found = await r.json();
        for (const it of found.items || []) it.name += long;
        await route.fulfill({ response: r, json: found });
      });
      const cutNow = (sel) => page.locator(sel).evaluateAll((els) =>
        els.filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent.trim()));
      await page.locator('.group-vol').waitFor();
      await untilText(page, 'Amazon Video on Demand');
      await untilText(page, 'Longest Title Anybody');
      assert.deepEqual(await cutNow('.pill-name, .pill-status, .apps-grid .app, .vol-label, .now-head'), [], 'names cut');
      const names = await page.locator('.pill-name').allTextContents();
      assert.ok(names.some((n) => n.includes('Onkyo TX-NR676E')), names.join(' | '));
      assert.ok(await page.locator('.group-vol .vol-label', { hasText: 'Volume · both zones' }).count(), 'the joint row');

      await page.getByRole('searchbox', { name: 'Search Spotify' }).fill('song');
      await untilText(page, 'Song K' + long);
      assert.deepEqual(await cutNow('.music-name'), [], 'songs cut');
      await page.locator('.music-open', { hasText: 'Album P' }).click();
      await page.locator('.music-head h2', { hasText: long }).waitFor();
      assert.deepEqual(await cutNow('.music-head .music-name'), [], 'the album\'s name cut');

      await page.getByRole('button', { name: 'Devices', exact: true }).click();
      await untilText(page, long + ' on');
      assert.deepEqual(await cutNow('.dev-name, .dev-status'), [], 'rows cut');
    } finally {
      await page.close();
      await rx.send('set NTI Song');
      await rx.send('push NTISong');
      assert.equal((await hub.api('PATCH', `devices/${encodeURIComponent(zone)}`, { name: zoneName })).status, 200);
    }
  });

  // Last: the Google TV is paired afterwards.
  test('pairing a TV by code keeps the focus in its card', async () => {
    let page = await openPage(SIZES[0], 'devices');
    await openDevicePage(page, ids.gtv);
    const card = page.locator('[data-pair-card]');
    const showCode = async () => {
      const before = gtv.shownCode();
      await card.getByRole('button', { name: 'Show code on the TV' }).focus();
      await page.keyboard.press('Enter');
      await until(() => gtv.shownCode() && gtv.shownCode() !== before, 'the TV to show a code');
      await untilFocusOn(page, '.code-box', 'the focus on the code box');
    };
    const pressPair = async () => {
      await card.getByRole('button', { name: 'Pair' }).focus();
      await page.keyboard.press('Enter');
    };
    // A wrong code, and Cancel: back to "Show code on the TV".
    await showCode();
    await page.keyboard.type(gtv.shownCode() === '000000' ? '111111' : '000000');
    await pressPair();
    await untilText(page, 'That code didn\'t work');
    await untilFocusOn(page, '[data-pair-start]', 'the focus on "Show code on the TV" after a wrong code');
    await showCode();
    await card.getByRole('link', { name: 'Cancel (removes the code from the TV)' }).focus();
    await page.keyboard.press('Enter');
    await untilFocusOn(page, '[data-pair-start]', 'the focus on "Show code on the TV" after Cancel');

    // A code taken: the focus on "Paired with …". The hub's answers alone
    // (the TV is not asked), so that the card stays.
    const taken = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    await page.route('**/api/v1/devices/*/pair', taken);
    try {
      await card.getByRole('button', { name: 'Show code on the TV' }).focus();
      await page.keyboard.press('Enter');
      await untilFocusOn(page, '.code-box', 'the focus on the code box');
      await page.keyboard.type('4A7F2C');
      await pressPair();
      await untilFocusOn(page, '[data-pair-done]', 'the focus on "Paired with Den TV"');
      assert.equal(await page.locator('[data-pair-done]').textContent(), 'Paired with Den TV');
    } finally {
      await page.unroute('**/api/v1/devices/*/pair', taken);
      await page.close();
    }

    // Paired: the card goes once the TV is paired; the focus stays on the
    // page.
    page = await openPage(SIZES[0], 'devices');
    await openDevicePage(page, ids.gtv);
    const last = gtv.shownCode();
    await page.getByRole('button', { name: 'Show code on the TV' }).or(page.getByRole('link', { name: 'Show a new code' })).click();
    await page.getByPlaceholder('e.g. 4A7F2C').waitFor();
    await until(() => gtv.shownCode() !== last, 'the TV to show a new code');
    await page.getByPlaceholder('e.g. 4A7F2C').fill(gtv.shownCode());
    await page.locator('[data-pair-card]').getByRole('button', { name: 'Pair' }).focus();
    await page.keyboard.press('Enter');
    await untilState(page, (S, i) => S.devices[i].caps.pair.needed === false, 'the TV paired', ids.gtv);
    await until(async () => !(await page.locator('[data-pair-card]').count()), 'the card to go');
    const f = await focused(page);
    assert.equal(f.body, false, 'the focus fell to the page\'s top');
    assert.ok(await page.evaluate((id) => document.querySelector(`[data-page="${id}"]`).contains(document.activeElement), ids.gtv), JSON.stringify(f));
    await page.close();
  });
});
