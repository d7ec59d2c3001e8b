// Browser tests of the title search against the hub program, the fake
// Google TV and the fake film and series services: a video app searches on
// the TV and lists the look-up's titles; "Show it on the TV" on the 2021
// "Dune" opens "Dune 2021"; a YouTube app only searches on the TV; the
// device page types the words into the box on screen instead.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { FAKE_GOOGLETV, ServiceTool, hubMissing, requirePrograms, shotIfAsked as shot, until, untilState, untilText, withHub } from './harness.mjs';

const FAKE_LOOKUP = process.env.TX_FAKE_LOOKUP || '';
const SKIP = hubMissing() || requirePrograms(FAKE_LOOKUP, FAKE_GOOGLETV);
const TV = 'googletv-127-0-0-52';

describe('title search', { skip: SKIP }, () => {
  const lookup = new ServiceTool(FAKE_LOOKUP, ['--host', '127.0.0.1']);
  const tv = new ServiceTool(FAKE_GOOGLETV, ['-addr', '127.0.0.52']);
  let hub;
  let b;

  // Tells the fake TV one change and waits until it has answered.
  const tell = async (line, answer) => {
    const from = tv.output.length;
    tv.proc.stdin.write(line + '\n');
    await until(() => tv.output.slice(from).includes(answer), `the TV to take "${line}"`);
  };
  const links = () => [...tv.output.matchAll(/remote <- app link "([^"]*)"/g)].map((m) => m[1]);

  const room = withHub({
    beforeHub: async () => {
      Object.assign(process.env, await lookup.start(['TX_LOOKUP_ITUNES', 'TX_LOOKUP_TVMAZE']));
      await tv.start([]);
      await until(() => tv.output.includes('fake'), 'the fake TV to listen');
    },
    config: () => ({ name: 'Test Home', devices: [{ id: TV, driver: 'googletv', host: '127.0.0.52', port: 6466, name: 'TV', extra: {} }] }),
    afterHub: async (hub) => {
      // Pair the hub with the TV as the Devices tab would.
      const start = await hub.api('POST', `devices/${TV}/pair`, { action: 'start' });
      assert.equal(start.status, 200, JSON.stringify(start.data));
      const code = (await until(() => tv.output.match(/the TV shows the code (\w+)/), 'the pairing code'))[1];
      const paired = await hub.api('POST', `devices/${TV}/pair`, { action: 'code', value: code });
      assert.equal(paired.status, 200, JSON.stringify(paired.data));
      await until(async () => (await hub.api('GET', 'devices')).data.devices.some((d) => d.id === TV && d.online), 'the TV online');
    },
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    await tv.stop();
    await lookup.stop();
  });

  test('a video app searches on the TV, lists the titles and opens the one picked', async () => {
    await tell('power on', 'sent power');
    await tell('app com.netflix.ninja', 'sent app');
    const page = await b.context.newPage();
    const asked = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/v1/lookup')) asked.push(new URL(r.url()).searchParams.get('q'));
    });
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await until(() => page.locator('.app-search input[placeholder="Search Netflix"]').count(), 'the search box of Netflix');
    await page.fill('.app-search input', 'Dúne!');
    await page.press('.app-search input', 'Enter');
    await untilText(page, 'Pick the one you mean');
    assert.deepEqual(asked, ['Dune']);
    await until(() => links().includes('https://www.netflix.com/search?q=Dune'), 'the search at the TV');
    await shot(page, 'titles');
    const rows = page.locator('.title-row');
    const texts = await rows.allInnerTexts();
    assert.ok(texts.filter((t) => t.startsWith('Dune\n')).length >= 2, `two titles named Dune in ${JSON.stringify(texts)}`);
    const idx = texts.findIndex((t) => t.startsWith('Dune\n2021 · Movie'));
    assert.ok(idx >= 0, JSON.stringify(texts));
    await rows.nth(idx).click();
    await page.click('text=Show it on the TV');
    await untilState(page, (S) => S.toast === 'Finding Dune (2021) on the TV', 'the toast');
    await until(() => links().includes('https://www.netflix.com/search?q=Dune%202021'), 'Dune 2021 at the TV');
    await page.close();
  });

  test('a YouTube app searches on the TV without a look-up', async () => {
    await tell('app com.google.android.youtube.tv', 'sent app');
    const page = await b.context.newPage();
    const asked = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/v1/lookup')) asked.push(r.url());
    });
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await until(() => page.locator('.app-search input[placeholder="Search YouTube"]').count(), 'the search box of YouTube');
    const sent = links().length;
    await page.fill('.app-search input', 'cats');
    await page.click('.app-search >> text=Search');
    await until(() => links().length > sent || tv.output.includes('remote <- text "cats"'), 'the search at the TV');
    assert.deepEqual(asked, []);
    assert.equal(await page.locator('.titles').count(), 0);
    await page.close();
  });

  test('on the device page the words can be typed into the box on screen instead', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await untilState(page, (S) => S.devices['googletv-127-0-0-52']?.online, 'the TV');
    await page.evaluate(() => document.querySelector('[data-pill] .pill-text').click());
    const box = page.locator('[data-slot="title-search"] .app-search input');
    await until(() => box.count(), 'the search on the device page');
    const link = page.locator('text=Type the words into the box that\'s on screen instead');
    await link.click();
    await untilState(page, (S) => S.toast === 'Enter the words first', 'the empty-box message');
    await box.fill('  hello there ');
    await link.click();
    await until(() => tv.output.includes('remote <- text "hello there"'), 'the typed words at the TV');
    assert.equal(await box.inputValue(), '');
    await page.close();
  });
});
