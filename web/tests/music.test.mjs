// Browser tests of the music pieces against the hub program and the fake
// music service: signing in from http://localhost (the return address is
// the same hub on 127.0.0.1), the account card, and the music search on
// the Remote while the fake receiver plays its network input: searching
// 350 ms after typing, playing and queueing; a cancelled sign-in, the
// troubleshooting report and disconnecting; the voice button with a
// stubbed browser recognition and the phone app's recognizer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { FAKE_ONKYO, ServiceTool, hubMissing, requirePrograms, pauseClock, shotIfAsked as shot, state, textShown, until, untilState, untilText, withReceiverHub } from './harness.mjs';

const FAKE_SPOTIFY = process.env.TX_FAKE_SPOTIFY || '';
const SKIP = hubMissing() || requirePrograms(FAKE_SPOTIFY, FAKE_ONKYO);
const CLIENT_ID = '0123456789abcdef0123456789ABCDEF';

describe('music', { skip: SKIP }, () => {
  const spotify = new ServiceTool(FAKE_SPOTIFY, ['-addr', '127.0.0.1']);
  const room = withReceiverHub(undefined, {
    beforeHub: async () => Object.assign(process.env, await spotify.start(['TX_SPOTIFY_ACCOUNTS', 'TX_SPOTIFY_API'])),
  });
  const { rx } = room;
  let hub;
  let b;
  before(() => ({ hub, b } = room));
  after(() => spotify.stop());

  // Tells the fake music service one change and waits until it has done it.
  const tell = async (line) => {
    const from = spotify.output.length;
    spotify.proc.stdin.write(line + '\n');
    await until(() => spotify.output.length > from, `the fake to take "${line}"`);
  };

  test('a cancelled sign-in says so and leaves the account unlinked', async () => {
    const page = await b.context.newPage();
    await tell('deny on');
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(`http://localhost:${hub.port}/`);
    await page.click('text=Set up my Spotify key');
    await page.fill('.spotify-setup input', CLIENT_ID);
    await page.click('text=Connect my Spotify');
    await untilState(page, (S) => S.toast === 'Spotify sign-in was cancelled', 'the cancelled toast', undefined, 60000);
    assert.equal(new URL(page.url()).search, '', 'the query is removed');
    assert.equal((await hub.api('GET', 'spotify')).data.connected, false);
    await tell('deny off');
    await page.close();
  });

  test('signs in from localhost through 127.0.0.1 and shows the account', async () => {
    const page = b.page;
    const logins = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/v1/spotify/login')) logins.push(r.postDataJSON());
    });
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(`http://localhost:${hub.port}/`);
    // The Client ID stored by the cancelled sign-in opens the steps by themselves.
    await untilText(page, 'Client ID (32 letters and numbers)');
    assert.equal(await textShown(page, 'Set up my Spotify key'), false);
    const redirects = await page.locator('.copy-line code').allInnerTexts();
    assert.deepEqual(redirects.slice(-2), ['https://tarnix.example/app/', `http://127.0.0.1:${hub.port}/`]);
    // A pasted ID with blanks around it is trimmed.
    await page.locator('.spotify-setup input').evaluate((el, id) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', `  ${id}\n`);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, CLIENT_ID);
    assert.equal(await page.inputValue('.spotify-setup input'), CLIENT_ID);
    assert.equal(await textShown(page, "That doesn't look like a Client ID"), false);
    await page.click('text=Connect my Spotify');
    await untilState(page, (S) => S.toast === 'Spotify connected' && S.toastOk, 'the sign-in to finish', undefined, 60000);
    assert.deepEqual(logins, [{ redirect: `http://127.0.0.1:${hub.port}/` }]);
    assert.equal(new URL(page.url()).search, '', 'the query is removed');
    assert.equal(new URL(page.url()).host, `127.0.0.1:${hub.port}`);
    await untilText(page, 'Connected as ada@example.com');
    assert.ok(await state(page, (S) => S.tab === 'setup'));
    // No music token reaches the page: the status has only its own keys.
    const keys = await page.evaluate(() => Object.keys(document.getElementById('app').__vue_app__._context.provides.tx.music.st));
    assert.deepEqual(keys.filter((k) => !['clientId', 'connected', 'user', 'email', 'userError', 'device'].includes(k)), []);
    assert.doesNotMatch(await page.content(), /access_token|refresh_token|refreshToken/);
  });

  test('searches 350 ms after typing, plays and queues', async () => {
    const page = await b.context.newPage();
    await rx.send('set SLI 2B');
    await rx.send('push SLI2B');
    await page.clock.install();
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await until(() => page.locator('[data-slot="spotify-search"]').count(), 'the music search on the Remote');
    // From here the page's time moves only when the test runs it, however
    // long typing takes.
    await pauseClock(page);
    const searches = () => (spotify.output.match(/<- GET \/v1\/search/g) || []).length;
    await page.fill('.spotify-search input', 'song');
    await page.clock.runFor(349);
    assert.equal(searches(), 0, 'nothing asked before 350 ms');
    await page.clock.runFor(1);
    await untilText(page, 'Song K');
    assert.equal(searches(), 1);
    await shot(page, 'music-list');
    const row = page.locator('.music-row', { hasText: 'Song K' });
    await row.getByRole('button', { name: 'Add to queue: Song K' }).click();
    await untilState(page, (S) => S.toast === 'Added to the queue: Song K', 'the queue toast');
    await until(() => spotify.output.includes('<- POST /v1/me/player/queue'), 'the queue request at the fake');
    await row.click();
    await untilState(page, (S) => S.toast === 'Playing Song K', 'the play toast');
    await until(() => spotify.output.includes('<- PUT /v1/me/player/play'), 'the play request at the fake');
    await page.click('text=My playlists');
    await until(() => spotify.output.includes('<- GET /v1/me/playlists'), 'the playlists');
    assert.equal(await page.inputValue('.spotify-search input'), '');
    // The clock is the browser's, not the page's: the later pages get it running.
    await page.clock.resume();
    await page.close();
  });

  // What it must show at phone size: a search typed while a playlist is
  // open closes it, so a tap on a result plays that alone.
  test('at phone size: a search while a playlist is open plays without the playlist\'s context', async () => {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 390, height: 844 });
    const plays = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/v1/spotify/play')) plays.push(r.postDataJSON());
    });
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await until(() => page.locator('[data-slot="spotify-search"]').count(), 'the music search on the Remote');
    await page.click('text=My playlists');
    const rows = page.locator('.spotify-search .music-row');
    await until(() => rows.count(), 'the playlists');
    await rows.first().click();
    await until(() => page.locator('.spotify-search .music-head').count(), 'the playlist opened');
    await until(async () => !(await textShown(page, 'Loading…')) && (await rows.count()) > 0, 'the playlist\'s songs');
    const searches = () => (spotify.output.match(/<- GET \/v1\/search/g) || []).length;
    const before = searches();
    await page.fill('.spotify-search input', 'song');
    await until(async () => searches() > before && !(await textShown(page, 'Loading…')) && (await textShown(page, 'Song K')), 'the search\'s songs');
    assert.equal(await page.locator('.spotify-search .music-head').count(), 0, 'the playlist closed');
    await shot(page, 'music-search-after-playlist');
    await page.locator('.music-row', { hasText: 'Song K' }).click();
    await untilState(page, (S) => S.toast === 'Playing Song K', 'the play toast');
    assert.equal(plays.length, 1);
    assert.equal(plays[0].context, undefined, JSON.stringify(plays[0]));
    await page.close();
  });

  // The browser's recognition, stubbed: each recognition the page starts is
  // kept in window.recs, and the test hands it results.
  const stubRecognition = () => {
    window.recs = [];
    window.SpeechRecognition = class {
      start() { window.recs.push(this); }
      stop() { this.onend && this.onend(); }
      abort() { this.onend && this.onend(); }
    };
    window.giveResults = (parts) => {
      const rec = window.recs[window.recs.length - 1];
      const results = parts.map(([text, isFinal]) => Object.assign([{ transcript: text }], { isFinal }));
      rec.onresult({ results });
    };
  };

  test('a stubbed recognition fills the music search and searches when final', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(stubRecognition);
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.clock.install();
    await page.goto(hub.url + '/');
    const mic = page.locator('.spotify-search [aria-label="Search by voice"]');
    await until(() => mic.count(), 'the voice button');
    await mic.click();
    assert.equal(await page.locator('.spotify-search [aria-label="Stop listening"]').count(), 1);
    const recs = await page.evaluate(() => window.recs.map((r) => [r.interimResults, r.maxAlternatives]));
    assert.deepEqual(recs, [[true, 1]]);
    const before = (spotify.output.match(/<- GET \/v1\/search/g) || []).length;
    await page.evaluate(() => window.giveResults([['Song', false]]));
    assert.equal(await page.inputValue('.spotify-search input'), 'Song');
    await page.evaluate(() => window.giveResults([['Song', true], [' K', false]]));
    assert.equal(await page.inputValue('.spotify-search input'), 'Song K');
    await until(() => (spotify.output.match(/<- GET \/v1\/search/g) || []).length === before + 1, 'the search, at once');
    // After the first final report nothing more is reported.
    await page.evaluate(() => window.giveResults([['Song K L', true]]));
    assert.equal(await page.inputValue('.spotify-search input'), 'Song K');
    await page.evaluate(() => window.recs[0].onerror({ error: 'no-speech' }));
    await untilState(page, (S) => S.toast === "Didn't hear anything. Tap the microphone and speak", 'the no-speech message');
    await page.close();
  });

  test('the phone app answering "" shows its message', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(() => {
      window.listens = 0;
      window.TarnixVoice = { listen() { window.listens++; setTimeout(() => window.txVoice(''), 0); } };
      localStorage.setItem('tab', 'remote');
    });
    await page.goto(hub.url + '/');
    const mic = page.locator('.spotify-search [aria-label="Search by voice"]');
    await until(() => mic.count(), 'the voice button');
    await mic.click();
    await untilState(page, (S) => S.toast === 'Voice search needs the Google app or another speech recognizer on this phone', 'the message');
    assert.equal(await page.evaluate(() => window.listens), 1);
    assert.equal(await page.locator('.spotify-search [aria-label="Search by voice"]').count(), 1, 'listening ended');
    await page.close();
  });

  test('"What Spotify sees" is shown and copied; "Disconnect Spotify" unlinks', async () => {
    await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: hub.url });
    const page = await b.context.newPage();
    page.on('dialog', (d) => d.accept());
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await page.click('text=What Spotify sees');
    await untilText(page, 'Copy, to send for help');
    const check = (await hub.api('GET', 'spotify/check')).data;
    await page.click('text=Copy, to send for help');
    await untilState(page, (S) => S.toast === 'Copied', 'the copied toast');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, `account: ${check.account}\nplayer: ${check.player}\nspeakers: ${check.speakers}`);
    await page.click('text=Disconnect Spotify');
    await untilText(page, 'Connect your own Spotify account');
    assert.equal((await hub.api('GET', 'spotify')).data.connected, false);
    await page.close();
  });
});
