// Browser tests of the web app by keyboard and screen reader, against a
// living room of fake devices: a receiver with zone 2 playing its network
// input, a Roku TV, an LG TV that has not allowed the hub yet, a plug and
// a light. Tab alone opens a device page and plays a song from the music
// search; every dialog takes the focus, keeps it, closes on Escape and
// gives it back; focused keys stay clear of the tab bar; the Remote's
// accessibility tree names each key's device and state; an unpaired TV is
// shown as such and left out of "Use what's on now". Also: Setup gives the
// port the hub listens on, and a wrong pairing code's warning goes once
// the right code pairs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  FAKE_LGTV, FAKE_ONKYO, FAKE_ROKU, FAKE_SHELLY, FAKE_SPOTIFY, FAKE_WIZ, FakeLGTV, FakeReceiver, FakeTool, Hub, SIZES, Site, browser,
  focused, freePort, hubMissing, linkMusic, pauseClock, requirePrograms, state, textShown, until, untilState, untilText,
  withHub,
} from './harness.mjs';
import { Netns, netnsMissing } from './netns.mjs';

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO, FAKE_ROKU, FAKE_SHELLY, FAKE_WIZ, FAKE_SPOTIFY, FAKE_LGTV) || false;

// Presses Tab until the focused element matches the CSS selector; fails
// after `max` presses. Gives the stops passed on the way.
async function tabTo(page, selector, max = 150) {
  const passed = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => !!document.activeElement?.matches(s), selector)) return passed;
    passed.push(await focused(page));
  }
  throw new Error(`no Tab stop matching ${selector} in ${max} presses; passed: ${passed.map((f) => f.name).join(' | ')}`);
}

// Whether the focused element lies fully inside the window and above the
// fixed tab bar (for elements outside the bar).
function focusClear(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const bar = document.querySelector('nav.tabs');
    if (!el || el === document.body || !bar || bar.contains(el)) return { ok: true };
    const r = el.getBoundingClientRect();
    const top = bar.getBoundingClientRect().top;
    return { ok: r.top >= 0 && r.bottom <= top + 0.5, name: el.getAttribute('aria-label') || el.textContent.trim(), bottom: r.bottom, bar: top };
  });
}

describe('the living room by keyboard and screen reader', { skip: SKIP }, () => {
  const rx = new FakeReceiver('127.0.0.71', ['-model', 'TX-RZ840']);
  const roku = new FakeTool(FAKE_ROKU, '127.0.0.72', [], 'fake Roku');
  const plug = new FakeTool(FAKE_SHELLY, '127.0.0.73', [], 'fake Shelly');
  // WiZ lights answer on their one port only.
  const light = new FakeTool(FAKE_WIZ, '127.0.0.74', ['-port', '38899'], 'fake WiZ');
  const lg = new FakeLGTV('127.0.0.75');
  const music = new FakeTool(FAKE_SPOTIFY, '127.0.0.76', [], 'fake Spotify');
  let hub, b, ids;
  before(async () => {
    await Promise.all([rx.start(), roku.start(), plug.start(), light.start(), lg.start(), music.start()]);
    await lg.send('prompt', 'did: prompt');
    await rx.send('set PWR 01');
    await rx.send('set SLI 2B');
    const env = Object.fromEntries([...music.output.matchAll(/^(TX_SPOTIFY_\w+)=(\S+)$/gm)].map((m) => [m[1], m[2]]));
    const clientId = /Client ID ([^)]+)\)/.exec(music.output)[1];
    ids = {
      rx: `onkyo-127-0-0-71-${rx.port}`,
      roku: `roku-127-0-0-72-${roku.port}`,
      plug: `shelly-127-0-0-73-${plug.port}`,
      light: 'wiz-127-0-0-74',
      lg: 'lgtv-127-0-0-75',
    };
    hub = new Hub({
      name: 'Test Home',
      devices: [
        { id: ids.rx, driver: 'onkyo', host: rx.addr, port: rx.port, name: 'Onkyo TX-RZ840', extra: {} },
        { id: ids.roku, driver: 'roku', host: roku.addr, port: roku.port, name: 'Living Room TV', extra: {} },
        { id: ids.plug, driver: 'shelly', host: plug.addr, port: plug.port, name: 'Corner plug', extra: {} },
        { id: ids.light, driver: 'wiz', host: light.addr, port: light.port, name: 'Reading light', extra: {} },
        { id: ids.lg, driver: 'lgtv', host: lg.addr, port: 3000, name: 'LG TV', extra: {} },
      ],
      remote: { audio: ids.rx, video: ids.roku },
    }, { env });
    await hub.start();
    // Links the music account as the sign-in page would.
    await linkMusic(hub, clientId);
    const on = await hub.api('POST', `devices/${encodeURIComponent(ids.plug)}/power`, { action: 'on' });
    assert.equal(on.status, 200, JSON.stringify(on.data));
    b = await browser();
  });
  after(async () => {
    await b?.close();
    await hub?.cleanup();
    for (const f of [rx, roku, plug, light, lg, music]) await f.stop();
  });

  // A fresh page on the tab, once every device is there: the receiver on
  // its network input, the LG waiting to be paired, the plug on.
  async function openPage(size, tab = 'remote') {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: size.width, height: size.height });
    await page.addInitScript((t) => localStorage.setItem('tab', t), tab);
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S, i) => S.conn === 'ok' &&
      S.devices[i.rx]?.online && S.devices[i.rx].caps?.input?.current === '2B' &&
      S.devices[i.roku]?.online && S.devices[i.light]?.online &&
      S.devices[i.plug]?.online && S.devices[i.plug].caps?.power?.on === true &&
      S.devices[i.lg]?.caps?.pair?.needed === true, 'the living room', ids, 30000).catch(async (e) => {
      const seen = await state(page, (S) => JSON.stringify(Object.values(S.devices).map((d) =>
        [d.id, d.online, d.error, d.caps?.power, d.caps?.input?.current, d.caps?.pair])));
      throw new Error(`${e.message}: ${seen}`);
    });
    return page;
  }

  for (const size of SIZES) {
    test(`at ${size.tag} size, Tab alone opens a device page from the list and plays a song from the search`, async () => {
      const page = await openPage(size);
      await tabTo(page, 'nav.tabs button:nth-child(2)');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-current')), null);
      await page.keyboard.press('Enter');
      await untilState(page, (S) => S.tab === 'devices', 'the Devices tab');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-current')), 'page');
      await until(() => page.locator('.dev-row').count(), 'the device rows');
      // Every row has its own stop, named by the device and its status.
      const rows = await page.locator('.dev-row').count();
      assert.equal(await page.locator('.dev-row > button.dev-open').count(), rows);
      const passed = await tabTo(page, `[data-device="${ids.rx}"] .dev-open`);
      assert.ok(!passed.some((f) => f.name === 'Power'), 'no power key named only "Power"');
      assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^Onkyo TX-RZ840, /);
      await page.keyboard.press('Enter');
      await untilState(page, (S, id) => S.deviceId === id, 'the receiver\'s page', ids.rx);

      // The music search on the Remote, by keyboard.
      await page.keyboard.press('Shift+Tab');
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.evaluate(() => document.activeElement?.blur());
      await tabTo(page, 'nav.tabs button:nth-child(1)');
      await page.keyboard.press('Enter');
      await untilState(page, (S) => S.tab === 'remote', 'the Remote tab');
      await page.evaluate(() => document.activeElement?.blur());
      await tabTo(page, '.spotify-search input[type="search"]');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Search Spotify');
      await page.keyboard.type('song');
      await untilText(page, 'Song K');
      const from = music.output.length;
      await tabTo(page, '.music-row .music-open[aria-label^="Song K,"]', 40);
      await page.keyboard.press('Enter');
      await untilState(page, (S) => S.toast === 'Playing Song K', 'the play toast');
      await until(() => music.received(from).some((r) => r.startsWith('PUT /v1/me/player/play')), 'the play request at the music service');
      await page.close();
    });
  }

  test('every dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    const page = await openPage(SIZES[1]);
    await until(() => page.getByRole('button', { name: 'Add activity' }).count(), 'the activity bar');
    const dialogs = [
      { name: 'This remote controls', opener: page.getByRole('link', { name: 'Choose which devices this remote controls' }) },
      { name: 'the dial', opener: page.locator('.zone-block').first().getByRole('button', { name: 'Volume dial, Onkyo TX-RZ840', exact: true }) },
      { name: 'the activity editor', opener: page.getByRole('button', { name: 'Add activity' }) },
      {
        name: 'the pairing code',
        opener: page.getByRole('button', { name: 'Devices', exact: true }),
        // Another device asks for a code: the window opens by itself.
        open: async () => {
          const r = await fetch(`${hub.url}/api/v1/pair/start`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Kitchen tablet' }) });
          assert.equal(r.status, 200);
        },
      },
    ];
    for (const d of dialogs) {
      await d.opener.focus();
      if (d.open) await d.open();
      else await page.keyboard.press('Enter');
      await until(async () => (await focused(page)).inDialog, `${d.name} to take the focus`);
      assert.equal(await page.locator('[role="dialog"][aria-modal="true"]').count(), 1, d.name);
      for (const key of [...Array(30).fill('Tab'), ...Array(10).fill('Shift+Tab')]) {
        await page.keyboard.press(key);
        const f = await focused(page);
        assert.ok(f.inDialog, `${d.name}: ${key} left the dialog for ${f.tag} "${f.name}"`);
      }
      await page.keyboard.press('Escape');
      await until(async () => (await page.locator('[role="dialog"]').count()) === 0, `${d.name} to close on Escape`);
      assert.ok(await d.opener.evaluate((el) => el === document.activeElement), `${d.name}: the focus is back on its opener`);
    }
    // The tablet pairs, so that its code shows on no later page.
    const { code } = (await hub.api('GET', 'pair/pending')).data;
    assert.equal((await hub.api('POST', 'pair', { code, name: 'Kitchen tablet' })).status, 200);
    await page.close();
  });

  test('at desktop size every focused control stays clear of the tab bar, the pad\'s lower keys too', async () => {
    const page = await openPage(SIZES[1]);
    await until(() => page.locator('.pad-down').count(), 'the navigation pad');
    await page.evaluate(() => document.activeElement?.blur());
    const seen = [];
    let padDown = false;
    for (let i = 0; i < 150 && !(await page.evaluate(() => !!document.activeElement?.closest('nav.tabs'))); i++) {
      await page.keyboard.press('Tab');
      const c = await focusClear(page);
      if (!c.ok) seen.push(`${c.name} (bottom ${c.bottom}, bar at ${c.bar})`);
      padDown ||= await page.evaluate(() => document.activeElement?.matches('.pad-down'));
    }
    assert.ok(padDown, 'Tab reached the pad\'s down key');
    assert.deepEqual(seen, [], 'focused controls under the tab bar');
    await page.close();
  });

  test('the Remote\'s accessibility tree names each key\'s device and shows what is on', async () => {
    const page = await openPage(SIZES[0]);
    await until(() => page.locator('[data-switch]').count(), 'the lights and plugs');
    const tree = await page.locator('[data-screen="remote"]').ariaSnapshot();
    assert.doesNotMatch(tree, /button "Power"/, tree);
    assert.match(tree, /button "Power, Onkyo TX-RZ840" \[pressed\]/, tree);
    assert.match(tree, /button "Power, Living Room TV"/, tree);
    assert.match(tree, /button "Corner plug" \[pressed\]/, tree);
    const card = await page.locator('[data-screen="remote"] .volume-card').ariaSnapshot();
    const ups = [...card.matchAll(/button "(Volume up[^"]*)"/g)].map((m) => m[1]);
    assert.ok(ups.length >= 2, tree);
    assert.equal(new Set(ups).size, ups.length, `each volume key names its zone: ${ups.join(', ')}`);
    assert.doesNotMatch(tree, /button "(Volume (up|down)|Mute)"/, tree);
    assert.match(tree, /button "Mute, Onkyo TX-RZ840"/, tree);
    const tabs = await page.locator('nav.tabs').ariaSnapshot();
    assert.match(tabs, /button "Remote"/, tabs);
    assert.equal(await page.getByRole('button', { name: 'Remote', exact: true }).getAttribute('aria-current'), 'page');
    // The light and plug names are whole at both sizes.
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      const cut = await page.locator('.switch-name').evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent));
      assert.deepEqual(cut, [], `${size.tag}: names cut`);
    }
    await page.close();
  });

  test('the unpaired LG reads "Needs pairing" and "Use what\'s on now" leaves it out and says so', async () => {
    const page = await openPage(SIZES[0], 'devices');
    const row = page.locator(`[data-device="${ids.lg}"] .dev-status`);
    await until(async () => (await row.count()) && (await row.textContent()).includes('Needs pairing'), 'the LG row saying it needs pairing');
    await page.getByRole('button', { name: 'Remote', exact: true }).click();
    await page.getByRole('button', { name: 'Add activity' }).click();
    await page.getByRole('button', { name: 'Use what\'s on now' }).focus();
    await page.keyboard.press('Enter');
    const note = page.locator('[data-left-out]');
    await until(() => note.count(), 'the note of what was left out');
    // The pressed button gave way to the steps; the focus stays in the editor.
    await until(async () => (await focused(page)).inDialog, 'the focus in the editor');
    assert.match(await note.textContent(), /LG TV \(needs pairing\)/);
    const steps = await page.locator('.act-steps li .act-step-text').allTextContents();
    assert.ok(steps.includes('Turn on Onkyo TX-RZ840'), steps.join(' | '));
    assert.deepEqual(steps.filter((s) => s.includes('LG TV')), [], 'no step for the LG');
    await page.keyboard.press('Escape');
    await page.close();
  });
});

describe('Setup with the hub listening on another port than the stored one', { skip: hubMissing() || netnsMissing() || false }, () => {
  const netns = new Netns();
  let hub, b;
  before(async () => {
    // A private address for the hub to list; nothing is on that network.
    netns.empty('192.168.77.5/24');
    hub = new Hub({ name: 'Test Home', port: 8765 });
    hub.port = await freePort();
    hub.flags = ['-listen', `0.0.0.0:${hub.port}`];
    await hub.start();
    b = await browser();
  });
  after(async () => {
    await b?.close();
    await hub?.cleanup();
    netns.remove();
  });

  test('gives the address with the port the hub listens on', async () => {
    assert.notEqual(hub.port, 8765);
    const { page } = b;
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(`http://localhost:${hub.port}/`);
    await untilText(page, `http://192.168.77.5:${hub.port}`);
    assert.equal(await textShown(page, '192.168.77.5:8765'), false);
    assert.equal(hub.config().port ?? 8765, 8765, 'the stored port stays');
  });
});

describe('pairing after a wrong code', { skip: hubMissing() || false }, () => {
  const site = new Site();
  before(() => site.start());
  const room = withHub({ config: () => ({ name: 'Test Home', allowed_origins: [site.origin] }) });
  before(() => site.load(room.hub));
  after(() => site.close());

  test('no wrong-code warning stays over the paired page', async () => {
    const { hub, b } = room;
    const { page } = b;
    await page.clock.install();
    await page.goto(site.url);
    await page.evaluate((u) => localStorage.setItem('hub', u), hub.url);
    await page.reload();
    await page.getByRole('button', { name: 'Show a code on the hub' }).click();
    const code = await until(async () => (await hub.api('GET', 'pair/pending')).data.code, 'the hub to make a code');
    // From here the page's timers stand still: only pairing may clear the
    // warning, not its own 5 s.
    await pauseClock(page);
    const box = page.getByPlaceholder('000000');
    await box.fill(String((Number(code) + 1) % 1000000).padStart(6, '0'));
    await box.press('Enter');
    await untilText(page, "That code didn't match");
    await box.fill(code);
    await box.press('Enter');
    await untilState(page, (S) => S.token !== '' && S.conn !== 'unpaired', 'the page to pair');
    assert.equal(await state(page, (S) => S.toast), '');
    assert.equal(await textShown(page, "That code didn't match"), false);
  });
});
