// Tests of scripts/run, the demo living room: from this computer's side of
// the forward, every demo fake is listed and the receiver is driven, the
// page shows the receiver, a second run and a busy port are refused, and
// Ctrl-C ends the hub, the fakes and the forward. scripts/run takes the
// programs from the build tree of the hub under test (TX_RUN_BIN) and
// builds nothing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { FAKE_ONKYO, HUB_BIN, browser, freePort, hubMissing, requirePrograms, tempDir, until, untilState } from './harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const RUN = path.join(REPO, 'scripts/run');
const RECEIVER = 'onkyo-127-0-0-2';
// Not a skip: ctest names both programs, so a missing one is a fault.
const SKIP = requirePrograms(HUB_BIN, FAKE_ONKYO) || false;

// scripts/run with the given flags; its output is collected.
class Run {
  constructor(args) {
    const env = { ...process.env, TX_RUN_BIN: path.resolve(HUB_BIN, '../../..') };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    this.proc = spawn('bash', [RUN, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.output = '';
    this.proc.stdout.on('data', (b) => (this.output += b));
    this.proc.stderr.on('data', (b) => (this.output += b));
    this.exit = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
  }

  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
}

// Every live process below pid: [{pid, name}], read from /proc.
function descendants(pid) {
  const parent = new Map();
  const name = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch (e) {
      continue;
    }
    const close = stat.lastIndexOf(')');
    name.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
    parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
  }
  const found = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    for (const [child, pp] of parent) {
      if (pp === p) {
        found.push({ pid: child, name: name.get(child) });
        todo.push(child);
      }
    }
  }
  return found;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    return false;
  }
  // A zombie has ended; its parent has not read its status yet.
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (e) {
    return false;
  }
}

async function canListen(port) {
  const srv = net.createServer();
  try {
    await new Promise((resolve, reject) => {
      srv.once('error', reject);
      srv.listen(port, '127.0.0.1', resolve);
    });
  } catch (e) {
    return false;
  }
  await new Promise((resolve) => srv.close(resolve));
  return true;
}

// The demo's fakes as scripts/run lists them: [{driver, host, program}].
function demoFakes() {
  const text = fs.readFileSync(RUN, 'utf8');
  const list = text.slice(text.indexOf('\nfakes=(') + 1);
  return list
    .slice(0, list.indexOf('\n)'))
    .split('\n')
    .slice(1)
    .map((line) => line.trim().replace(/^"|"$/g, '').split(/\s+/))
    .map(([driver, host, , program]) => ({ driver, host, program: path.basename(program) }));
}

async function devices(port) {
  const r = await fetch(`http://127.0.0.1:${port}/api/v1/devices`);
  if (!r.ok) return null;
  return (await r.json()).devices;
}

describe('scripts/run', { skip: SKIP }, () => {
  const data = SKIP ? '' : tempDir('tx-run-demo-');
  let port;
  let run;

  before(async () => {
    port = await freePort();
    run = new Run(['-listen', `127.0.0.1:${port}`, '-data', data]);
    await until(() => {
      if (!run.running()) throw new Error(`scripts/run ended:\n${run.output}`);
      return run.output.includes('Demo living room');
    }, 'the demo to start', 5 * 60000);
  });

  after(async () => {
    if (run && run.running()) {
      run.proc.kill('SIGINT');
      await run.exit;
    }
    fs.rmSync(data, { recursive: true, force: true });
  });

  test('prints the forwarded address', () => {
    assert.match(run.output, new RegExp(`On this computer: +http://localhost:${port}/`));
    assert.match(run.output, new RegExp(`open http://localhost:${port}/ in a browser`));
  });

  test('lists the demo receiver with its zone 2 and drives it through the forward', async () => {
    const list = await until(async () => {
      const all = await devices(port);
      const main = all?.find((d) => d.id === RECEIVER);
      const zone = all?.find((d) => d.id === `${RECEIVER}-zone2`);
      return main?.online && zone?.caps?.volume && all;
    }, 'the receiver online with its zone 2');
    assert.equal(list.find((d) => d.id === `${RECEIVER}-zone2`).parent, RECEIVER);
    const fakes = demoFakes();
    assert.ok(fakes.length > 0);
    for (const f of fakes) {
      assert.ok(list.some((d) => d.driver === f.driver && d.host === f.host), `${f.driver} on ${f.host} listed`);
    }

    const r = await fetch(`http://127.0.0.1:${port}/api/v1/devices/${RECEIVER}/volume`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action: 'set', value: 40 }),
    });
    assert.equal(r.status, 200, await r.text());
    // Level 40 is 80 half-steps: the frame the fake receives and answers.
    const log = path.join(data, 'fake-onkyo-127.0.0.2.log');
    await until(() => fs.readFileSync(log, 'utf8').includes('<- MVL50'), 'the fake to receive MVL50');
    await until(async () => (await devices(port))?.find((d) => d.id === RECEIVER)?.caps?.volume?.level === 40, 'level 40 listed');
  });

  test('a browser on this computer shows the demo receiver', async (t) => {
    const why = hubMissing();
    if (why) return t.skip(why);
    const b = await browser();
    try {
      await b.page.goto(`http://localhost:${port}/`);
      await untilState(b.page, (S, id) => S.devices[id]?.online && S.devices[`${id}-zone2`], 'the receiver in the page', RECEIVER);
    } finally {
      await b.close();
    }
  });

  test('refuses a second run and a busy port', async () => {
    const cases = [
      { name: 'second run', args: ['-listen', `127.0.0.1:${await freePort()}`, '-data', data], text: /already running/ },
      { name: 'busy port', args: ['-listen', `127.0.0.1:${port}`, '-data', path.join(data, 'other')], text: new RegExp(`port ${port} .*busy[^]*-listen 127\\.0\\.0\\.1:8800`) },
    ];
    for (const c of cases) {
      const other = new Run(c.args);
      const { code } = await other.exit;
      assert.equal(code, 1, `${c.name}: ${other.output}`);
      assert.match(other.output, c.text, c.name);
    }
  });

  test('Ctrl-C ends the hub, the fakes and the forward and frees the port', async () => {
    const below = descendants(run.proc.pid);
    const names = below.map((p) => p.name);
    for (const want of ['tarnixhub', 'socat', ...demoFakes().map((f) => f.program)]) {
      assert.ok(names.includes(want), `${want} in ${names}`);
    }
    assert.ok(names.filter((n) => n === 'socat').length >= 2, `both ends of the forward in ${names}`);
    run.proc.kill('SIGINT');
    const { code } = await run.exit;
    assert.equal(code, 0, run.output);
    await until(() => below.every((p) => !alive(p.pid)), 'every process of the demo to end', 60000).catch(() => {
      assert.fail(`still running: ${JSON.stringify(below.filter((p) => alive(p.pid)))}`);
    });
    assert.ok(await canListen(port), `port ${port} is free again`);
  });
});
