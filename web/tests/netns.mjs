// Network fixtures for the browser tests, made for one test and removed
// afterwards: a second namespace joined to the test's own by a veth pair
// (10.77.0.1/24 here, 10.77.0.2/24 there), and networks with no peer on
// them (veth pairs whose far end holds no address). They are made only when the test
// runs in a namespace of its own that holds nothing but the loopback
// (scripts/isolated), so they never touch the machine's real interfaces.
import { execFileSync, spawn } from 'node:child_process';

function ip(...args) {
  return execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Why the fixtures cannot be made here, or "" when they can.
export function netnsMissing() {
  if (process.getuid?.() !== 0) return 'needs root to make network namespaces';
  let links;
  try {
    links = ip('-o', 'link', 'show');
  } catch (e) {
    return `ip failed: ${e.message}`;
  }
  const names = [...links.matchAll(/^\d+: ([^:@]+)/gm)].map((m) => m[1]);
  if (names.some((n) => n !== 'lo')) return `not in an isolated namespace (links: ${names.join(', ')}): run under scripts/isolated`;
  return '';
}

let next = 0;

export class Netns {
  constructor() {
    const n = `${process.pid % 100000}${next++ % 10}`;
    this.ns = `txweb-${n}`;
    this.here = `twa${n}`;
    this.there = `twb${n}`;
    this.lonely = 0;
    this.made = false;
  }

  ensureNs() {
    if (this.made) return;
    ip('netns', 'add', this.ns);
    this.made = true;
    ip('-n', this.ns, 'link', 'set', 'lo', 'up');
  }

  // Makes the second namespace and the veth pair.
  pair() {
    this.ensureNs();
    ip('link', 'add', this.here, 'type', 'veth', 'peer', 'name', this.there, 'netns', this.ns);
    ip('addr', 'add', '10.77.0.1/24', 'dev', this.here);
    ip('-n', this.ns, 'addr', 'add', '10.77.0.2/24', 'dev', this.there);
    ip('link', 'set', this.here, 'up');
    ip('-n', this.ns, 'link', 'set', this.there, 'up');
    ip('-n', this.ns, 'route', 'add', 'default', 'dev', this.there);
    return { here: '10.77.0.1', there: '10.77.0.2', subnet: '10.77.0.0/24' };
  }

  // Gives the test's namespace a network (CIDR of this end) with no peer
  // on it: a veth pair whose far end, in the second namespace, holds no
  // address, so nothing there answers.
  empty(cidr) {
    this.ensureNs();
    const n = this.lonely++;
    const here = `${this.here}e${n}`;
    const there = `${this.there}e${n}`;
    ip('link', 'add', here, 'type', 'veth', 'peer', 'name', there, 'netns', this.ns);
    ip('addr', 'add', cidr, 'dev', here);
    ip('link', 'set', here, 'up');
    ip('-n', this.ns, 'link', 'set', there, 'up');
  }

  // Starts a program inside the second namespace.
  spawnThere(program, args, options) {
    return spawn('ip', ['netns', 'exec', this.ns, program, ...args], options);
  }

  // Removes everything made; removing the namespace removes the pairs.
  remove() {
    if (this.made) {
      this.made = false;
      try {
        ip('netns', 'del', this.ns);
      } catch (e) {}
    }
  }
}
