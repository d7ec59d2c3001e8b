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

// A free TCP port on 127.0.0.1.
export async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', resolve);
  });
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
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
// first start; restarts keep the data folder and the port.
export class Hub {
  constructor(config) {
    this.dir = tempDir('tx-web-hub-');
    if (config) fs.writeFileSync(path.join(this.dir, 'hub.json'), JSON.stringify(config, null, 2));
    this.proc = null;
    this.output = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    this.proc = spawn(HUB_BIN, ['-data', this.dir, '-listen', `127.0.0.1:${this.port}`, '-open=false', '-noinstall'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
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

// Runs the page's fake clock forward in steps until cond() holds.
export async function runClockUntil(page, cond, what, stepMs = 1000, timeoutMs = 20000) {
  return until(async () => {
    if (await cond()) return true;
    await page.clock.runFor(stepMs);
    return cond();
  }, what, timeoutMs);
}

export const FAKE_ONKYO = process.env.TX_FAKE_ONKYO || '';

// The fake receiver program on a loopback address and a free port.
export class FakeReceiver {
  constructor(addr) {
    this.addr = addr;
    this.proc = null;
    this.output = '';
  }

  async start() {
    this.port = await freePort();
    this.proc = spawn(FAKE_ONKYO, ['-addr', this.addr, '-port', String(this.port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (b) => (this.output += b));
    this.proc.stderr.on('data', (b) => (this.output += b));
    await until(() => this.output.includes('fake receiver'), 'the fake receiver to listen');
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
