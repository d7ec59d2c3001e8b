// Table tests of the rules behind Setup, search and music: the custom
// palette and the stored theme, "ago", version order, title cleaning and
// the year rule, the music service's return address, redirect addresses,
// the Client ID check and the account lines.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadRules } from './rules.mjs';

const R = loadRules(['head.js'], { URL });

test('a custom palette derives from its four colours', () => {
  const start = JSON.parse(R('JSON.stringify(TX_CUSTOM_START)'));
  const cases = [
    {
      name: 'the starting colours',
      colours: { ...start },
      want: {
        'bg': '#0f1714', 'panel': '#18241f', 'key': '#213029', 'key-hi': '#35433c', 'line': '#2a302d',
        'text': '#ecebe3', 'dim': '#8f928c', 'accent': '#c9a961', 'accent-ink': '#1e190f', 'bar': 'rgba(15, 23, 20, 0.94)',
      },
    },
  ];
  for (const c of cases) assert.deepEqual(R.call('txThemeVars', c.colours), c.want, c.name);
});

test('accent ink: dark on a light accent, white on a dark one', () => {
  const cases = [
    ['#ffffff', '#262626'],
    ['#fff', '#262626'],
    ['#5aa9ff', '#ffffff'],
    ['#c9a961', '#1e190f'],
    ['not a colour', '#ffffff'],
  ];
  for (const [accent, ink] of cases) {
    assert.equal(R.call('txThemeVars', { bg: '#000000', key: '#111111', text: '#eeeeee', accent })['accent-ink'], ink, accent);
  }
});

test('the stored theme picks the page mark and the custom colours', () => {
  const start = JSON.parse(R('JSON.stringify(TX_CUSTOM_START)'));
  const mine = { bg: '#101010', key: '#202020', accent: '#ff7ac6', text: '#f0f0f0' };
  const cases = [
    { name: 'nothing stored', theme: '', custom: '', want: { mark: 'coral', custom: null } },
    { name: 'a built-in theme', theme: 'violet', custom: JSON.stringify(mine), want: { mark: 'violet', custom: null } },
    { name: 'an unknown theme', theme: 'neon', custom: '', want: { mark: 'coral', custom: null } },
    { name: 'brass without colours', theme: 'brass', custom: '', want: { mark: 'coral', custom: start } },
    { name: 'brass with colours', theme: 'brass', custom: JSON.stringify(mine), want: { mark: 'coral', custom: mine } },
    { name: 'custom with broken colours', theme: 'custom', custom: '{nope', want: { mark: 'coral', custom: start } },
  ];
  for (const c of cases) assert.deepEqual(R.call('txThemeChoice', c.theme, c.custom), c.want, c.name);
});

test('ago', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const cases = [
    [now - 89 * 1000, 'just now'],
    [now + 5000, 'just now'],
    [now - 90 * 1000, '2 min ago'],
    [now - 5399 * 1000, '90 min ago'],
    [now - 5400 * 1000, '2 h ago'],
    [now - 129599 * 1000, '36 h ago'],
    [now - 129600 * 1000, '2 days ago'],
    ['2026-02-20T12:00:00Z', '9 days ago'],
    ['', ''],
  ];
  for (const [time, want] of cases) assert.equal(R.call('ago', time, now), want, String(time));
});

test('version order', () => {
  const cases = [
    ['versionNewer', '1.10', '1.9.10', true],
    ['versionNewer', '1.9', '1.9.0', false],
    ['versionNewer', '1.9.1', '1.9', true],
    ['versionNewer', '1.x.2', '1.0.1', true],
    ['versionNewer', '1.2.0', '1.2.0', false],
    ['versionNewer', '0.9', '1', false],
    ['siteCopyNewer', '1.3.0', '1.2.0', true],
    ['siteCopyNewer', '1.3.0', 'dev', false],
    ['siteCopyNewer', undefined, '1.2.0', false],
  ];
  for (const [fn, a, b, want] of cases) assert.equal(R.call(fn, a, b), want, `${fn}(${a}, ${b})`);
});

test('links from the hub', () => {
  const cases = [
    ['https://tarnix.example/download.html', true],
    ['http://192.168.1.20/x', true],
    ['ms-windows-store://downloadsandupdates', true],
    ['javascript:alert(1)', false],
    ['data:text/html,x', false],
    ['', false],
  ];
  for (const [url, want] of cases) assert.equal(R.call('safeLink', url), want, url);
});

test('typed titles are cleaned', () => {
  const cases = [
    ['Amélie!', 'Amelie'],
    ['  Léon:  the   Professional ', 'Leon the Professional'],
    ['WALL·E', 'WALL E'],
    ['a.b_c@d-e', 'a.b_c@d-e'],
    ['!!!', ''],
    ['x'.repeat(120), 'x'.repeat(100)],
  ];
  for (const [text, want] of cases) assert.equal(R.call('cleanTitle', text), want, text);
});

test('which apps get the title look-up', () => {
  const cases = [
    ['com.netflix.ninja', 'Netflix', true],
    ['', '', true],
    ['com.google.android.youtube.tv', 'YouTube', false],
    ['x', 'Spotify', false],
    ['org.xbmc.kodi', 'Kodi', false],
    ['org.videolan.vlc', 'VLC', false],
    ['com.ted.android.tv', 'TED', false],
    ['com.apple.atve', 'Apple Music', false],
  ];
  for (const [id, name, want] of cases) assert.equal(R.call('isVideoApp', id, name), want, `${id} ${name}`);
});

test('"Show it on the TV" adds the year only where names repeat', () => {
  const dune84 = { kind: 'movie', name: 'Dune', year: '1984' };
  const dune21 = { kind: 'movie', name: 'Dune', year: '2021' };
  const series = { kind: 'series', name: 'DUNE', year: '2000–2003' };
  const cases = [
    { name: 'two of the same name', title: dune21, list: [dune84, dune21], want: 'Dune 2021' },
    { name: 'one alone', title: dune21, list: [dune21], want: 'Dune' },
    { name: 'the name in another case, a span of years', title: series, list: [dune84, series], want: 'DUNE 2000' },
    { name: 'no year', title: { name: 'Dune' }, list: [dune84, { name: 'Dune' }], want: 'Dune' },
    { name: 'the name cleaned', title: { name: 'Amélie!' }, list: [], want: 'Amelie' },
  ];
  for (const c of cases) assert.equal(R.call('titleToOpen', c.title, c.list), c.want, c.name);
});

test('how a title reads', () => {
  const cases = [
    {
      title: { kind: 'movie', name: 'Dune', year: '2021', rated: 'PG-13', runtime: '2h 35m', genres: ['Sci-Fi', 'Drama', 'Action', 'War'], by: 'Denis Villeneuve' },
      want: { facts: '2021 · Movie · PG-13 · 2h 35m', genres: 'Sci-Fi, Drama, Action', score: '', by: 'Directed by Denis Villeneuve' },
    },
    {
      title: { kind: 'series', name: 'Dune', year: '2000–2003', score: 7.4, runtime: '45 min episodes', by: 'Sci-Fi Channel', status: 'Ended' },
      want: { facts: '2000–2003 · Series · 45 min episodes', genres: '', score: '★ 7.4', by: 'On Sci-Fi Channel · Ended' },
    },
    { title: { name: 'X' }, want: { facts: 'Movie', genres: '', score: '', by: '' } },
  ];
  for (const c of cases) assert.deepEqual(R.call('titleLines', c.title), c.want, c.title.name);
});

test('the music service return address', () => {
  const at = (url) => {
    const u = new URL(url);
    return { protocol: u.protocol, hostname: u.hostname, port: u.port, pathname: u.pathname, origin: u.origin };
  };
  const cases = [
    ['http://localhost:8765/', 'http://127.0.0.1:8765/'],
    ['http://localhost/index.html', 'http://127.0.0.1:80/'],
    ['http://[::1]:9000/app', 'http://127.0.0.1:9000/app/'],
    ['http://127.0.0.1:8765/index.html?x=1', 'http://127.0.0.1:8765/'],
    ['https://tarnix.example/app/index.html', 'https://tarnix.example/app/'],
    ['http://192.168.1.20:8765/', ''],
    ['http://hub.local:8765/', ''],
  ];
  for (const [url, want] of cases) assert.equal(R.call('returnAddress', at(url)), want, url);
});

test('the redirect addresses to register', () => {
  const site = 'https://tarnix.example/app/';
  const cases = [
    { current: 'http://127.0.0.1:8765/', port: '8765', want: [site, 'http://127.0.0.1:8765/'] },
    { current: '', port: '', want: [site, 'http://127.0.0.1:8765/'] },
    { current: site, port: '9000', want: [site, 'http://127.0.0.1:9000/'] },
    { current: 'http://127.0.0.1:9000/', port: '8765', want: ['http://127.0.0.1:9000/', site, 'http://127.0.0.1:8765/'] },
  ];
  for (const c of cases) assert.deepEqual(R.call('redirectAddresses', site, c.port, c.current), c.want, JSON.stringify(c));
  assert.equal(R.call('originPort', 'http://192.168.1.20:9000'), '9000');
  assert.equal(R.call('originPort', ''), '');
});

test('the Client ID check', () => {
  const cases = [
    ['', ''],
    ['   ', ''],
    ['0123456789abcdef0123456789ABCDEF', 'ok'],
    ['  0123456789abcdef0123456789abcdef\n', 'ok'],
    ['0123456789abcdef0123456789abcde', 'bad'],
    ['0123456789abcdef0123456789abcdeg', 'bad'],
  ];
  for (const [text, want] of cases) assert.equal(R.call('clientIdState', text), want, JSON.stringify(text));
});

test('what the card says about the linked account', () => {
  const cases = [
    [{ email: 'a@b.c', user: 'Ann' }, { who: 'Connected as a@b.c', note: '' }],
    [{ user: 'Ann', userError: 'the key lacks the email permission' },
      { who: 'Connected as Ann', note: 'To show the email address instead of the Spotify name: the key lacks the email permission.' }],
    [{ userError: 'HTTP 403' }, { who: 'Connected to Spotify', note: "Spotify didn't say which account this is: HTTP 403" }],
    [{ userError: "Spotify didn't say which account this is (HTTP 403)" },
      { who: 'Connected to Spotify', note: "Spotify didn't say which account this is (HTTP 403)" }],
    [{}, { who: 'Connected to Spotify', note: '' }],
  ];
  for (const [st, want] of cases) assert.deepEqual(R.call('accountLines', st), want, JSON.stringify(st));
});
