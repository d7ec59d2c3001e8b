// Browser tests of the web app's frame against the hub program: serving
// the page, the owner's page, pairing a hosted copy, the pairing-code
// window, a hub restart, the polling fallback and a fake receiver's changes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  FAKE_ONKYO, FakeReceiver, Site, browser, hubMissing, pauseClock, requirePrograms, runClockUntil, state, textShown, until, untilState, untilText, withHub,
} from './harness.mjs';

const SKIP = hubMissing() || false;
requirePrograms(FAKE_ONKYO);
const RECEIVER = 'onkyo-127-0-0-9';

function config(extra) {
  return {
    name: 'Test Home',
    devices: [{ id: RECEIVER, driver: 'onkyo', host: '127.0.0.9', port: 60128, name: 'Receiver', extra: {} }],
    ...extra,
  };
}

// Fails, with what came, when the hub does not serve one of the routes.
async function expectRoutes(hub, routes) {
  for (const [method, p, body] of routes) await hub.expectRoute(method, p, body);
}

// Collects the URLs of the event streams that the page opens.
function watchStreams(page) {
  const urls = [];
  page.on('request', (req) => {
    if (req.url().includes('/api/v1/events')) urls.push(req.url());
  });
  return urls;
}

// Opens the hub's page on a fake clock and waits for its event stream;
// gives the stream requests made (watchStreams).
async function openOnFakeClock(page, hub) {
  const streams = watchStreams(page);
  await page.clock.install();
  await page.goto(`http://localhost:${hub.port}/`);
  await untilState(page, (S) => S.conn === 'ok', 'the page to connect');
  await until(() => streams.length === 1, 'the event stream');
  return streams;
}

describe('web files', { skip: SKIP }, () => {
  const room = withHub({ config: config(), browser: false });
  let hub;
  before(() => ({ hub } = room));

  test('are served with their types, no-cache and the index redirect', async (t) => {
    await hub.expectPage();
    const cases = [
      { path: '/', status: 200, type: /^text\/html/ },
      { path: '/vue.global.prod.js', status: 200, type: /^text\/javascript/ },
      { path: '/icon.svg', status: 200, type: /^image\/svg\+xml/ },
      { path: '/index.html', status: 301, location: '/' },
      { path: '/app.js', status: 404 },
      { path: '/api/v1/nothing', status: 404 },
    ];
    for (const c of cases) {
      const r = await fetch(hub.url + c.path, { redirect: 'manual' });
      assert.equal(r.status, c.status, c.path);
      assert.equal(r.headers.get('cache-control'), 'no-cache', c.path);
      if (c.type) assert.match(r.headers.get('content-type') || '', c.type, c.path);
      if (c.location) assert.equal(new URL(r.headers.get('location'), hub.url + c.path).pathname, c.location);
    }
    const page = await (await fetch(hub.url + '/')).text();
    assert.match(page, /<script src="vue.global.prod.js"><\/script>/);
  });
});

describe('owner page', { skip: SKIP }, () => {
  const room = withHub({ config: config() });
  let hub, b;
  before(() => ({ hub, b } = room));

  test('connects without a token and lists devices live', async (t) => {
    await hub.expectPage();
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events']]);
    const { page } = b;
    const streams = watchStreams(page);
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S) => S.conn === 'ok', 'the page to connect');
    assert.equal(await state(page, (S) => S.info.owner), true);
    assert.equal(await state(page, (S) => S.token), '');
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    await untilState(page, (S, id) => S.devices[id] && S.devices[id].name === 'Receiver', 'the receiver listed', RECEIVER);
    await until(() => streams.length > 0, 'the event stream');
    assert.ok(!streams[0].includes('token='), streams[0]);
    for (const label of ['Remote', 'Devices', 'Setup']) assert.ok(await textShown(page, label), label);

    // A change on the hub reaches the page through the stream, without a reload.
    await hub.expectRoute('PATCH', `devices/${RECEIVER}`, { name: 'Den receiver' });
    await untilState(page, (S, id) => S.devices[id]?.name === 'Den receiver', 'the renamed receiver', RECEIVER);
    assert.equal(streams.length, 1);
  });
});

// A page hidden for a minute lets the hub see nobody watching.
describe('hidden page', { skip: SKIP }, () => {
  const room = withHub({ config: config() });
  let hub, b;
  before(() => ({ hub, b } = room));

  // Hides or shows the page as the browser does when another app is in front.
  function setHidden(page, hidden) {
    return page.evaluate((h) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  }

  test('keeps its stream for 59 s, closes it after 60 s and reopens it when shown', async (t) => {
    await hub.expectPage();
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events']]);
    const { page } = b;
    let opened = 0;
    let closed = 0;
    page.on('request', (req) => {
      if (req.url().includes('/api/v1/events')) opened++;
    });
    page.on('requestfailed', (req) => {
      if (req.url().includes('/api/v1/events')) closed++;
    });
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S) => S.conn === 'ok', 'the page to connect');
    await until(() => opened === 1, 'the event stream');
    // Paused, so only the page clock's own steps count toward the 60 s.
    await pauseClock(page);

    await setHidden(page, true);
    await page.clock.runFor(59000);
    await setHidden(page, false);
    await setHidden(page, true);
    await page.clock.runFor(59000);
    assert.equal(closed, 0, 'a stream hidden for 59 s stays open');
    await page.clock.runFor(2000);
    await until(() => closed === 1, 'the stream to close after 60 s hidden');
    await page.clock.runFor(10000);
    assert.equal(opened, 1, 'no stream or reconnect while paused');

    await setHidden(page, false);
    await until(() => opened === 2, 'the stream to reopen');
    await untilState(page, (S) => S.conn === 'ok', 'the page live again');
  });
});

// The hosted copy: a page on the site's origin that is told the hub's
// address and pairs by the code that the hub shows.
describe('hosted page', { skip: SKIP }, () => {
  const site = new Site();
  let hub, b;
  const room = withHub({
    beforeHub: async () => {
      await site.start();
    },
    config: () => config({ allowed_origins: [site.origin] }),
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    await site.close();
  });

  test('asks for the hub, pairs by a typed code and unpairs', async (t) => {
    await site.load(hub);
    const { page } = b;
    const streams = watchStreams(page);
    page.on('dialog', (d) => d.accept());
    await page.goto(site.url);
    await untilText(page, 'New here?');
    assert.equal(await state(page, (S) => S.conn), 'nohub');
    // A stored hub that is not an origin counts as none.
    await page.evaluate(() => localStorage.setItem('hub', 'api.example/x'));
    await page.reload();
    await untilText(page, 'New here?');
    assert.deepEqual(await state(page, (S) => [S.conn, S.base, S.toast]), ['nohub', '', '']);
    for (const text of ['Tarnix', 'One remote for the devices in your home.', 'Already running at home?', 'Get Tarnix']) {
      assert.ok(await textShown(page, text), text);
    }

    // An address that does not parse, then the hub's address without scheme.
    const box = page.getByPlaceholder('192.168.1.20:8765');
    await box.fill('192.168.1.20:port');
    await box.press('Enter');
    await untilText(page, "That address doesn't look right");
    await page.locator('.toast').click();
    // Without a port the hub's default port is taken; nothing answers there.
    await box.fill('192.168.1.20');
    await box.press('Enter');
    await until(async () => (await page.evaluate(() => localStorage.getItem('hub'))) === 'http://192.168.1.20:8765', 'the stored hub');
    await untilText(page, "Can't reach the hub");
    assert.equal(await state(page, (S) => S.conn), 'nohub');
    assert.equal(await box.inputValue(), '192.168.1.20:8765');
    await box.fill(`127.0.0.1:${hub.port}`);
    await page.getByRole('button', { name: 'Connect' }).click();
    await untilText(page, 'Pair this browser');
    assert.equal(await page.evaluate(() => localStorage.getItem('hub')), hub.url);
    assert.ok(await textShown(page, 'Connected to Test Home.'));

    const starts = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/v1/pair/start')) starts.push(r.postDataJSON());
    });
    await page.getByRole('button', { name: 'Show a code on the hub' }).click();
    // Asked once, the button stays there for a new code (the first may
    // expire before it is typed); the hub shows its live code again.
    const again = page.getByRole('button', { name: 'Show a new code on the hub' });
    await until(() => again.isEnabled(), 'the button offering a new code');
    await again.click();
    await until(() => starts.length === 2, 'a second request for a code');
    const pending = await hub.api('GET', 'pair/pending');
    assert.equal(pending.status, 200);
    const code = pending.data.code;
    assert.match(code, /^\d{6}$/);
    assert.equal(pending.data.name, 'Linux browser');

    const codeBox = page.getByPlaceholder('000000');
    const pairButton = page.getByRole('button', { name: 'Pair', exact: true });
    const cases = [
      { typed: '12345', toast: 'The code has 6 digits' },
      { typed: String((Number(code) + 1) % 1000000).padStart(6, '0'), toast: "That code didn't match." },
    ];
    for (const c of cases) {
      await codeBox.fill(c.typed);
      await pairButton.click();
      await untilText(page, c.toast);
      assert.equal(await state(page, (S) => S.conn), 'unpaired', c.typed);
      assert.ok(await codeBox.isVisible(), c.typed);
      await page.locator('.toast').click();
    }

    // The right code, typed with a blank between its halves.
    await codeBox.fill(`${code.slice(0, 3)} ${code.slice(3)}`);
    await codeBox.press('Enter');
    await untilState(page, (S) => S.token !== '' && S.conn !== 'unpaired', 'the page to take its token');
    const token = await page.evaluate((k) => localStorage.getItem(k), `token:${hub.url}`);
    assert.ok(token && token.length > 20, 'stored token');
    assert.equal((hub.config().tokens || []).length, 1);
    // Connecting needs the device list; the stream check needs the stream.
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events']]);
    await untilState(page, (S) => S.conn === 'ok', 'the paired page to connect');
    await until(() => streams.length > 0, 'the event stream');
    assert.ok(streams.at(-1).includes(`token=${encodeURIComponent(token)}`), 'stream carries the token');

    // Unpairing: the hub forgets the token and the page returns to pairing.
    await page.getByRole('button', { name: 'Setup', exact: true }).click();
    await page.getByRole('button', { name: 'Unpair this browser' }).click();
    await untilText(page, 'Pair this browser');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), `token:${hub.url}`), null);
    assert.equal((hub.config().tokens || []).length, 0);
  });
});

// The owner's page shows the code that another browser asked for.
describe('pairing-code window', { skip: SKIP }, () => {
  const site = new Site();
  let hub, owner, other;
  const room = withHub({ beforeHub: () => site.start(), config: () => config({ allowed_origins: [site.origin] }) });
  before(async () => {
    ({ hub, b: owner } = room);
    other = await browser();
  });
  after(async () => {
    await other?.close();
    await site.close();
  });

  test('shows on the owner page, is dismissed, comes back and goes on pairing', async (t) => {
    await site.load(hub);
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events']]);
    const page = owner.page;
    await page.goto(`http://localhost:${hub.port}/`);
    await until(() => page.evaluate(() => document.getElementById('app').textContent.includes('Remote')), 'the owner page');
    await untilState(page, (S) => S.conn === 'ok', 'the owner page to connect');

    // The other browser asks for a code.
    await other.page.goto(site.url);
    await other.page.evaluate((hubUrl) => localStorage.setItem('hub', hubUrl), hub.url);
    await other.page.reload();
    await other.page.getByRole('button', { name: 'Show a code on the hub' }).click();
    // The click only sends the request: the code exists once the hub has it.
    const code = await until(async () => (await hub.api('GET', 'pair/pending')).data.code, 'the hub to make a code');
    const shown = `${code.slice(0, 3)} ${code.slice(3)}`;

    await untilText(page, 'Linux browser wants to pair');
    assert.ok(await textShown(page, shown));
    assert.ok(await textShown(page, "Enter this code on that device. Ignore it if you didn't ask."));
    await page.getByRole('button', { name: 'Close' }).click();
    await until(async () => !(await textShown(page, 'wants to pair')), 'the window to close');

    // Asking again shows it again; pairing removes it.
    await other.page.reload();
    await other.page.getByRole('button', { name: 'Show a code on the hub' }).click();
    await untilText(page, 'Linux browser wants to pair');
    // A wrong code typed elsewhere is told on the hub's screen.
    await other.page.getByPlaceholder('000000').fill(code === '000000' ? '111111' : '000000');
    await other.page.getByRole('button', { name: 'Pair', exact: true }).click();
    await untilText(page, 'Other devices are typing wrong codes (1 so far).');
    await other.page.getByPlaceholder('000000').fill(code);
    await other.page.getByRole('button', { name: 'Pair', exact: true }).click();
    await untilState(other.page, (S) => S.conn === 'ok', 'the other browser to pair');
    await until(async () => !(await textShown(page, 'wants to pair')), 'the window to go after pairing');
    assert.equal(await state(page, (S) => S.pairCode), null);
  });
});

// The hub stops and starts again under an open page.
describe('hub restart', { skip: SKIP }, () => {
  const room = withHub({ config: config() });
  let hub, b;
  before(() => ({ hub, b } = room));

  test('shows the down banner, then the away card, and comes back', async (t) => {
    await hub.expectPage();
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events']]);
    const { page } = b;
    const streams = await openOnFakeClock(page, hub);

    await hub.stop();
    await untilText(page, "Can't reach the hub. Retrying…");
    assert.equal(await state(page, (S) => S.away), false);
    await runClockUntil(page, () => textShown(page, "You're away from Test Home"), 'the away card');
    assert.ok(!(await textShown(page, "Can't reach the hub")), 'the away card replaces the banner');
    assert.ok(await textShown(page, "This browser can't reach the hub, so your devices are hidden."));

    await hub.start();
    await runClockUntil(page, () => state(page, (S) => S.conn === 'ok' && !S.away), 'the page to come back');
    assert.ok(!(await textShown(page, "You're away from")));
    assert.ok(!(await textShown(page, "Can't reach the hub")));
    await until(() => streams.length >= 2, 'a new event stream');
  });
});

// A request that cannot reach the hub turns the page down while its event
// stream stays open (as it may through a short loss of the network): the
// page connects again and is back once the hub answers.
describe('a failed request under an open stream', { skip: SKIP }, () => {
  const room = withHub({ config: config() });
  let hub, b;
  before(() => ({ hub, b } = room));

  test('is retried by a connect, and the page comes back', async (t) => {
    const { page } = b;
    const streams = await openOnFakeClock(page, hub);
    // One request fails; the stream goes on.
    const lost = (route) => route.abort('internetdisconnected');
    await page.route('**/api/v1/drivers', lost);
    await page.getByRole('button', { name: 'Devices', exact: true }).click();
    await page.getByRole('link', { name: '+ Add' }).click();
    await untilText(page, "Can't reach the hub");
    await untilState(page, (S) => S.conn === 'down', 'the page down');
    await page.unroute('**/api/v1/drivers', lost);
    await runClockUntil(page, () => state(page, (S) => S.conn === 'ok' && !S.away), 'the page to come back');
    await until(() => streams.length === 2, 'a new event stream');
    assert.ok(!(await textShown(page, "You're away from")));
  });
});

// A page whose first stream fails polls, and tries the stream again once
// the hub comes back after being unreachable.
describe('polling fallback', { skip: SKIP }, () => {
  const room = withHub({ config: config() });
  let hub, b;
  before(() => ({ hub, b } = room));

  test('polls every 3 s while the stream fails and returns to the stream', async (t) => {
    await hub.expectPage();
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events'], ['PATCH', `devices/${RECEIVER}`, {}]]);
    const { page } = b;
    let polls = 0;
    page.on('request', (req) => {
      if (new URL(req.url()).pathname === '/api/v1/devices') polls++;
    });
    const blocked = (route) => route.abort();
    await page.route('**/api/v1/events*', blocked);
    await page.clock.install();
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S) => S.conn === 'ok', 'the page to connect');

    // The stream never opens: after its retry the page polls devices.
    await runClockUntil(page, () => polls >= 3, 'polling to start');
    const before = polls;
    await page.clock.runFor(3000);
    await until(() => polls === before + 1, 'one poll per 3 s');
    await hub.api('PATCH', `devices/${RECEIVER}`, { name: 'Polled receiver' });
    await runClockUntil(page, () => state(page, (S, id) => S.devices[id]?.name === 'Polled receiver', RECEIVER), 'the polled change');

    // The hub goes away and comes back; the stream is let through again.
    await page.unroute('**/api/v1/events*', blocked);
    await hub.stop();
    await runClockUntil(page, () => state(page, (S) => S.conn === 'down'), 'the page to see the hub gone');
    await hub.start();
    let streamed = false;
    page.on('response', (res) => {
      if (res.url().includes('/api/v1/events') && res.status() === 200) streamed = true;
    });
    await runClockUntil(page, () => streamed, 'the stream to be tried again');
    await untilState(page, (S) => S.conn === 'ok', 'the page back');

    // Changes now arrive by the stream: no clock time passes, so no poll runs.
    const polled = polls;
    await hub.api('PATCH', `devices/${RECEIVER}`, { name: 'Streamed receiver' });
    await untilState(page, (S, id) => S.devices[id]?.name === 'Streamed receiver', 'the streamed change', RECEIVER);
    assert.equal(polls, polled);
  });
});

// The owner's page follows the fake receiver: its state reaches the page
// by the stream when the receiver changes, without a reload.
describe('fake receiver', { skip: SKIP }, () => {
  const fake = new FakeReceiver('127.0.0.93');
  let hub, b, id;
  const room = withHub({
    fakes: [fake],
    beforeHub: async () => {
      id = `onkyo-127-0-0-93-${fake.port}`;
    },
    config: () => config({
      devices: [{ id, driver: 'onkyo', host: '127.0.0.93', port: fake.port, name: 'Receiver', extra: {} }],
    }),
  });
  before(() => ({ hub, b } = room));

  test('a volume change on the receiver appears live', async (t) => {
    await hub.expectPage();
    await expectRoutes(hub, [['GET', 'devices'], ['GET', 'events']]);
    const drivers = await hub.api('GET', 'drivers');
    assert.ok((drivers.data?.drivers || []).some((d) => d.kind === 'onkyo'), `no receiver driver in ${drivers.status} ${JSON.stringify(drivers.data)}`);
    const { page } = b;
    await page.goto(`http://localhost:${hub.port}/`);
    await untilState(page, (S, i) => S.devices[i]?.online && S.devices[i].caps?.volume, 'the receiver online', id);
    const level = await state(page, (S, i) => S.devices[i].caps.volume.level, id);
    const r = await hub.api('POST', `devices/${encodeURIComponent(id)}/volume`, { action: 'up' });
    assert.equal(r.status, 200, JSON.stringify(r.data));
    await untilState(page, (S, a) => S.devices[a.id].caps.volume.level !== a.level, 'the new level', { id, level });
  });
});
