// The living room that the accessibility tests share: a receiver with zone
// 2 playing its network input, a Roku TV and an LG TV of the same name
// (the LG not paired yet, in the bedroom), a Google TV waiting to be paired
// by code, two plugs of one name and a light, with a linked music account
// and the hosted copy of the page. Also the checker (axe-core) and the
// helper that waits for the focus.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';

import {
  FAKE_GOOGLETV, FAKE_LGTV, FAKE_ONKYO, FAKE_ROKU, FAKE_SHELLY, FAKE_SPOTIFY, FAKE_WIZ, FakeGoogleTV, FakeLGTV, FakeReceiver, FakeTool,
  Hub, Site, browser, focused, hubMissing, linkMusic, requirePrograms, state, until, untilState,
} from './harness.mjs';

// Why the room cannot be made here ("" or false when it can).
export const roomMissing = () =>
  hubMissing() || requirePrograms(FAKE_ONKYO, FAKE_ROKU, FAKE_SHELLY, FAKE_WIZ, FAKE_SPOTIFY, FAKE_LGTV, FAKE_GOOGLETV) || false;

// The checker, injected into each page that it checks.
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// What axe-core's default rules (or only the rules named) find on the page
// as it is now, one line per rule broken: where, the rule, and each
// element with its reason.
export async function axeFinds(page, where, rules) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const found = await page.evaluate(async (only) => {
    const r = await window.axe.run(document, { resultTypes: ['violations'], ...(only ? { runOnly: only } : {}) });
    return r.violations.map((v) => v.id + ': ' + v.nodes.map((n) =>
      n.target.join(' ') + ' (' + (n.any[0] || n.all[0] || n.none[0] || {}).message + ')').join(' | '));
  }, rules || null);
  return found.map((f) => `${where}: ${f}`);
}

// Waits until the focused element matches the CSS selector.
export async function untilFocusOn(page, selector, what) {
  try {
    await until(() => page.evaluate((s) => !!document.activeElement?.matches(s), selector), what, 15000);
  } catch (e) {
    throw new Error(`${e.message}; the focus is on ${JSON.stringify(await focused(page))}`);
  }
}

// The room for a suite, as its before and after hooks. Gives the room:
// hub, b (the browser), site, the fakes rx and gtv, the device IDs and the
// helpers below, set once the hooks ran.
export function livingRoom() {
  const rx = new FakeReceiver('127.0.0.91', []);
  const roku = new FakeTool(FAKE_ROKU, '127.0.0.92', [], 'fake Roku');
  const lg = new FakeLGTV('127.0.0.93');
  const gtv = new FakeGoogleTV('127.0.0.94', 'Den TV');
  const lamp1 = new FakeTool(FAKE_SHELLY, '127.0.0.95', [], 'fake Shelly');
  const lamp2 = new FakeTool(FAKE_SHELLY, '127.0.0.96', [], 'fake Shelly');
  // WiZ lights answer on their one port only.
  const light = new FakeTool(FAKE_WIZ, '127.0.0.97', ['-port', '38899'], 'fake WiZ');
  const music = new FakeTool(FAKE_SPOTIFY, '127.0.0.98', [], 'fake Spotify');
  const fakes = [rx, roku, lg, gtv, lamp1, lamp2, light, music];
  const room = { rx, gtv, site: new Site(), hub: null, b: null, ids: null };

  before(async () => {
    await Promise.all([...fakes.map((f) => f.start()), room.site.start()]);
    await lg.send('prompt', 'did: prompt');
    for (const line of ['set PWR 01', 'set SLI 2B', 'set NTI Song', 'set ZPW 01', 'set SLZ 2B']) await rx.send(line);
    const env = Object.fromEntries([...music.output.matchAll(/^(TX_SPOTIFY_\w+)=(\S+)$/gm)].map((m) => [m[1], m[2]]));
    const clientId = /Client ID ([^)]+)\)/.exec(music.output)[1];
    const ids = (room.ids = {
      rx: `onkyo-127-0-0-91-${rx.port}`,
      roku: `roku-127-0-0-92-${roku.port}`,
      lg: 'lgtv-127-0-0-93',
      gtv: 'googletv-127-0-0-94',
      lamp1: `shelly-127-0-0-95-${lamp1.port}`,
      lamp2: `shelly-127-0-0-96-${lamp2.port}`,
      light: 'wiz-127-0-0-97',
    });
    room.hub = new Hub({
      name: 'Test Home',
      allowed_origins: [room.site.origin],
      devices: [
        { id: ids.rx, driver: 'onkyo', host: rx.addr, port: rx.port, name: 'Onkyo TX-NR676E', extra: {} },
        { id: ids.roku, driver: 'roku', host: roku.addr, port: roku.port, name: 'Living Room TV', extra: {} },
        { id: ids.lg, driver: 'lgtv', host: lg.addr, port: 3000, name: 'Living Room TV', extra: {} },
        { id: ids.gtv, driver: 'googletv', host: gtv.addr, port: 6466, name: 'Den TV', extra: {} },
        { id: ids.lamp1, driver: 'shelly', host: lamp1.addr, port: lamp1.port, name: 'Lamp', extra: {} },
        { id: ids.lamp2, driver: 'shelly', host: lamp2.addr, port: lamp2.port, name: 'Lamp', extra: {} },
        { id: ids.light, driver: 'wiz', host: light.addr, port: light.port, name: 'Reading light', extra: {} },
      ],
      meta: { [ids.lg]: { room: 'Bedroom' } },
      remote: { audio: ids.rx, video: ids.roku },
    }, { env });
    await room.hub.start();
    await linkMusic(room.hub, clientId);
    // Once attached, the first lamp and the light are switched on.
    for (const id of [ids.lamp1, ids.light]) {
      await until(async () => (await room.hub.api('POST', `devices/${encodeURIComponent(id)}/power`, { action: 'on' })).status === 200,
        `${id} to switch on`);
    }
    await room.site.load(room.hub);
    room.b = await browser();
  });
  after(async () => {
    await room.b?.close();
    await room.hub?.cleanup();
    for (const f of fakes) await f.stop();
    await room.site.close();
  });

  // A fresh page of the given size on the tab (in the theme), once the
  // room is there: the receiver and its zone on the network input, the LG
  // waiting to be allowed, the first lamp and the light on.
  room.openPage = async (size, tab = 'remote', theme = '') => {
    const { ids } = room;
    const page = await room.b.context.newPage();
    await page.setViewportSize({ width: size.width, height: size.height });
    await page.addInitScript(([t, th]) => {
      localStorage.setItem('tab', t);
      if (th) localStorage.setItem('theme', th);
    }, [tab, theme]);
    await page.goto(`http://localhost:${room.hub.port}/`);
    await untilState(page, (S, i) => S.conn === 'ok' && S.activities !== null &&
      S.devices[i.rx]?.online && S.devices[i.rx].caps?.input?.current === '2B' &&
      S.devices[`${i.rx}-zone2`]?.online && S.devices[`${i.rx}-zone2`].caps?.power?.on === true &&
      S.devices[i.roku]?.online && S.devices[i.light]?.caps?.power?.on === true &&
      S.devices[i.lamp1]?.caps?.power?.on === true && S.devices[i.lamp2]?.online &&
      S.devices[i.lg]?.caps?.pair?.needed === true && S.devices[i.gtv]?.online,
    'the living room', ids, 60000).catch(async (e) => {
      const seen = await state(page, (S) => JSON.stringify(Object.values(S.devices).map((d) =>
        [d.id, d.online, d.error, d.caps?.power, d.caps?.input?.current, d.caps?.pair])));
      throw new Error(`${e.message}: ${seen}`);
    });
    return page;
  };

  // Opens the device's page from the Devices tab's list.
  room.openDevicePage = async (page, id) => {
    await page.getByRole('button', { name: 'Devices', exact: true }).click();
    await page.locator(`[data-device="${id}"] .dev-open`).click();
    await untilState(page, (S, i) => S.deviceId === i, 'the device page', id);
    await page.locator(`[data-page="${id}"]`).waitFor();
  };

  // The device's record at the hub.
  room.hubDevice = async (id) => ((await room.hub.api('GET', 'devices')).data?.devices || []).find((d) => d.id === id);

  // Pairs the phone or browser whose code the hub shows now, if any, so
  // that no later page shows the code's window.
  room.pairPending = async (name) => {
    const pending = (await room.hub.api('GET', 'pair/pending')).data;
    if (pending?.code) assert.equal((await room.hub.api('POST', 'pair', { code: pending.code, name })).status, 200);
  };
  return room;
}
