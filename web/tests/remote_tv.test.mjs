// Browser tests of the Remote tab with a receiver (main room and zone 2)
// and a Roku TV, against the hub program and the fake device programs:
// the dial, the joint volume, the navigation pad, the apps, playback
// scanning and the choice of the remote's devices.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  FAKE_ONKYO, FAKE_ROKU, FakeReceiver, FakeTool, hubMissing, requirePrograms, pauseClock, shot, state, until, untilState, untilText, withHub,
} from './harness.mjs';

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO, FAKE_ROKU) || false;

describe('remote with a receiver and a TV', { skip: SKIP }, () => {
  const receiver = new FakeReceiver('127.0.0.95', ['-model', 'TX-RZ840']);
  const tv = new FakeTool(FAKE_ROKU, '127.0.0.96', [], 'fake Roku');
  let hub, b, rid, tid;
  const room = withHub({
    fakes: [receiver, tv],
    beforeHub: async () => {
      await receiver.send('set MVL 14');
      await receiver.send('set PWR 01');
      await receiver.send('set ZPW 01');
      rid = `onkyo-127-0-0-95-${receiver.port}`;
      tid = `roku-127-0-0-96-${tv.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [
        { id: rid, driver: 'onkyo', host: '127.0.0.95', port: receiver.port, name: 'Receiver', extra: {} },
        { id: tid, driver: 'roku', host: '127.0.0.96', port: tv.port, name: 'Living Room TV', extra: {} },
      ],
    }),
  });
  before(() => ({ hub, b } = room));

  // A fresh page on the paused fake clock, once both devices show. The page's
  // device commands are collected in page.sent as {id, cap, body}.
  async function openRemote() {
    const page = await b.context.newPage();
    page.sent = [];
    page.on('request', (r) => {
      const m = /\/api\/v1\/devices\/([^/]+)\/(\w+)$/.exec(new URL(r.url()).pathname);
      if (m && r.method() === 'POST') page.sent.push({ id: decodeURIComponent(m[1]), cap: m[2], body: r.postDataJSON() });
    });
    page.done = 0;
    for (const ev of ['requestfinished', 'requestfailed']) {
      page.on(ev, (r) => {
        if (r.method() === 'POST' && /\/api\/v1\/devices\/[^/]+\/\w+$/.test(new URL(r.url()).pathname)) page.done++;
      });
    }
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S, ids) => ids.every((i) => S.devices[i]?.online), 'both devices online', [rid, tid]);
    // From here the page's time moves only when a test runs it.
    await pauseClock(page);
    return page;
  }

  // The commands of one device and capability the page has sent.
  const sentTo = (page, id, cap) => page.sent.filter((c) => c.id === id && c.cap === cap).map((c) => c.body);

  // Turns the open dial with the mouse along its ring, from angle `from`
  // to `to` (degrees, 0 at the top, clockwise) in moves of 2 degrees,
  // pressing first unless `held`, releasing when `release`.
  async function turnDial(page, from, to, { held = false, release = false } = {}) {
    const box = await page.locator('svg.dial').boundingBox();
    const at = (deg) => {
      const a = (deg * Math.PI) / 180;
      return [box.x + ((120 + 96 * Math.sin(a)) * box.width) / 240, box.y + ((120 - 96 * Math.cos(a)) * box.height) / 240];
    };
    if (!held) {
      await page.mouse.move(...at(from));
      await page.mouse.down();
    }
    const dir = to > from ? 2 : -2;
    for (let d = from + dir; dir > 0 ? d <= to : d >= to; d += dir) await page.mouse.move(...at(d));
    if (release) await page.mouse.up();
  }

  // Puts the mouse on the element (at its right end with `right`) and
  // presses, without letting go.
  async function pressOn(page, locator, { right = false } = {}) {
    await locator.scrollIntoViewIfNeeded();
    const box = await locator.boundingBox();
    await page.mouse.move(right ? box.x + box.width - 1 : box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
  }

  // The receiver's levels as the hub reports them: [main, zone 2].
  async function hubLevels() {
    const devices = (await hub.api('GET', 'devices')).data?.devices || [];
    return [rid, `${rid}-zone2`].map((i) => devices.find((d) => d.id === i)?.caps?.volume?.level);
  }

  // Sets a receiver state on the fake and reports it to the hub.
  async function receiverSays(code, value) {
    await receiver.send(`set ${code} ${value}`);
    await receiver.send(`push ${code}${value}`);
  }

  test('the remote shows both devices, the zones, the pad and the apps', async () => {
    const page = await openRemote();
    await until(async () => (await page.locator('.pill').count()) === 2, 'two pills');
    assert.equal(await page.locator('.zone-block').count(), 2);
    assert.ok(await page.locator('.nav-pad').isVisible());
    assert.ok((await page.locator('.apps-grid .app').count()) > 0);
    assert.match(await page.locator('.playback-line').textContent(), /Playback: Living Room TV/);
    assert.deepEqual(await shot(page, 'remote'), []);
    await page.close();
  });

  test('the dial sends 250 ms into a burst and at once on release', async () => {
    const page = await openRemote();
    await until(async () => (await page.locator('.zone-block [data-vol-value]').first().textContent()) === '20', 'the main room at 20');
    await page.locator('.zone-block').first().getByRole('button', { name: 'Dial' }).click();
    assert.deepEqual(await shot(page, 'remote-dial'), []);

    // 40 degrees clockwise from 20 with step 1: five steps.
    await turnDial(page, -20, 20);
    assert.equal(await page.locator('[data-dial-value]').textContent(), '25');
    assert.equal(await page.locator('.zone-block [data-vol-value]').first().textContent(), '25');
    await page.clock.runFor(200);
    assert.deepEqual(sentTo(page, rid, 'volume'), [], 'nothing sent before 250 ms');
    await page.clock.runFor(60);
    assert.deepEqual(sentTo(page, rid, 'volume'), [{ action: 'set', value: 25 }]);

    // Three steps more, then the release sends the last level at once.
    await turnDial(page, 20, 44, { held: true, release: true });
    await until(() => sentTo(page, rid, 'volume').length === 2, 'the level sent on release');
    assert.deepEqual(sentTo(page, rid, 'volume').map((c) => c.value), [25, 28]);
    await until(async () => (await hubLevels())[0] === 28, 'the receiver at 28');

    // A touch in the middle of the dial turns nothing.
    const box = await page.locator('svg.dial').boundingBox();
    await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2 + 10);
    await page.mouse.move(box.x + box.width / 2 - 5, box.y + box.height / 2 + 10);
    await page.mouse.up();
    await page.clock.runFor(1000);
    assert.deepEqual(sentTo(page, rid, 'volume').map((c) => c.value), [25, 28]);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.close();
  });

  test('a held arrow sends at once, at 650 and at 850 ms, and drops repeats while a key is on its way', async () => {
    const cases = [
      { slow: false, want: 3 },
      { slow: true, want: 1 },
    ];
    for (const c of cases) {
      const page = await openRemote();
      if (c.slow) await tv.send('slow on');
      const from = tv.output.length;
      try {
        await pressOn(page, page.getByRole('button', { name: 'Up', exact: true }));
        await until(() => tv.received(from).filter((r) => r.startsWith('POST /keypress/Up')).length === 1, 'the first Up');
        // The clock runs on once the key before was answered (or, slow, is held).
        for (const [ms, n] of [[649, 1], [1, 2], [200, 3]]) {
          if (!c.slow) await until(() => page.done === page.sent.length, 'the key before answered');
          await page.clock.runFor(ms);
          if (!c.slow) await until(() => sentTo(page, tid, 'nav').length === n, `key ${n} sent`);
        }
        await page.mouse.up();
      } finally {
        // A slow TV left behind would hold every later test's requests.
        if (c.slow) await tv.send('slow off');
      }
      await until(() => page.done >= page.sent.length, 'every command answered');
      const keys = sentTo(page, tid, 'nav');
      assert.equal(keys.length, c.want, `slow ${c.slow}: ${JSON.stringify(keys)}`);
      for (const k of keys) assert.deepEqual(k, { action: 'key', value: 'up' });
      await until(() => tv.received(from).filter((r) => r.startsWith('POST /keypress/Up')).length === c.want, `${c.want} Up at the TV`);
      await page.close();
    }
  });

  test('the gear reads Info without a settings key, and an app tap launches it', async () => {
    const page = await openRemote();
    assert.equal((await page.locator('[data-gear]').textContent()).trim(), 'Info');
    const from = tv.output.length;
    await page.locator('[data-gear]').click();
    await until(() => tv.received(from).some((r) => r.startsWith('POST /keypress/Info')), 'Info at the TV');
    const app = page.locator('.apps-grid .app').first();
    const name = (await app.textContent()).trim();
    await app.click();
    await until(() => sentTo(page, tid, 'apps').length === 1, 'the launch sent');
    const [launch] = sentTo(page, tid, 'apps');
    assert.equal(launch.action, 'launch');
    const apps = await state(page, (S, i) => S.devices[i].caps.apps.options, tid);
    assert.equal(apps.find((a) => a.id === launch.value)?.name, name);
    await until(() => tv.received(from).some((r) => r.startsWith(`POST /launch/${launch.value}`)), 'the launch at the TV');
    await page.close();
  });

  test('the scan slider at the far right sends ff about every 300 ms and play_pause on release', async () => {
    await tv.send('player close');
    const page = await openRemote();
    const slider = page.getByRole('slider', { name: 'Scan' });
    await until(() => slider.isVisible(), 'the scan slider');
    await pressOn(page, slider, { right: true });
    await until(() => sentTo(page, tid, 'media').length === 1, 'the first ff');
    await untilText(page, 'Fast-forwarding…');
    for (let n = 2; n <= 4; n++) {
      await page.clock.runFor(300);
      await until(() => sentTo(page, tid, 'media').length === n, `ff ${n}`);
    }
    await page.mouse.up();
    await until(() => sentTo(page, tid, 'media').length === 5, 'the resume');
    assert.deepEqual(sentTo(page, tid, 'media').map((c) => c.action), ['ff', 'ff', 'ff', 'ff', 'play_pause']);
    await untilText(page, 'Hold and slide to rewind or fast-forward');
    await tv.send('player play');
    await page.close();
  });

  test('a receiver on its network input takes the playback keys; the joint dial moves both zones', async () => {
    await receiverSays('MVL', '1E');
    await receiverSays('ZVL', '14');
    await receiverSays('ZPW', '01');
    await receiverSays('SLI', '2B');
    const page = await openRemote();
    await until(async () => /Playback: Receiver|Playback: .*TX-RZ840/.test(await page.locator('.playback-line').textContent()), 'the receiver playing');
    assert.ok(await page.locator('.nav-pad').isVisible(), 'the TV keeps the pad');
    const group = page.locator('.group-vol');
    await until(async () => (await group.locator('.vol-label').textContent()) === 'Volume · both zones', 'the joint volume of both zones');
    await group.getByRole('button', { name: 'Both zones dial' }).click();
    await turnDial(page, -20, 20, { release: true });
    await until(() => page.sent.length === 2, 'both zones sent');
    const sent = page.sent.filter((c) => c.cap === 'volume').map((c) => [c.id, c.body.value]);
    assert.deepEqual(sent.sort(), [[rid, 35], [`${rid}-zone2`, 25]].sort());
    await until(async () => JSON.stringify(await hubLevels()) === '[35,25]', 'the zones at 35 and 25');
    await page.getByRole('button', { name: 'Done' }).click();

    // The zone on the main room's source with the main room off.
    await receiverSays('ZPW', '01');
    await receiverSays('PWR', '00');
    await untilText(page, 'With the main room off, pick a source for this zone, like NET or Bluetooth.');
    await receiverSays('PWR', '01');
    await receiverSays('SLI', '10');
    await page.close();
  });

  // What it must show at phone size: the joint "+" then "−" sent while the
  // first level is still on its way end where they started; the Roku offers
  // no title search, which it cannot take, and keeps typing on screen.
  test('at phone size: joint "+" then "−" ends at the start level, and the Roku offers no title search', async () => {
    await receiverSays('MVL', '14');
    await receiverSays('ZVL', '14');
    await receiverSays('ZPW', '01');
    await receiverSays('SLI', '2B');
    const page = await openRemote();
    await page.setViewportSize({ width: 390, height: 844 });
    const group = page.locator('.group-vol');
    await until(async () => (await group.locator('.vol-label').textContent()) === 'Volume · both zones', 'the joint volume of both zones');
    await until(async () => JSON.stringify(await hubLevels()) === '[20,20]', 'both zones at 20');
    // The receiver answers late, so "−" comes while "+" is still on its way.
    const from = receiver.output.length;
    await receiver.send('delay 1000');
    try {
      await group.getByRole('button', { name: 'Volume up' }).click();
      await group.getByRole('button', { name: 'Volume down' }).click();
      assert.equal(await group.locator('[data-vol-value]').textContent(), '20');
      await until(() => page.sent.filter((c) => c.cap === 'volume').length === 4, 'both levels of both zones sent', 60000);
      await until(() => page.done >= page.sent.length, 'every level answered', 60000);
    } finally {
      await receiver.send('delay 0');
    }
    const sent = page.sent.filter((c) => c.cap === 'volume').map((c) => [c.id, c.body.value]);
    assert.deepEqual(sent.filter((c) => c[0] === rid).map((c) => c[1]), [21, 20]);
    assert.deepEqual(sent.filter((c) => c[0] !== rid).map((c) => c[1]), [21, 20]);
    await until(async () => JSON.stringify(await hubLevels()) === '[20,20]', 'both zones back at 20');
    // The receiver, slow still, may take the last levels after the page has
    // its answers: the levels below come only once it has all four.
    await until(() => receiver.received(from).filter((r) => /^[MZ]VL[0-9A-F]{2}$/.test(r)).length === 4, 'the receiver to take all four levels');
    // The levels the later tests start from.
    await receiverSays('MVL', '23');
    await receiverSays('ZVL', '19');
    await until(async () => JSON.stringify(await hubLevels()) === '[35,25]', 'the zones at 35 and 25');
    await receiverSays('SLI', '10');

    // The Roku is the remote's screen: arrows and apps, no title search.
    await until(() => page.locator('.nav-pad').isVisible(), 'the pad');
    assert.equal(await page.locator('[data-slot="app-search"]').count(), 0, 'no title search on the Remote');
    await page.locator(`[data-pill="${tid}"] .pill-text`).click();
    await until(() => page.locator(`[data-page="${tid}"]`).count(), 'the Roku\'s page');
    assert.equal(await page.locator('.app-search').count(), 0, 'no title search on its page');
    assert.equal(await page.getByRole('textbox', { name: 'Text to type' }).count(), 1, 'typing on screen stays');
    await shot(page, 'roku-page');
    // Later pages open on the tab stored last.
    await page.getByRole('button', { name: 'Remote', exact: true }).click();
    await page.close();
  });

  // What it must show at phone size: Spotify open on the TV with no
  // account linked shows the music sign-in card in the playback block.
  test('at phone size: Spotify open on the TV without a linked account shows the sign-in card', async () => {
    await tv.send('app 22297 Spotify');
    try {
      const page = await openRemote();
      await page.setViewportSize({ width: 390, height: 844 });
      const card = page.locator('.playback [data-slot="music-sign-in"]');
      await until(() => card.count(), 'the sign-in card in the playback block', 60000);
      await until(async () => /Connect your own Spotify account/.test(await card.textContent()), 'the card\'s text');
      assert.ok(await card.getByRole('button', { name: 'Set up my Spotify key' }).isVisible());
      await shot(page, 'remote-music-sign-in');
      await page.close();
    } finally {
      await tv.send('app 12 Netflix');
    }
  });

  test('the remote\'s devices are chosen and stored, and a second page follows', async () => {
    const page = await openRemote();
    const other = await openRemote();
    await page.getByRole('link', { name: 'Choose which devices this remote controls' }).click();
    await page.getByLabel('Volume from').selectOption(tid);
    await page.getByRole('button', { name: 'Done' }).click();
    await until(async () => (await hub.api('GET', 'devices')).data?.remote?.audio === tid, 'the stored layout');
    assert.equal((await hub.api('GET', 'devices')).data.remote.video, tid);
    // Both pages now show one pill and the TV's relative volume, no dial.
    for (const p of [page, other]) {
      await until(async () => (await p.locator('.pill').count()) === 1, 'one pill');
      assert.equal(await p.locator('.volume-card').getByRole('button', { name: 'Dial' }).count(), 0);
    }
    // Held, the relative "+" is dropped while one is on its way.
    const plus = page.locator('.volume-card').getByRole('button', { name: 'Volume up' });
    await until(() => plus.isEnabled(), 'the TV\'s "+" enabled');
    await tv.send('slow on');
    try {
      await pressOn(page, plus);
      await until(() => sentTo(page, tid, 'volume').length === 1, 'the first up');
      await page.clock.runFor(1000);
      await page.mouse.up();
    } finally {
      await tv.send('slow off');
    }
    await until(() => page.done >= page.sent.length, 'every command answered');
    assert.deepEqual(sentTo(page, tid, 'volume'), [{ action: 'up' }]);

    // The API shows the level and the layout the pages set. The level's
    // update comes from the receiver, after the command's answer.
    let got;
    await until(async () => {
      got = await hub.api('GET', 'devices');
      return got.data?.devices?.find((d) => d.id === rid)?.caps?.volume?.level === 35;
    }, "the receiver's level 35 listed").catch((e) => {
      const volume = got?.data?.devices?.find((d) => d.id === rid)?.caps?.volume;
      throw new Error(`${e.message}; last listed: ${JSON.stringify(volume)}`);
    });
    assert.deepEqual(got.data.remote, { audio: tid, video: tid });
    await hub.api('PUT', 'remote', { audio: rid, video: tid });
    await until(async () => (await other.locator('.pill').count()) === 2, 'two pills again');
    await page.close();
    await other.close();
  });
});
