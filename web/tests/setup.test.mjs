// Browser tests of the Setup tab against the hub program: the stored
// theme painted before the first frame, the update bar and its dismissal,
// "Update now" through a restart, a Store copy, stopping the hub and the
// allowed web sites. The hub runs on Linux, which neither updates itself
// nor comes from a Store: those answers of "update" and "info" are
// fulfilled by the browser's routing; everything else is the real hub.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Site, browser, hubMissing, pauseClock, runClockUntil, shotIfAsked as shot, textShown, until, untilState, untilText, withHub } from './harness.mjs';

const SKIP = hubMissing() || false;

// Answers GET "update" with `answer()` (its value at each request).
async function routeUpdate(page, answer) {
  await page.route('**/api/v1/update*', (route) => {
    if (route.request().method() !== 'GET') return route.fallback();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer()) });
  });
}

const available = (latest, how, extra = {}) => ({ available: true, current: '1.9.10', latest, how, notes: 'Faster.\nFixes <b>bold</b>', platform: 'linux', ...extra });

describe('Setup', { skip: SKIP }, () => {
  const room = withHub({ config: { name: 'Test Home' } });
  let hub, b;
  before(() => ({ hub, b } = room));

  test('a stored "brass" theme is painted before the first frame', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(() => {
      localStorage.setItem('theme', 'brass');
      localStorage.removeItem('themeCustom');
      requestAnimationFrame(() => {
        const root = document.documentElement;
        window.firstFrame = {
          bg: getComputedStyle(root).getPropertyValue('--bg').trim(),
          accent: getComputedStyle(root).getPropertyValue('--accent').trim(),
          mark: root.dataset.theme,
          color: document.querySelector('meta[name="theme-color"]').content,
        };
      });
    });
    await page.goto(hub.url + '/');
    const first = await until(() => page.evaluate(() => window.firstFrame), 'the first frame');
    assert.deepEqual(first, { bg: '#0f1714', accent: '#c9a961', mark: 'coral', color: '#0f1714' });
    await page.close();
  });

  test('themes apply, are stored, and the custom editor changes colours at once', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Appearance');
    const look = () => page.evaluate(() => ({
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
      mark: document.documentElement.dataset.theme,
      theme: localStorage.getItem('theme'),
      color: document.querySelector('meta[name="theme-color"]').content,
    }));
    for (const [id, bg] of [['violet', '#121214'], ['classic', '#111214'], ['coral', '#0e1220']]) {
      await page.click(`[data-theme-id="${id}"]`);
      assert.deepEqual(await look(), { bg, mark: id, theme: id, color: bg }, id);
      await shot(page, `setup-${id}`);
    }
    await page.click('[data-theme-id="custom"]');
    await untilText(page, 'Start from:');
    await page.locator('.accents .swatch').nth(5).click(); // #5aa9ff
    const ink = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent-ink').trim());
    assert.equal(ink, '#ffffff');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('themeCustom'))).accent, '#5aa9ff');
    await shot(page, 'setup-colour-editor');
    await page.click('text=Done');
    assert.equal(await textShown(page, 'Start from:'), false);
    await page.click('[data-theme-id="coral"]');
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg')), '', 'custom colours removed');
    await page.close();
  });

  test('a dismissed update stays hidden until a newer version is out', async () => {
    const page = await b.context.newPage();
    let latest = '2.0.0';
    await routeUpdate(page, () => available(latest, 'download', { url: 'https://tarnix.example/download.html' }));
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Version 2.0.0 is out.');
    assert.ok(await textShown(page, 'You have 1.9.10.'));
    await shot(page, 'update-bar');
    await page.click('[aria-label="Not now"]');
    assert.equal(await textShown(page, 'is out.'), false);
    await page.reload();
    await untilState(page, (S) => S.upd && S.upd.latest === '2.0.0', 'the update answer');
    assert.equal(await textShown(page, 'is out.'), false, 'still dismissed after a reload');
    latest = '2.1.0';
    await page.reload();
    await untilText(page, 'Version 2.1.0 is out.');
    await page.click('text=See update');
    await untilText(page, 'Version 2.1.0 is available.');
    const link = page.locator('a', { hasText: 'Get the new version' });
    assert.equal(await link.getAttribute('rel'), 'noopener');
    assert.equal(await link.getAttribute('target'), '_blank');
    // Release notes are text with their line breaks, never markup.
    assert.equal(await page.locator('.notes').innerText(), 'Faster.\nFixes <b>bold</b>');
    await page.close();
  });

  test('an update link that is neither a web nor a Store address is not offered', async () => {
    const page = await b.context.newPage();
    await routeUpdate(page, () => available('2.0.0', 'download', { url: 'javascript:alert(1)' }));
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Version 2.0.0 is available.');
    assert.equal(await page.locator('a', { hasText: 'Get the new version' }).count(), 0);
    await page.close();
  });

  test('a Store copy shows no bar, only the Store hint in Setup', async () => {
    const page = await b.context.newPage();
    await routeUpdate(page, () => available('2.0.0', 'store', { url: 'ms-windows-store://downloadsandupdates' }));
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await untilState(page, (S) => S.upd && S.upd.how === 'store', 'the update answer');
    assert.equal(await textShown(page, 'is out.'), false);
    await page.getByRole('button', { name: 'Setup', exact: true }).click();
    await untilText(page, 'This copy comes from the Microsoft Store');
    assert.equal(await page.locator('a', { hasText: "Open the Store's updates" }).getAttribute('href'), 'ms-windows-store://downloadsandupdates');
    await page.close();
  });

  test('"Update now" asks for the new version through the restart, then reloads', async () => {
    const page = await b.context.newPage();
    const info = (await hub.api('GET', 'info')).data;
    let phase = 'old';
    let asked = { old: 0, down: 0, new: 0 };
    await routeUpdate(page, () => available('2.0.0', 'auto'));
    await page.route('**/api/v1/update', (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      phase = 'down';
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"version":"2.0.0"}' });
    });
    await page.route('**/api/v1/info', (route) => {
      asked[phase]++;
      if (phase === 'down' && asked.down >= 3) phase = 'new';
      if (phase === 'down') return route.abort();
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...info, version: phase === 'new' ? '2.0.0' : info.version }) });
    });
    await page.clock.install();
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Update now');
    await page.evaluate(() => (window.beforeUpdate = true));
    // Paused, so the 4 s before the first ask count on the page clock only,
    // not also the real time the test takes between its steps.
    await pauseClock(page);
    await page.click('text=Update now');
    await untilText(page, 'Updating to 2.0.0…');
    await page.clock.runFor(3900);
    assert.equal(asked.down, 0, 'no ask in the first 4 s');
    await runClockUntil(page, async () => phase === 'new' && !(await page.evaluate(() => window.beforeUpdate).catch(() => true)), 'the reload', 1000);
    assert.ok(asked.down >= 3, `asked ${asked.down} times while the hub was down`);
    await page.close();
  });

  // What it must show at phone size: an update whose new version never
  // answers gives up after about 3 minutes, says so and offers the update
  // again; "See update" shows the update block in view.
  test('at phone size: an update that never finishes gives up with its text', async () => {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 390, height: 844 });
    const info = (await hub.api('GET', 'info')).data;
    await routeUpdate(page, () => available('2.0.0', 'auto'));
    await page.route('**/api/v1/update', (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"version":"2.0.0"}' });
    });
    await page.clock.install();
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Update now');
    await pauseClock(page);
    await page.click('text=Update now');
    await untilText(page, 'Updating to 2.0.0…');
    // The old version keeps answering: the install did not happen.
    await page.clock.runFor(170000);
    assert.ok(await textShown(page, 'Updating to 2.0.0…'), 'still waiting before 3 minutes');
    const gaveUp = `The update didn't finish; the hub still runs ${info.version}`;
    await runClockUntil(page, () => textShown(page, gaveUp), 'the update to give up', 2000);
    assert.equal(await textShown(page, 'Updating to 2.0.0…'), false);
    assert.ok(await page.getByRole('button', { name: 'Update now' }).isVisible(), 'the update offered again');
    await shot(page, 'update-gave-up');
    await page.close();
  });

  test('at phone size: "See update" opens Setup with the update block in view', async () => {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 390, height: 844 });
    await routeUpdate(page, () => available('2.2.0', 'download', { url: 'https://tarnix.example/download.html' }));
    await page.addInitScript(() => localStorage.setItem('tab', 'remote'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Version 2.2.0 is out.');
    await page.click('text=See update');
    await untilText(page, 'Version 2.2.0 is available.');
    const inView = () => page.evaluate(() => {
      const r = document.querySelector('.update-block').getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight && window.scrollY > 0;
    });
    await until(inView, 'the update block in view');
    await shot(page, 'see-update');
    await page.close();
  });

  test('allowed websites are saved to the hub', async () => {
    const page = await b.context.newPage();
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Websites allowed to use this hub');
    await page.fill('[data-card="origins"] textarea', 'https://a.example\nhttps://b.example');
    await page.click('[data-card="origins"] >> text=Save');
    await untilState(page, (S) => S.toast === 'Saved' && S.toastOk, 'the saved toast');
    const settings = await (await fetch(hub.url + '/api/v1/settings')).json();
    assert.deepEqual(settings.allowed_origins, ['https://a.example', 'https://b.example']);
    assert.equal(await page.inputValue('[data-card="origins"] textarea'), 'https://a.example\nhttps://b.example');
    await page.close();
  });

  test('paired devices show when they were last used and can be removed', async () => {
    await hub.api('POST', 'pair/start', { name: 'Kitchen tablet' });
    const code = (await hub.api('GET', 'pair/pending')).data.code;
    assert.equal((await hub.api('POST', 'pair', { code, name: 'Kitchen tablet' })).status, 200);
    const page = await b.context.newPage();
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    const row = page.locator('[data-card="tokens"] .token-row', { hasText: 'Kitchen tablet' });
    await until(() => row.count(), 'the paired tablet');
    assert.match(await row.innerText(), /Last used (just now|\d+ (min|h|days) ago)/);
    // Removing asks first.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    await row.locator('text=Remove').click();
    await until(() => asked, 'the question');
    assert.equal(asked, 'Remove Kitchen tablet from the hub?');
    await untilText(page, 'None yet.');
    assert.deepEqual((await hub.api('GET', 'settings')).data.tokens, []);
    await page.close();
  });

  test('the donation card shows the QR picture and the address; no wallet button in the phone app', async () => {
    const cases = [
      { name: 'a browser', app: false, wallet: 1 },
      { name: 'the phone app', app: true, wallet: 0 },
    ];
    for (const c of cases) {
      const page = await b.context.newPage();
      if (c.app) await page.addInitScript(() => (window.TarnixApp = { version: () => 1 }));
      await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
      await page.goto(hub.url + '/');
      await page.click('text=Donate with Bitcoin');
      await untilText(page, 'Send Bitcoin (BTC) only. Thank you!');
      const qr = page.locator('img[alt="QR code for the Bitcoin address"]');
      assert.match(await qr.getAttribute('src'), /^data:image\/svg\+xml;charset=utf-8,/, c.name);
      assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), `${c.name}: the QR picture draws`);
      assert.match(await page.locator('[data-card="donate"] code').innerText(), /^(bc1|tb1|[13])\w{20,}$/, c.name);
      assert.equal(await page.locator('text=Open in my wallet app').count(), c.wallet, c.name);
      await page.click('text=Hide');
      await page.close();
    }
  });

  // On the usual http://192.168.x.x page the browser offers no clipboard
  // API; the copy buttons then copy the older way, and say "Copied" only
  // when the text got there.
  test('at phone size: a copy button copies without the clipboard API', async () => {
    await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: hub.url });
    const cases = [
      { name: 'the older way works', works: true, toast: 'Copied' },
      { name: 'nothing can copy', works: false, toast: "Couldn't copy: select the text and copy it" },
    ];
    for (const c of cases) {
      const page = await b.context.newPage();
      await page.setViewportSize({ width: 390, height: 844 });
      await page.addInitScript((works) => {
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
        if (!works) document.execCommand = () => false;
        localStorage.setItem('tab', 'setup');
      }, c.works);
      await page.goto(hub.url + '/');
      await page.click('text=Donate with Bitcoin');
      const address = await page.locator('[data-card="donate"] code').innerText();
      await page.locator('[data-card="donate"] .copy-line button').click();
      await untilState(page, (S, t) => S.toast === t, c.name, c.toast);
      if (c.works) {
        const got = await page.evaluate(() => window.navigator.clipboard === undefined);
        assert.ok(got, 'no clipboard API on the page');
        const other = await b.context.newPage();
        await other.goto(hub.url + '/');
        assert.equal(await other.evaluate(() => navigator.clipboard.readText()), address, c.name);
        await other.close();
      }
      await page.close();
    }
  });

  // The browser's install offer, stubbed: the real one is kept from the
  // page, and the stand-in logs its calls in window.installCalls.
  const stubInstallOffer = () => {
    window.installCalls = [];
    addEventListener('beforeinstallprompt', (e) => {
      if (!e.standIn) e.stopImmediatePropagation();
    });
    addEventListener('load', () => {
      const e = new Event('beforeinstallprompt', { cancelable: true });
      e.standIn = true;
      e.prompt = () => window.installCalls.push('prompt');
      e.userChoice = Promise.resolve({ outcome: 'accepted' });
      dispatchEvent(e);
    });
  };

  test('the install offer shows the browser prompt, then hides; never on the phone app\'s own screen', async () => {
    const cases = [
      { name: 'a browser', platform: 'linux', card: true },
      { name: "the phone app's own screen", platform: 'android', card: false },
    ];
    const info = (await hub.api('GET', 'info')).data;
    for (const c of cases) {
      const page = await b.context.newPage();
      await page.route('**/api/v1/info', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...info, platform: c.platform }) }));
      await page.addInitScript(stubInstallOffer);
      await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
      await page.goto(hub.url + '/');
      await untilText(page, 'Appearance');
      await untilState(page, (S) => S.canInstall && S.info.platform, 'the install offer');
      if (c.card) {
        await page.click('text=Install Tarnix as an app');
        await until(async () => !(await textShown(page, 'Install Tarnix as an app')), 'the card to hide');
        assert.deepEqual(await page.evaluate(() => window.installCalls), ['prompt'], c.name);
      } else {
        assert.equal(await textShown(page, 'Install Tarnix as an app'), false, c.name);
      }
      await page.close();
    }
  });

  // Last: the hub ends here.
  test('"Stop hub" leaves the single line and sends nothing more', async () => {
    const page = await b.context.newPage();
    const sent = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/')) sent.push(r.url());
    });
    page.on('dialog', (d) => d.accept());
    await page.clock.install();
    await page.addInitScript(() => localStorage.setItem('tab', 'setup'));
    await page.goto(hub.url + '/');
    await untilText(page, 'Stop hub');
    await page.click('text=Stop hub');
    const line = 'The hub has stopped. Open Tarnix again to start it.';
    let shown = '';
    await until(async () => (shown = (await page.evaluate(() => document.body.innerText.trim()))) === line, 'the single line')
      .catch((e) => {
        throw new Error(`${e.message}; the page showed ${JSON.stringify(shown.slice(-300))}; asked ${JSON.stringify(sent.slice(-5))}`);
      });
    const count = sent.length;
    assert.ok(sent[count - 1].endsWith('/api/v1/hub/quit'), sent[count - 1]);
    await page.clock.runFor(60000);
    await page.clock.runFor(6 * 3600 * 1000);
    assert.deepEqual(sent.slice(count), []);
    await page.close();
  });
});

describe('hosted copy', { skip: SKIP }, () => {
  const site = new Site();
  let hub, b, token;
  const room = withHub({
    beforeHub: async () => {
      await site.start();
    },
    config: () => ({ name: 'Test Home', allowed_origins: [site.origin] }),
    afterHub: async (hub) => {
      await hub.api('POST', 'pair/start', { name: 'Hosted test' });
      const code = (await hub.api('GET', 'pair/pending')).data.code;
      token = (await hub.api('POST', 'pair', { code, name: 'Hosted test' })).data.token;
    },
  });
  before(() => ({ hub, b } = room));
  after(async () => {
    await site.close();
  });

  test('"Check for new version" loads a newer copy of the page from the site', async (t) => {
    await site.load(hub);
    const page = site.files['index.html'];
    page.bytes = Buffer.from(page.bytes.toString().replace('const APP_VERSION = "dev";', 'const APP_VERSION = "1.2.0";'));
    const tab = await b.context.newPage();
    const asked = [];
    tab.on('request', (r) => {
      if (r.url().includes('version.json')) asked.push(r.url());
    });
    await tab.addInitScript(([hubUrl, tok]) => {
      localStorage.setItem('hub', hubUrl);
      localStorage.setItem('token:' + hubUrl, tok);
      localStorage.setItem('tab', 'setup');
    }, [hub.url, token]);
    const cases = [
      { version: '1.2.0', reload: false },
      { version: '1.10.0', reload: true },
    ];
    for (const c of cases) {
      site.setVersion(c.version);
      await tab.goto(site.url);
      await untilText(tab, 'Tarnix · app 1.2.0 · hub dev');
      await tab.evaluate(() => (window.beforeCheck = true));
      await tab.click('text=Check for new version');
      if (c.reload) {
        await untilState(tab, (S) => S.toast === 'Loading app version 1.10.0…', 'the loading toast');
        await until(async () => !(await tab.evaluate(() => window.beforeCheck).catch(() => true)), 'the reload');
      } else {
        await untilState(tab, (S) => !S.updChecking && S.upd, 'the check');
        assert.equal(await tab.evaluate(() => window.beforeCheck), true, c.version);
      }
    }
    assert.equal(asked.length, 2);
    for (const u of asked) assert.match(u, /\/app\/version\.json\?t=\d+$/);
    await tab.close();
  });
});
