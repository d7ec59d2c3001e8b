// Browser tests of the Remote tab against the hub program and the fake
// receiver: the volume row counts each tap at once while only the newest
// level travels to a slow receiver, and keeps the level on its way over
// the receiver's reports of the steps before it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { FAKE_ONKYO, FakeReceiver, hubMissing, requirePrograms, pauseClock, until, withHub } from './harness.mjs';

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO);

// The text of the value of the n-th volume row (0: the main room).
function rowValue(page, n) {
  return page.locator('.zone-block').nth(n).locator('[data-vol-value]').textContent();
}

describe('remote volume', { skip: SKIP }, () => {
  const fake = new FakeReceiver('127.0.0.94', ['-model', 'TX-RZ840']);
  let hub, b, id;
  const room = withHub({
    fakes: [fake],
    beforeHub: async () => {
      await fake.send('set MVL 14');
      await fake.send('set PWR 01');
      id = `onkyo-127-0-0-94-${fake.port}`;
    },
    config: () => ({
      name: 'Test Home',
      devices: [{ id, driver: 'onkyo', host: '127.0.0.94', port: fake.port, name: 'Receiver', extra: {} }],
    }),
  });
  before(() => ({ hub, b } = room));

  test('ten quick taps on "+" show 30 at once and a slow receiver gets only a few rising levels', async () => {
    const { page } = b;
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await until(async () => (await rowValue(page, 0)) === '20', 'the main row at 20').catch(async (e) => {
      throw new Error(`${e.message}; the page shows: ${await page.locator('#app').textContent()}`);
    });
    assert.equal(await page.locator('.zone-block').count(), 2, 'the main room and zone 2');
    await fake.send('delay 300');
    const from = fake.output.length;
    const plus = page.locator('.zone-block').first().getByRole('button', { name: 'Volume up' });
    for (let i = 0; i < 10; i++) await plus.click();
    assert.equal(await rowValue(page, 0), '30');

    await until(() => fake.received(from).includes('MVL1E'), 'the receiver to get 30');
    const levels = fake.received(from).filter((m) => /^MVL[0-9A-F]{2}$/.test(m)).map((m) => parseInt(m.slice(3), 16));
    assert.ok(levels.length < 10, `levels sent: ${levels}`);
    assert.equal(levels.at(-1), 30, `levels sent: ${levels}`);
    for (let i = 1; i < levels.length; i++) assert.ok(levels[i] > levels[i - 1], `levels sent: ${levels}`);
    assert.equal(await rowValue(page, 0), '30');
    await until(async () => {
      const got = await hub.api('GET', 'devices');
      return (got.data?.devices || []).find((d) => d.id === id)?.caps?.volume?.level === 30;
    }, 'the hub to report 30');

    // A report far from the level on its way is a step on the way there:
    // the row keeps the level sent. Once the device is there, its own
    // changes show live.
    // The row's 6 s wait runs on the page clock: stopped here, so that a
    // slow machine delivering the report late cannot end the wait first.
    await pauseClock(page, 500);
    await fake.send('delay 3000');
    const again = fake.output.length;
    await plus.click();
    await until(() => fake.received(again).includes('MVL1F'), 'the receiver to get 31');
    await fake.send('push MVL17');
    const shownAt23 = await until(() => page.evaluate((i) => {
      const app = document.getElementById('app').__vue_app__;
      const dev = app._context.provides.tx.S.devices[i];
      return dev?.caps?.volume?.level === 23 && document.querySelector('.zone-block [data-vol-value]').textContent;
    }, id), 'the page to get 23');
    assert.equal(shownAt23, '31');
    await until(async () => (await rowValue(page, 0)) === '31' && (await hub.api('GET', 'devices')).data.devices.find((d) => d.id === id).caps.volume.level === 31, 'the receiver at 31');
    await fake.send('delay 0');
    await fake.send('push MVL1C');
    await until(async () => (await rowValue(page, 0)) === '28', 'the pushed 28 shown');
  });
});
