// Browser tests of the service worker and the manifest against the hub
// program: the worker registers on localhost but not on a LAN address
// (plain http there is not a secure context), its cache holds the shell
// files and never the API, and after one visit the app opens with the hub
// stopped, also after the download page was opened. The LAN address sits
// on a veth pair made with both ends inside the test's own network
// namespace (only when that namespace has nothing but loopback), with a
// relay to the hub.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { hubMissing, until, untilText, withHub } from './harness.mjs';

const SKIP = hubMissing() || false;
const LAN = '10.213.0.1';

const SHELL = ['/', '/index.html', '/vue.global.prod.js', '/manifest.json', '/icon.svg', '/icon-192.png', '/icon-512.png',
  '/icon-maskable-512.png', '/download.html'];

// Why no LAN address can be made here, or "" once it is up. Only a
// namespace whose only link is loopback (scripts/isolated) gets one.
function makeLAN() {
  let links;
  try {
    links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
  } catch (e) {
    return 'no ip command';
  }
  if (links.length !== 1 || !/: lo:/.test(links[0])) return 'not inside a namespace of its own (run under scripts/isolated)';
  try {
    execFileSync('ip', ['link', 'add', 'txlan0', 'type', 'veth', 'peer', 'name', 'txlan1'], { stdio: 'pipe' });
    execFileSync('ip', ['addr', 'add', LAN + '/24', 'dev', 'txlan0'], { stdio: 'pipe' });
    execFileSync('ip', ['link', 'set', 'txlan0', 'up'], { stdio: 'pipe' });
    execFileSync('ip', ['link', 'set', 'txlan1', 'up'], { stdio: 'pipe' });
  } catch (e) {
    removeLAN();
    return 'cannot make a veth pair: ' + e.message;
  }
  return '';
}

function removeLAN() {
  try {
    execFileSync('ip', ['link', 'del', 'txlan0'], { stdio: 'pipe' });
  } catch (e) {}
}

// A TCP relay from LAN:port to the hub on loopback; close() ends it with
// every connection it carries.
async function relay(port) {
  const sockets = new Set();
  const keep = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => s.destroy());
  };
  const srv = net.createServer((c) => {
    const up = net.connect(port, '127.0.0.1');
    keep(c);
    keep(up);
    c.pipe(up).pipe(c);
    c.on('close', () => up.destroy());
    up.on('close', () => c.destroy());
  });
  await new Promise((resolve) => srv.listen(port, LAN, resolve));
  return {
    close() {
      for (const s of sockets) s.destroy();
      srv.close();
    },
  };
}

async function swState(page) {
  return page.evaluate(async () => ({
    secure: window.isSecureContext,
    registrations: (await navigator.serviceWorker?.getRegistrations?.() || []).length,
    controlled: !!navigator.serviceWorker?.controller,
  }));
}

describe('service worker and manifest', { skip: SKIP }, () => {
  const room = withHub({ config: { name: 'Test Home' } });
  let hub, b;
  before(() => ({ hub, b } = room));
  after(() => removeLAN());

  test('the manifest, the worker and the icons are served with their types', async () => {
    const m = await fetch(hub.url + '/manifest.json');
    assert.equal(m.headers.get('content-type'), 'application/json');
    const manifest = await m.json();
    assert.deepEqual(Object.keys(manifest).sort(), ['background_color', 'description', 'display', 'icons', 'id', 'name', 'orientation', 'scope',
      'short_name', 'start_url', 'theme_color']);
    assert.deepEqual(manifest.icons.map((i) => [i.src, i.sizes, i.type, i.purpose || '']), [
      ['icon-192.png', '192x192', 'image/png', ''],
      ['icon-512.png', '512x512', 'image/png', ''],
      ['icon-maskable-512.png', '512x512', 'image/png', 'maskable'],
      ['icon.svg', 'any', 'image/svg+xml', ''],
    ]);
    assert.match((await fetch(hub.url + '/sw.js')).headers.get('content-type'), /^text\/javascript/);
    for (const png of ['icon-192.png', 'icon-512.png', 'icon-maskable-512.png', 'apple-touch-icon.png']) {
      const r = await fetch(hub.url + '/' + png);
      assert.equal(r.headers.get('content-type'), 'image/png', png);
      assert.deepEqual([...new Uint8Array(await r.arrayBuffer()).slice(1, 4)], [0x50, 0x4e, 0x47], png);
    }
    const page = await (await fetch(hub.url + '/')).text();
    assert.match(page, /<link rel="manifest" href="manifest.json">/);
    assert.match(page, /<link rel="apple-touch-icon" href="apple-touch-icon.png">/);
  });

  test('no worker on a LAN address over plain http', async (t) => {
    const why = makeLAN();
    if (why) return t.skip(why);
    const srv = await relay(hub.port);
    const page = await b.context.newPage();
    try {
      await page.goto(`http://${LAN}:${hub.port}/`);
      await page.waitForSelector('#app:not([hidden])');
      await page.evaluate(() => new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r))));
      assert.deepEqual(await swState(page), { secure: false, registrations: 0, controlled: false });
    } finally {
      await page.close();
      srv.close();
      removeLAN();
    }
  });

  test('on localhost the worker keeps the shell, never the API, and opens the app offline', async () => {
    const page = await b.context.newPage();
    const origin = `http://localhost:${hub.port}`;
    // The cache is named after the release the hub was built as.
    const cacheName = 'tarnix-' + (await hub.api('GET', 'info')).data.version;
    await page.goto(origin + '/');
    await until(async () => (await swState(page)).controlled, 'the worker to control the page');
    const kept = await page.evaluate(async (name) => {
      const names = await caches.keys();
      const cache = await caches.open(name);
      return { names, urls: (await cache.keys()).map((r) => new URL(r.url).pathname) };
    }, cacheName);
    assert.deepEqual(kept.names, [cacheName]);
    assert.deepEqual(kept.urls.sort(), [...SHELL].sort());
    assert.ok(!kept.urls.some((u) => u.includes('/api/')));

    // The download page, opened online, is never kept as the app's page.
    await page.goto(origin + '/download.html');
    await page.waitForSelector('text=Get Tarnix');
    await hub.stop();
    try {
      await page.goto(origin + '/');
      await untilText(page, "Can't reach the hub");
      assert.equal(await page.title(), 'Tarnix');
      const apiKept = await page.evaluate(async (name) => (await (await caches.open(name)).keys()).filter((r) => r.url.includes('/api/')).length, cacheName);
      assert.equal(apiKept, 0);
      await page.reload();
      await untilText(page, "Can't reach the hub");
    } finally {
      await hub.start();
      await page.close();
    }
  });
});
