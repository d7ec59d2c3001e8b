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
import { chromium } from 'playwright-core';

export const HUB_BIN = process.env.TX_HUB_BIN || '';
export const CHROMIUM = process.env.TX_CHROMIUM || '/usr/bin/chromium';

// Why the hub-based tests cannot run here, or "" when they can.
export function hubMissing() {
  if (!HUB_BIN) return 'TX_HUB_BIN is not set (ctest sets it to the built hub program)';
  if (!fs.existsSync(HUB_BIN)) return `no hub program at ${HUB_BIN} yet`;
  if (!fs.existsSync(CHROMIUM)) return `no chromium at ${CHROMIUM}`;
  return '';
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
export async function until(fn, what, timeoutMs = 15000) {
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

  // Why a test that needs the route cannot run yet, or "".
  async routeMissing(method, p, body) {
    // Only the status is read: the event stream's answer never ends.
    const ctl = new AbortController();
    const init = { method, signal: ctl.signal, headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    const r = await fetch(`${this.url}/api/v1/${p}`, init);
    ctl.abort();
    return r.status === 404 || r.status === 405 ? `${method} /api/v1/${p} is not served by this hub yet (${r.status})` : '';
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

  // Copies the page's files from the hub; false when the hub serves none.
  async load(hub) {
    for (const name of ['index.html', 'vue.global.prod.js', 'icon.svg']) {
      const r = await fetch(`${hub.url}/${name === 'index.html' ? '' : name}`);
      if (!r.ok) return false;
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
export async function runClockUntil(page, cond, what, stepMs = 1000, timeoutMs = 20000) {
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

// Why a test that needs these fake programs cannot run, or "".
export function fakesMissing(...bins) {
  for (const bin of bins) {
    if (!bin || !fs.existsSync(bin)) return `no fake device program at ${bin || '(its TX_FAKE_ variable is unset)'}`;
  }
  return '';
}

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

// Where shot() puts its pictures: the build folder's web-shots/.
export const SHOTS_DIR = process.env.TX_WEB_SHOTS || (HUB_BIN ? path.resolve(HUB_BIN, '../../..', 'web-shots') : '');

const SHOT_SIZES = [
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
  for (const size of SHOT_SIZES) {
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
  for (const size of SHOT_SIZES) {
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

// A hub with the given settings and a browser of its own, for a suite's
// before and after hooks. The settings may be a function, called at start.
export class HubRoom {
  constructor(config) {
    this.config = config;
    this.hub = null;
    this.b = null;
  }

  async start() {
    this.hub = new Hub(typeof this.config === 'function' ? this.config() : this.config);
    await this.hub.start();
    this.b = await browser();
  }

  async stop() {
    await this.b?.close();
    await this.hub?.cleanup();
  }
}

// A HubRoom whose one stored device is the fake receiver at 127.0.0.9 (as
// "onkyo-127-0-0-9", model TX-RZ840 by default).
export class ReceiverRoom extends HubRoom {
  constructor(args = ['-model', 'TX-RZ840']) {
    super(() => ({
      name: 'Test Home',
      devices: [{ id: 'onkyo-127-0-0-9', driver: 'onkyo', host: '127.0.0.9', port: this.rx.port, name: 'Receiver', extra: {} }],
    }));
    this.rx = new FakeReceiver('127.0.0.9', args);
  }

  async start() {
    await this.rx.start();
    await super.start();
  }

  async stop() {
    await super.stop();
    await this.rx.stop();
  }
}

// ---- Added for the keyboard and screen-reader tests.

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
