// Helpers for the browser tests: a hub process on a loopback port with its
// own data folder, a static server for the hosted copy of the page, and
// Debian's chromium driven through playwright-core.
//
// Every wait here is a bounded poll for a condition; timers of the page
// itself run on Playwright's fake clock where a test needs them.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const HUB_BIN = process.env.TX_HUB_BIN || '';
export const CHROMIUM = process.env.TX_CHROMIUM || '/usr/bin/chromium';

// Why the hub-based tests cannot run on this machine (it has no
// chromium), or "" when they can. The hub program missing is a fault of
// the build, not of the machine: that throws.
export function hubMissing() {
  requirePrograms(HUB_BIN);
  if (!fs.existsSync(CHROMIUM)) return `no chromium at ${CHROMIUM}`;
  return '';
}

// Throws when one of the programs is missing: ctest names each program
// that a suite runs (TX_HUB_BIN, TX_FAKE_...), so one that is not there is
// a fault of the build, and the suite fails rather than skips. Gives false
// (for a suite's skip option: a string, even "", would skip it).
export function requirePrograms(...bins) {
  for (const bin of bins) {
    if (!bin || !fs.existsSync(bin)) {
      throw new Error(`no program at ${bin || '(its TX_ variable is unset; ctest sets it)'}`);
    }
  }
  return false;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A free TCP port on 127.0.0.1, below the range the kernel gives outgoing
// connections, so no dial elsewhere can take it before the program binds it.
export async function freePort() {
  let high = 32767;
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (low > 1024) high = low - 1;
  } catch {}
  const low = Math.min(10000, high - 1000);
  for (let i = 0; i < 200; i++) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    const srv = net.createServer();
    const ok = await new Promise((resolve) => {
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (ok) {
      await new Promise((resolve) => srv.close(resolve));
      return port;
    }
  }
  throw new Error(`no free loopback port in ${low}-${high}`);
}

// Polls fn (sync or async) until it gives a truthy value; fails with
// `what` after timeoutMs.
export async function until(fn, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ''));
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One hub process. `config` (optional) is written as hub.json before the
// first start; restarts keep the data folder and the port. `opts.env` adds
// to (or, with a value of undefined, removes from) the program's
// environment; `opts.flags` are more command-line flags.
export class Hub {
  constructor(config, opts = {}) {
    this.dir = tempDir('tx-web-hub-');
    if (config) fs.writeFileSync(path.join(this.dir, 'hub.json'), JSON.stringify(config, null, 2));
    this.env = opts.env || {};
    this.flags = opts.flags || [];
    this.proc = null;
    this.output = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    const env = { ...process.env };
    for (const [k, v] of Object.entries(this.env)) {
      if (v === undefined) delete env[k];
      else env[k] = String(v);
    }
    const args = ['-data', this.dir, '-listen', `127.0.0.1:${this.port}`, '-open=false', '-noinstall', ...this.flags];
    this.proc = spawn(HUB_BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const proc = this.proc;
    proc.stdout.on('data', (b) => (this.output += b));
    proc.stderr.on('data', (b) => (this.output += b));
    let exited = false;
    proc.once('exit', () => (exited = true));
    await until(async () => {
      if (exited) throw new Error(`hub ended at start:\n${this.output}`);
      const r = await fetch(this.url + '/api/v1/info');
      return r.ok;
    }, 'the hub to answer /api/v1/info');
  }

  async stop() {
    const proc = this.proc;
    if (!proc) return;
    this.proc = null;
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(timer);
  }

  // Stops the hub and removes its data folder. Fails when a sanitizer of a
  // sanitized build reported a fault in the hub's output.
  async cleanup() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (/ERROR: \w+Sanitizer|runtime error:/.test(this.output)) {
      throw new Error(`the hub reported a fault:\n${this.output}`);
    }
  }

  // An API call as the owner (from this computer, without an Origin).
  async api(method, p, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const r = await fetch(`${this.url}/api/v1/${p}`, init);
    let data = null;
    try {
      data = await r.json();
    } catch (e) {}
    return { status: r.status, data };
  }

  // Throws, with the status and body that came, when the hub does not
  // serve the route (404 or 405).
  async expectRoute(method, p, body) {
    // Only the status is read of a served route: the event stream's answer
    // never ends.
    const ctl = new AbortController();
    const init = { method, signal: ctl.signal, headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    const r = await fetch(`${this.url}/api/v1/${p}`, init);
    if (r.status === 404 || r.status === 405) {
      throw new Error(`${method} /api/v1/${p} answered ${r.status}: ${await r.text()}`);
    }
    ctl.abort();
  }

  // Throws, with the status and body that came, when the hub does not
  // serve its page at "/".
  async expectPage() {
    const r = await fetch(this.url + '/');
    const text = await r.text();
    if (r.status !== 200) throw new Error(`GET / answered ${r.status}: ${text.slice(0, 500)}`);
  }

  config() {
    return JSON.parse(fs.readFileSync(path.join(this.dir, 'hub.json'), 'utf8'));
  }
}



// A static server on 127.0.0.1 that serves the hub's own page under
// "/app/", as the product web site hosts its copy. It listens first (so
// that its origin can go into the hub's allowed origins) and takes the
// files from the hub with load().
export class Site {
  async start() {
    this.files = {};
    this.server = http.createServer((req, res) => {
      const p = new URL(req.url, 'http://x').pathname;
      const f = p === '/app/' ? this.files['index.html'] : p.startsWith('/app/') ? this.files[p.slice(5)] : null;
      if (!f) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': f.type, 'Cache-Control': 'no-cache' });
      res.end(f.bytes);
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.origin = `http://${SITE_HOST}:${this.port}`;
    this.url = this.origin + '/app/';
  }

  // Copies the page's files from the hub; throws, with the status and body
  // that came, when the hub does not serve one.
  async load(hub) {
    for (const name of ['index.html', 'vue.global.prod.js', 'icon.svg']) {
      const target = `/${name === 'index.html' ? '' : name}`;
      const r = await fetch(hub.url + target);
      if (!r.ok) throw new Error(`GET ${target} answered ${r.status}: ${(await r.text()).slice(0, 500)}`);
      this.files[name] = { type: r.headers.get('content-type'), bytes: Buffer.from(await r.arrayBuffer()) };
    }
    return true;
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The name the hosted copy is reached by; the browser maps it to loopback.
export const SITE_HOST = 'tarnix.test';

// A browser with a fresh profile of its own.
export async function browser() {
  const profile = tempDir('tx-web-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${SITE_HOST} 127.0.0.1`,
    ],
  });
  // A page's own waits (for an element, a click, a navigation) get as long
  // as the harness's, so that a loaded machine does not run them out.
  context.setDefaultTimeout(60000);
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Reads the page's app state (the record that screens get as "tx").
export function state(page, fn, arg) {
  return page.evaluate(
    ([src, a]) => {
      const app = document.getElementById('app').__vue_app__;
      const tx = app && app._context.provides.tx;
      if (!tx) return undefined;
      return new Function('S', 'arg', `return (${src})(S, arg);`)(tx.S, a);
    },
    [fn.toString(), arg]
  );
}

// Waits until the page's state satisfies fn.
export async function untilState(page, fn, what, arg, timeoutMs) {
  try {
    return await until(() => state(page, fn, arg), what, timeoutMs);
  } catch (e) {
    const seen = await state(page, (S) => `conn ${S.conn}, toast ${JSON.stringify(S.toast)}`).catch(() => '');
    throw new Error(`${e.message} (${seen})`);
  }
}

// Waits until the app shows the text (its text content, so that upper-case
// styling does not matter).
export function untilText(page, text, timeoutMs) {
  return until(() => page.evaluate((t) => document.getElementById('app').textContent.includes(t), text), `the text "${text}"`, timeoutMs);
}

export async function textShown(page, text) {
  return page.evaluate((t) => document.getElementById('app').textContent.includes(t), text);
}

// Stops the page's fake clock (set up by page.clock.install()) a moment
// ahead of where it stands, so from then on only the test moves it. Tries
// again when the clock, still running, passed that moment first.
export async function pauseClock(page, aheadMs = 1000) {
  for (let i = 0; ; i++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + aheadMs);
      return;
    } catch (e) {
      if (i >= 4 || !/to the past/.test(String(e && e.message))) throw e;
    }
  }
}

// Runs the page's fake clock forward in steps until cond() holds.
export async function runClockUntil(page, cond, what, stepMs = 1000, timeoutMs = 60000) {
  return until(async () => {
    if (await cond()) return true;
    await page.clock.runFor(stepMs);
    return cond();
  }, what, timeoutMs);
}

// The fake device programs, as ctest finds them.
export const FAKE_ONKYO = process.env.TX_FAKE_ONKYO || '';
export const FAKE_ROKU = process.env.TX_FAKE_ROKU || (HUB_BIN ? path.join(path.dirname(HUB_BIN), '..', 'testing', 'roku', 'fake_roku') : '');
export const FAKE_KODI = process.env.TX_FAKE_KODI || '';
export const FAKE_SHELLY = process.env.TX_FAKE_SHELLY || '';
export const FAKE_WIZ = process.env.TX_FAKE_WIZ || '';
export const FAKE_SPOTIFY = process.env.TX_FAKE_SPOTIFY || '';
export const FAKE_GOOGLETV = process.env.TX_FAKE_GOOGLETV || '';
export const FAKE_LGTV = FAKE_ONKYO ? path.join(path.dirname(FAKE_ONKYO), '..', 'lgtv', 'fake_lgtv') : '';

// One fake device program on a loopback address and a free port (or the
// port given in args). Its output logs what it receives ("<- MVL1E",
// "<- POST /keypress/Up") and, per line on its standard input, the change
// it made. banner: the text it prints once it listens.
export class FakeTool {
  constructor(bin, addr, args = [], banner = 'fake ') {
    this.bin = bin;
    this.addr = addr;
    this.args = args;
    this.banner = banner;
    this.proc = null;
    this.output = '';
  }

  async start() {
    const fixed = this.args.indexOf('-port');
    this.port = fixed >= 0 ? Number(this.args[fixed + 1]) : await freePort();
    const portArgs = fixed >= 0 ? [] : ['-port', String(this.port)];
    this.proc = spawn(this.bin, ['-addr', this.addr, ...portArgs, ...this.args], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (b) => (this.output += b));
    this.proc.stderr.on('data', (b) => (this.output += b));
    let exited = false;
    this.proc.once('exit', () => (exited = true));
    await until(() => {
      if (exited) throw new Error(`${path.basename(this.bin)} ended at start:\n${this.output}`);
      return this.output.includes(this.banner);
    }, `${path.basename(this.bin)} to listen`);
  }

  // Tells the fake one device-side change and waits until it has logged
  // `reply` after it, or without a reply, any answer to a line.
  async send(line, reply) {
    const from = this.output.length;
    this.proc.stdin.write(line + '\n');
    const done = reply === undefined ? (out) => /^\d\d:\d\d:\d\d\.\d{3} (?!<- )/m.test(out) : (out) => out.includes(' ' + reply);
    await until(() => done(this.output.slice(from)), `${path.basename(this.bin)} to take "${line}"`);
  }

  // What was received since output position `from`, in order: the rest of
  // each "<- " line.
  received(from = 0) {
    return [...this.output.slice(from).matchAll(/ <- (.+)$/gm)].map((m) => m[1]);
  }

  async stop() {
    const proc = this.proc;
    this.proc = null;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGTERM');
    await gone;
  }
}

// The fake receiver program. args are more flags of the program (say
// ['-model', 'TX-RZ840']); send() takes "push MSG", "set CODE VALUE" and
// "delay MS".
export class FakeReceiver extends FakeTool {
  constructor(addr, args = []) {
    super(FAKE_ONKYO, addr, args, 'fake receiver');
  }

  send(line) {
    return super.send(line, line.startsWith('push ') ? '-> ' + line.slice(5) : line);
  }
}

// The fake Roku program (a Roku TV unless args hold '-stick'). send()
// takes "power standby", "home", "slow on" and the like; received() gives
// the requests as "POST /launch/12".
export class FakeRoku extends FakeTool {
  constructor(addr, args = []) {
    super(FAKE_ROKU, addr, args, 'fake Roku');
  }
}

// The fake Google TV named `name` on its own ports (the remote's 6466 and
// the pairing's 6467), which prints each code it shows. It makes its RSA
// key first, which on a busy machine takes a while.
export class FakeGoogleTV extends FakeTool {
  constructor(addr, name) {
    super(FAKE_GOOGLETV, addr, ['-name', name], 'fake Google TV');
  }

  // The code the TV shows now (the last one it printed), or undefined.
  shownCode() {
    return [...this.output.matchAll(/the TV shows the code (\S+)/g)].at(-1)?.[1];
  }
}

// The fake LG webOS TV program (its WebSocket on -port, TLS on -tlsport).
export class FakeLGTV extends FakeTool {
  constructor(addr, args = []) {
    super(FAKE_LGTV, addr, args, 'fake TV on ');
  }
}

// Where shot() puts its pictures: the build folder's web-shots/.
export const SHOTS_DIR = process.env.TX_WEB_SHOTS || (HUB_BIN ? path.resolve(HUB_BIN, '../../..', 'web-shots') : '');

// The window sizes the page is looked at in: a phone's and a desktop's.
export const SIZES = [
  { tag: 'phone', width: 390, height: 844 },
  { tag: 'desktop', width: 1280, height: 800 },
];

// Saves the whole page as NAME-phone.png (in a 390x844 window) and
// NAME-desktop.png (1280x800) in SHOTS_DIR, and gives per
// size what would spoil the layout: content wider than the window, and the
// tab bar covering the page's last content when scrolled to the end. The
// window size is put back after.
export async function shot(page, name) {
  const before = page.viewportSize();
  const faults = [];
  if (SHOTS_DIR) fs.mkdirSync(SHOTS_DIR, { recursive: true });
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    const seen = await page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      const wide = document.documentElement.scrollWidth > window.innerWidth;
      const tabs = document.querySelector('nav.tabs');
      let covered = false;
      if (tabs) {
        const top = tabs.getBoundingClientRect().top;
        const main = document.querySelector('main');
        const last = main && main.lastElementChild;
        covered = !!last && last.getBoundingClientRect().bottom > top + 1;
      }
      window.scrollTo(0, 0);
      return { wide, covered };
    });
    if (seen.wide) faults.push(`${size.tag}: content wider than the window`);
    if (seen.covered) faults.push(`${size.tag}: the tab bar covers the end of the page`);
    if (SHOTS_DIR) await page.screenshot({ path: path.join(SHOTS_DIR, `${name}-${size.tag}.png`), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
  return faults;
}

// ---- Added for the Setup, search and music tests.

// Saves full-page screenshots as NAME-phone.png and NAME-desktop.png (at
// the sizes of shot) when TX_WEB_SHOTS names a folder.
export async function shotIfAsked(page, name) {
  const dir = process.env.TX_WEB_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const before = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await page.screenshot({ path: path.join(dir, `${name}-${size.tag}.png`), fullPage: true });
  }
  if (before) await page.setViewportSize(before);
}

// The hosted copy's release record, served by Site as "/app/version.json".
Site.prototype.setVersion = function (version) {
  this.files['version.json'] = { type: 'application/json', bytes: Buffer.from(JSON.stringify({ version })) };
};

// A fake service program (spotify_fake, lookup_fake) that prints the
// environment settings pointing the hub at it ("TX_...=value" lines). Its
// output also logs what it receives.
export class ServiceTool {
  constructor(program, args = []) {
    this.program = program;
    this.args = args;
    this.proc = null;
    this.output = '';
  }

  // Starts the program and waits until it has printed every name of
  // `names`; gives those settings as an object.
  async start(names) {
    this.proc = spawn(this.program, this.args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (b) => (this.output += b));
    this.proc.stderr.on('data', (b) => (this.output += b));
    const env = {};
    await until(() => {
      for (const m of this.output.matchAll(/^(TX_\w+)=(\S+)$/gm)) env[m[1]] = m[2];
      return names.every((n) => env[n]);
    }, `${path.basename(this.program)} to print ${names.join(', ')}`);
    return env;
  }

  // Ends the program, the way FakeReceiver ends its own.
  stop() {
    return FakeReceiver.prototype.stop.call(this);
  }
}

// The set-up that most suites share, as the suite's before and after
// hooks: the fake programs in `fakes` start (in order), then
// `beforeHub()` runs (say, to set the fakes' state), then a hub with the
// settings `config` (or what the function `config()` gives once the fakes
// listen) and `env` and `flags` as for Hub, then `afterHub(hub)` runs, then
// a browser of its own unless `browser` is false. After the suite they end
// in the reverse order, and a sanitizer's report in the hub's output fails
// it. Gives the room: hub, b (the browser) and page (b.page), set once the
// hooks ran.
export function withHub({ config, env, flags, fakes = [], beforeHub, afterHub, browser: wantBrowser = true } = {}) {
  const room = {
    hub: null,
    b: null,
    get page() {
      return this.b?.page;
    },
  };
  let started = [];
  before(async () => {
    for (const fake of fakes) {
      await fake.start();
      started.push(fake);
    }
    await beforeHub?.();
    room.hub = new Hub(typeof config === 'function' ? config() : config, { env, flags });
    await room.hub.start();
    await afterHub?.(room.hub);
    if (wantBrowser) room.b = await browser();
  });
  after(async () => {
    await room.b?.close();
    await room.hub?.cleanup();
    for (const fake of started.reverse()) await fake.stop();
    started = [];
  });
  return room;
}

// A withHub room whose one stored device is the fake receiver at 127.0.0.9
// (as "onkyo-127-0-0-9", model TX-RZ840 unless `args` say otherwise),
// reached as room.rx.
export function withReceiverHub(args = ['-model', 'TX-RZ840'], options = {}) {
  const rx = new FakeReceiver('127.0.0.9', args);
  const room = withHub({
    ...options,
    fakes: [rx, ...(options.fakes || [])],
    config: () => ({
      name: 'Test Home',
      devices: [{ id: 'onkyo-127-0-0-9', driver: 'onkyo', host: '127.0.0.9', port: rx.port, name: 'Receiver', extra: {} }],
    }),
  });
  room.rx = rx;
  return room;
}

// ---- Added for the keyboard and screen-reader tests.

// What has the focus: whether it is the page's body, its tag, classes and
// name (label or text), and whether it lies inside a modal dialog.
export function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { body: true, tag: 'body', cls: '', name: '', inDialog: false };
    const dialog = el.closest('[role="dialog"]');
    return {
      body: false,
      tag: el.tagName.toLowerCase(),
      cls: String(el.className || ''),
      name: (el.getAttribute('aria-label') || el.textContent).trim(),
      inDialog: !!dialog && dialog.getAttribute('aria-modal') === 'true',
    };
  });
}

// Links the fake music service's account to the hub as the sign-in page
// would: the service sends the browser back with a code, which the page
// hands to the hub. Fails unless the hub took it.
export async function linkMusic(hub, clientId) {
  const put = await hub.api('PUT', 'spotify', { clientId });
  if (put.status !== 200) throw new Error(`storing the client ID: ${put.status} ${JSON.stringify(put.data)}`);
  const login = await hub.api('POST', 'spotify/login', { redirect: 'http://127.0.0.1:9/back' });
  const back = new URL((await fetch(login.data.url, { redirect: 'manual' })).headers.get('location'));
  const done = await hub.api('POST', 'spotify/callback', { code: back.searchParams.get('code'), state: back.searchParams.get('state') });
  if (done.status !== 200) throw new Error(`linking the music account: ${done.status} ${JSON.stringify(done.data)}`);
}
