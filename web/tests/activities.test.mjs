// Browser tests of the activity bar, its editor and the sleep timer card
// against the hub program, the fake receiver (with zone 2) and a fake Roku
// TV: what the page captures and stores, what a run sends to the fakes and
// how its progress and failure show, "All off", the timer's texts on the
// page clock, the hub's refusals and two pages saving one after the other.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { FAKE_ONKYO, FAKE_ROKU, FakeReceiver, FakeRoku, HUB_BIN, hubMissing, requirePrograms, state, until, untilState, untilText, withHub } from './harness.mjs';

const SKIP = hubMissing() || requirePrograms(FAKE_ONKYO, FAKE_ROKU);

// Screenshots go to the build folder's web-shots/, at phone and desktop size.
const SHOTS = path.join(path.dirname(HUB_BIN), '..', '..', 'web-shots');
const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const was = page.viewportSize();
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: path.join(SHOTS, `activities-${name}-${size}.png`), fullPage: true });
  }
  if (was) await page.setViewportSize(was);
}

const bar = (page) => page.locator('[data-part="activities"]');
const editor = (page) => page.locator('[data-part="activity-editor"]');
const progress = (page) => page.locator('[data-progress]');

// The bodies the page sent with PUT /api/v1/timer, in order.
function timerBodies(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/v1/timer') bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}

// Records every progress text the bar shows from now on; gives a function
// that reads the texts seen so far.
async function watchProgress(page) {
  await page.evaluate(() => {
    window.txSeen = [];
    const note = () => {
      const el = document.querySelector('[data-progress]');
      const t = el ? el.textContent : '';
      if (t && window.txSeen.at(-1) !== t) window.txSeen.push(t);
    };
    new MutationObserver(note).observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => window.txSeen);
}

async function stored(hub) {
  return (await hub.api('GET', 'activities')).data.activities;
}

// Waits until the hub's record of the device satisfies fn.
function untilDevice(hub, id, fn, what) {
  return until(async () => {
    const devs = (await hub.api('GET', 'devices')).data?.devices || [];
    const d = devs.find((x) => x.id === id);
    return d && fn(d);
  }, what, 60000);
}

describe('activities and sleep timer', { skip: SKIP }, () => {
  const rx = new FakeReceiver('127.0.0.96', ['-model', 'TX-RZ840']);
  const roku = new FakeRoku('127.0.0.97');
  let hub, b, page, other;
  const room = withHub({
    fakes: [rx, roku],
    beforeHub: async () => {
      await rx.send('set ZPW 01');
    },
    config: () => ({
      name: 'Test Home',
      devices: [
        { id: 'rx', driver: 'onkyo', host: '127.0.0.96', port: rx.port, name: 'Receiver', extra: {} },
        { id: 'tv', driver: 'roku', host: '127.0.0.97', port: roku.port, name: 'TV', extra: {} },
      ],
    }),
  });
  before(async () => {
    ({ hub, b } = room);
    page = b.page;
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S) => ['rx', 'tv', 'rx-zone2'].every((id) => S.devices[id]?.online), 'the receiver, zone 2 and the TV online');
    await bar(page).getByRole('button', { name: 'Add activity' }).waitFor();
  });
  after(async () => {
    await other?.close();
  });

  test('"Use what\'s on now" stores the captured steps, and a page loaded earlier adds its own', async () => {
    // Loaded before the first save: its list is empty.
    other = await b.context.newPage();
    await other.goto(`http://localhost:${hub.port}/`);
    await bar(other).getByRole('button', { name: 'Add activity' }).waitFor();

    await bar(page).getByRole('button', { name: 'Add activity' }).click();
    await editor(page).getByText('New activity').waitFor();
    await editor(page).getByRole('button', { name: "Use what's on now" }).click();
    await editor(page).getByPlaceholder('Movie night').fill('Movie night');
    await editor(page).getByRole('button', { name: 'Save' }).click();
    await untilText(page, 'Saved "Movie night"');
    assert.equal(await editor(page).count(), 0, 'the editor closed');

    const on = (device) => `${device} power on`;
    assert.deepEqual((await stored(hub)).map((a) => [a.id, a.name, a.icon, a.audio, a.video, a.steps.map((s) => [s.device, s.cap, s.action, s.value].filter((x) => x !== undefined).join(' '))]), [[
      'movie-night', 'Movie night', 'tv', 'rx', 'tv',
      [on('rx'), on('tv'), on('rx-zone2'), 'rx input set 10', 'rx soundmode set 00', 'rx-zone2 input set 80', 'rx volume set 40', 'rx-zone2 volume set 20', 'tv apps launch 12'],
    ]]);
    await bar(page).locator('[data-activity="movie-night"]').waitFor();

    await bar(other).getByRole('button', { name: 'Add activity' }).click();
    await editor(other).getByRole('button', { name: 'Listen to music' }).click();
    await editor(other).getByPlaceholder('Movie night').fill('Music');
    await editor(other).getByRole('button', { name: 'Save' }).click();
    await untilText(other, 'Saved "Music"');
    assert.deepEqual((await stored(hub)).map((a) => [a.id, a.steps.length]), [['movie-night', 9], ['music', 3]], 'both are stored');
    await other.close();
    other = null;

    // This page learns of "Music" at its next store; reconnecting loads it.
    await page.reload();
    await bar(page).locator('[data-activity="music"]').waitFor();
    await shot(page, 'bar');
  });

  test('a tap runs the activity: progress, the fakes get the steps, a failed step shows until tapped', async () => {
    // Things have changed since: the receiver's input and the TV, which is
    // in standby on its home screen.
    await rx.send('set SLI 01');
    await rx.send('push SLI01');
    await roku.send('power standby');
    await roku.send('home');
    await untilDevice(hub, 'tv', (d) => d.caps.power.on === false && d.caps.apps.current === '', 'the TV in standby at home');
    await untilDevice(hub, 'rx', (d) => d.caps.input.current === '01', 'the receiver on input 01');
    const rxFrom = rx.output.length;
    const tvFrom = roku.output.length;

    const seen = await watchProgress(page);
    await bar(page).locator('[data-activity="movie-night"]').click();
    await untilState(page, (S) => S.activity && S.activity.running, 'the run to start');
    assert.ok(await bar(page).locator('[data-activity="movie-night"].on').count(), 'the running activity is highlighted');
    await untilState(page, (S) => S.activity && !S.activity.running, 'the run to end', undefined, 60000);
    assert.equal(await progress(page).count(), 0, 'no error after a good run');
    // The TV is switched on, and the app waits for it to wake.
    const shown = await seen();
    for (const want of ['Turning on TV (2/9)', 'TV: opening Netflix (9/9)']) assert.ok(shown.includes(want), `${want} in ${JSON.stringify(shown)}`);
    assert.ok(shown.every((t) => /^(Starting Movie night…|.+) \([0-9]\/9\)$/.test(t)), JSON.stringify(shown));
    assert.deepEqual(rx.received(rxFrom).filter((m) => /^(SLI|LMD|MVL|ZVL|PWR|ZPW|SLZ)[0-9A-F]{2}$/.test(m)), ['SLI10', 'MVL28', 'ZVL14']);
    const tvGot = roku.received(tvFrom).filter((r) => r.startsWith('POST'));
    assert.deepEqual(tvGot, ['POST /keypress/PowerOn', 'POST /launch/12']);

    // A TV that stops answering fails its step.
    await roku.send('slow on');
    try {
      await bar(page).locator('[data-activity="movie-night"]').click();
      // A step of the TV waits on it long enough for a picture.
      await until(async () => /^(Turning on TV|TV: .*) \([0-9]\/9\)$/.test(await progress(page).textContent()), 'a step of the TV in progress', 60000);
      await shot(page, 'running');
      await untilState(page, (S) => S.activity && !S.activity.running && S.activity.error, 'the run to fail', undefined, 60000);
    } finally {
      await roku.send('slow off');
    }
    const run = await state(page, (S) => S.activity);
    assert.match(run.error, /^TV: /);
    const failed = progress(page);
    assert.equal(await failed.textContent(), `Movie night: ${run.error}`);
    assert.ok(await bar(page).locator('[data-progress].failed').count(), 'shown as a failure');
    await failed.click();
    assert.equal(await progress(page).count(), 0, 'a tap hides it');

    // The dismissal belongs to that run: a reload, which the hub tells of
    // that run again, keeps it hidden; the next run's failure shows again.
    await page.reload();
    await bar(page).locator('[data-activity="movie-night"]').waitFor();
    await untilState(page, (S) => S.activity && S.activity.error, 'the last run reported');
    assert.equal(await progress(page).count(), 0, 'still hidden after a reload');
    await state(page, (S, r) => {
      S.activity = { ...r, running: true, step: 1, error: '' };
    }, run);
    await until(async () => /\(1\/9\)$/.test(await progress(page).textContent()), 'the next run in progress');
    await state(page, (S, r) => {
      S.activity = r;
    }, run);
    await until(async () => (await progress(page).textContent()) === `Movie night: ${run.error}`, 'the same failure of the next run shown');
  });

  test('at phone size: "Replace steps with what\'s on now" keeps the icon and the Volume and Screen picks', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await bar(page).getByRole('button', { name: 'Edit activities' }).click();
    await bar(page).locator('[data-activity="movie-night"]').click();
    const ed = editor(page);
    await ed.getByText('Edit activity').waitFor();
    await ed.getByRole('button', { name: 'Game', exact: true }).click();
    await ed.getByLabel('Screen', { exact: true }).selectOption('');
    await ed.getByRole('button', { name: "Replace steps with what's on now" }).click();
    assert.match(await ed.getByRole('button', { name: 'Game', exact: true }).getAttribute('class'), /\blit\b/, 'the icon chosen stays');
    assert.equal(await ed.getByLabel('Screen', { exact: true }).inputValue(), '', 'the Screen pick stays');
    assert.equal(await ed.getByLabel('Volume', { exact: true }).inputValue(), 'rx', 'the Volume pick stays');
    assert.ok((await ed.locator('.act-steps li').count()) > 0, 'the steps taken afresh');
    await shot(page, 'editor-replaced');
    // Closed without saving: a tap beside the card.
    await page.mouse.click(3, 3);
    assert.equal(await editor(page).count(), 0);
    await bar(page).getByRole('button', { name: 'Done' }).click();
  });

  test('the sleep timer: a chip sets it, the text holds for 15 s, Cancel stops it, another page\'s timer shows live', async () => {
    const bodies = timerBodies(page);
    await bar(page).locator('[data-timer-link]').click();
    await untilText(page, 'Turns everything off after a while, lowering the volume gently over the last minutes.');
    await page.locator('[data-part="timer"]').getByRole('button', { name: '1.5 h' }).click();
    await untilText(page, 'Sleep in 1 h 30 min');
    assert.deepEqual(bodies, [{ minutes: 90 }]);
    await untilText(page, 'Everything turns off in 1 h 30 min.');
    await shot(page, 'timer');
    await page.clock.runFor(15000);
    assert.equal(await bar(page).locator('[data-timer-link]').textContent(), 'Sleep in 1 h 30 min');

    await page.locator('[data-part="timer"]').getByRole('button', { name: 'Cancel' }).click();
    await until(async () => (await page.locator('[data-part="timer"]').count()) === 0, 'the card to close');
    assert.deepEqual(bodies, [{ minutes: 90 }, { minutes: 0 }]);
    assert.equal(await bar(page).locator('[data-timer-link]').textContent(), 'Sleep timer');
    assert.equal((await hub.api('GET', 'timer')).data.active, false);

    other = await b.context.newPage();
    await other.goto(`http://localhost:${hub.port}/`);
    await bar(other).locator('[data-timer-link]').click();
    await other.locator('[data-part="timer"]').getByRole('button', { name: '30 min' }).click();
    await until(async () => (await bar(page).locator('[data-timer-link]').textContent()) === 'Sleep in 30 min', 'the first page to show the other\'s timer');
    await other.close();
    other = null;
    await hub.api('PUT', 'timer', { minutes: 0 });
  });

  test('a name the hub refuses shows its text and keeps the editor open', async () => {
    await bar(page).getByRole('button', { name: 'Edit activities' }).click();
    await bar(page).locator('[data-activity="movie-night"]').click();
    await editor(page).getByText('Edit activity').waitFor();
    await shot(page, 'editor');
    await editor(page).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await shot(page, 'editor-end');
    await editor(page).getByRole('button', { name: 'Cancel' }).click();

    // Another page has stored thirty: the hub takes no more. (A long name
    // is no longer a refusal the page can make: the box takes 40 letters,
    // and the hub counts letters, not bytes.)
    const kept = await stored(hub);
    const spare = (i) => ({ name: `Spare ${i}`, icon: 'tv', audio: '', video: '', steps: kept[0].steps });
    const full = [...kept, ...Array.from({ length: 30 - kept.length }, (_, i) => spare(i + 1))];
    assert.equal((await hub.api('PUT', 'activities', { activities: full })).status, 200);
    await bar(page).getByRole('button', { name: 'New' }).click();
    await editor(page).getByRole('button', { name: "Use what's on now" }).click();
    const name = 'ä'.repeat(40); // 80 bytes
    await editor(page).getByPlaceholder('Movie night').fill(name);
    await editor(page).getByRole('button', { name: 'Save' }).click();
    await untilText(page, '30 activities at most');
    assert.equal(await editor(page).count(), 1, 'the editor stays open');
    assert.equal(await editor(page).getByPlaceholder('Movie night').inputValue(), name);
    await editor(page).getByRole('button', { name: 'Cancel' }).click();
    await bar(page).getByRole('button', { name: 'Done' }).click();
    assert.equal((await hub.api('PUT', 'activities', { activities: kept })).status, 200);
    assert.deepEqual((await stored(hub)).map((a) => a.id), ['movie-night', 'music']);
  });

  test('"All off" with no stored activity switches zone 2 off before the receiver', async () => {
    await hub.api('PUT', 'activities', { activities: [] });
    await untilDevice(hub, 'tv', (d) => d.online && d.caps.power.on === true, 'the TV back on');
    const from = rx.output.length;
    const tvFrom = roku.output.length;
    await bar(page).locator('[data-activity="all-off"]').click();
    await until(() => rx.received(from).includes('PWR00'), 'the receiver to be switched off', 60000);
    const got = rx.received(from).filter((m) => m === 'PWR00' || m === 'ZPW00');
    assert.deepEqual(got, ['ZPW00', 'PWR00']);
    await until(() => roku.received(tvFrom).includes('POST /keypress/PowerOff'), 'the TV to be switched off');
  });
});
