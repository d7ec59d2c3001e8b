// Browser tests of the web app with an accessibility checker: axe-core's
// default rules find nothing on any screen of the living room (livingroom.mjs),
// at phone and desktop size, and no text is too faint in any theme.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { SIZES, runClockUntil, state, textShown, until, untilState, untilText } from './harness.mjs';
import { axeFinds, livingRoom, roomMissing } from './livingroom.mjs';

describe('the living room through an accessibility checker', { skip: roomMissing() }, () => {
  const room = livingRoom();
  const toRemote = (p) => p.getByRole('button', { name: 'Remote', exact: true }).click();
  const escape = (p) => p.keyboard.press('Escape');
  const search = async (p, text) => {
    await p.getByRole('searchbox', { name: 'Search Spotify' }).fill(text);
    if (text) await untilText(p, 'Album P');
    else await until(async () => !(await p.locator('.music-list').count()), 'the music list to close');
  };

  // Every screen: the steps that open it from the Remote, and those that
  // bring the page back there.
  const SCREENS = [
    { name: 'the Remote' },
    { name: 'the remote\'s devices', open: (p) => p.getByRole('link', { name: 'Choose which devices this remote controls' }).click(), close: escape },
    { name: 'the dial', open: (p) => p.getByRole('button', { name: 'Volume dial, Onkyo TX-NR676E', exact: true }).click(), close: escape },
    { name: 'the joint dial', open: (p) => p.getByRole('button', { name: 'Both zones dial' }).click(), close: escape },
    { name: 'a new activity', open: (p) => p.getByRole('button', { name: 'Add activity' }).click(), close: escape },
    {
      name: 'the activity editor',
      open: async (p) => {
        await p.getByRole('button', { name: 'Add activity' }).click();
        await p.getByRole('button', { name: 'Use what\'s on now' }).click();
        await p.locator('.act-steps').waitFor();
      },
      close: escape,
    },
    {
      name: 'the sleep timer',
      open: async (p) => {
        await p.locator('[data-timer-link]').click();
        await p.getByRole('button', { name: '30 min' }).click();
        await untilText(p, 'Everything turns off in');
      },
      close: async (p) => {
        await p.getByRole('button', { name: 'Cancel', exact: true }).click();
        await until(async () => !(await p.locator('.timer-card').count()), 'the timer card to close');
      },
    },
    { name: 'the music search', open: (p) => search(p, 'song'), close: (p) => search(p, '') },
    {
      name: 'an album',
      open: async (p) => {
        await search(p, 'song');
        await p.locator('.music-open', { hasText: 'Album P' }).click();
        await p.locator('.music-head').waitFor();
        await until(async () => !(await p.locator('.music-list .hint', { hasText: 'Loading…' }).count()), 'the album\'s songs');
      },
      close: async (p) => {
        await p.locator('.music-head button').first().click();
        await search(p, '');
      },
    },
    {
      name: 'a pairing code for another phone',
      open: async (p) => {
        assert.equal((await room.hub.api('POST', 'pair/start', { name: 'Kitchen tablet' })).status, 200);
        await p.locator('[role="dialog"]', { hasText: 'Kitchen tablet wants to pair' }).waitFor();
      },
      close: async (p) => {
        await escape(p);
        await room.pairPending('Kitchen tablet');
      },
    },
    { name: 'the Devices tab', open: (p) => p.getByRole('button', { name: 'Devices', exact: true }).click(), close: toRemote },
    {
      name: 'the add view',
      open: async (p) => {
        await p.getByRole('button', { name: 'Devices', exact: true }).click();
        await p.getByRole('link', { name: '+ Add' }).click();
        await untilState(p, (S) => S.addMode && !S.finding, 'the search to end');
      },
      close: toRemote,
    },
    ...['rx', 'roku', 'lg', 'gtv', 'lamp1', 'light'].map((k) => ({
      name: `the page of ${k}`, open: (p) => room.openDevicePage(p, room.ids[k]), close: toRemote,
    })),
    {
      name: 'a Google TV showing a code',
      open: async (p) => {
        await room.openDevicePage(p, room.ids.gtv);
        // The TV may still show the last size's code.
        await p.getByRole('button', { name: 'Show code on the TV' }).or(p.getByRole('link', { name: 'Show a new code' })).click();
        await p.getByPlaceholder('e.g. 4A7F2C').waitFor();
      },
      close: async (p) => {
        await p.getByText('Cancel (removes the code from the TV)').click();
        await p.getByRole('button', { name: 'Show code on the TV' }).waitFor();
        await toRemote(p);
      },
    },
    { name: 'Setup', open: (p) => p.getByRole('button', { name: 'Setup', exact: true }).click(), close: toRemote },
    {
      name: 'Setup\'s colour editor',
      open: async (p) => {
        await p.getByRole('button', { name: 'Setup', exact: true }).click();
        await p.locator('[data-theme-id="custom"]').click();
        await p.locator('.theme-editor').waitFor();
      },
      close: async (p) => {
        await p.locator('[data-theme-id="coral"]').click();
        await toRemote(p);
      },
    },
  ];

  for (const size of SIZES) {
    test(`at ${size.tag} size the checker finds nothing on any screen`, async () => {
      const found = [];
      let page = await room.openPage(size);
      for (const s of SCREENS) {
        // A screen that does not open is a finding too; the rest go on
        // from a fresh page.
        try {
          if (s.open) await s.open(page);
          found.push(...(await axeFinds(page, s.name)));
          if (s.close) await s.close(page);
          await until(async () => !(await page.locator('[role="dialog"]').count()), `${s.name} to close`);
        } catch (e) {
          found.push(`${s.name}: ${e.message.split('\n')[0]}`);
          await page.close();
          page = await room.openPage(size);
        }
      }
      // Out of reach: the banner at once, the away card after 6 s of the
      // page's clock.
      await page.clock.install();
      await page.context().setOffline(true);
      try {
        await untilText(page, 'Can\'t reach the hub');
        found.push(...(await axeFinds(page, 'the hub out of reach')));
        await runClockUntil(page, () => textShown(page, 'You\'re away from'), 'the away card');
        found.push(...(await axeFinds(page, 'the away card')));
        // Back on the network, the page connects again.
        await page.context().setOffline(false);
        await runClockUntil(page, () => state(page, (S) => S.conn === 'ok' && !S.away), 'the page to come back');
      } finally {
        await page.context().setOffline(false);
        await page.close();
      }
      page = await room.openPage(size);
      await state(page, (S) => {
        S.ended = 'The hub has stopped. Open Tarnix again to start it.';
      });
      await untilText(page, 'The hub has stopped.');
      found.push(...(await axeFinds(page, 'the stopped hub')));
      await page.close();

      // A page that is not paired yet: the hosted copy, asking for the hub
      // and then for the code.
      const hosted = await room.b.context.newPage();
      await hosted.setViewportSize({ width: size.width, height: size.height });
      // As on a first visit: no hub stored from the other size's run.
      await hosted.addInitScript(() => localStorage.clear());
      await hosted.goto(room.site.url);
      await untilText(hosted, 'Already running at home?');
      found.push(...(await axeFinds(hosted, 'the welcome')));
      await hosted.getByPlaceholder('192.168.1.20:8765').fill(room.hub.url);
      await hosted.getByRole('button', { name: 'Connect' }).click();
      await hosted.getByRole('button', { name: 'Show a code on the hub' }).click();
      await hosted.getByPlaceholder('000000').waitFor();
      found.push(...(await axeFinds(hosted, 'the pairing card')));
      await hosted.close();
      await room.pairPending('Hosted browser');
      assert.deepEqual(found, []);
    });
  }

  test('in every theme no text is too faint for its background', async () => {
    const found = [];
    const contrast = async (page, where) => found.push(...(await axeFinds(page, where, ['color-contrast'])));
    for (const theme of ['coral', 'violet', 'classic', 'custom']) {
      const page = await room.openPage(SIZES[0], 'remote', theme);
      await contrast(page, `${theme}: the Remote`);
      await page.getByRole('button', { name: 'Devices', exact: true }).click();
      await contrast(page, `${theme}: the Devices tab`);
      for (const k of ['rx', 'lg']) {
        await room.openDevicePage(page, room.ids[k]);
        await contrast(page, `${theme}: the page of ${k}`);
      }
      await page.getByRole('button', { name: 'Setup', exact: true }).click();
      await contrast(page, `${theme}: Setup`);
      await page.close();
    }
    assert.deepEqual(found, []);
  });
});
