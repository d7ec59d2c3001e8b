// screens/devices/guard.js: the receiver guard while a TV shows a pairing
// code. The code screen wakes the TV's HDMI link and the TV may switch the
// receiver over; for 90 s every receiver zone that was on is put back to
// where it was (at most three fixes each, five seconds apart). A command
// this page sends to a guarded zone re-takes that zone's snapshot, so the
// guard never undoes the user. Runs on the page's one thread; its timers
// are the page's own.

const guard = {
  until: 0, // when the guard ends (Date.now() time)
  timer: 0,
  zones: [], // [{snap, fixes, settleUntil, userUntil}]
  own: 0, // set while the guard itself sends, so its commands are not the user's
};

function stopGuard() {
  clearInterval(guard.timer);
  guard.timer = 0;
  guard.zones = [];
}

// Snapshots every guarded device now and holds them for 90 s.
function startGuard() {
  stopGuard();
  const devices = S.devices;
  guard.zones = Object.values(devices)
    .filter((d) => guarded(d, devices))
    .map((d) => ({ snap: guardSnap(d), fixes: 0, settleUntil: 0, userUntil: 0 }));
  if (!guard.zones.length) return;
  guard.until = Date.now() + GUARD_FOR_MS;
  guard.timer = setInterval(guardTick, GUARD_TICK_MS);
}

function guardTick() {
  const now = Date.now();
  if (now >= guard.until) {
    stopGuard();
    return;
  }
  for (const z of guard.zones) {
    const dev = S.devices[z.snap.id];
    if (!dev) continue;
    // The user's own change is the new place to hold.
    if (now < z.userUntil) {
      z.snap = guardSnap(dev);
      continue;
    }
    if (z.fixes >= GUARD_FIXES || now < z.settleUntil) continue;
    const plan = guardPlan(z.snap, dev);
    if (!plan.length) continue;
    z.fixes++;
    z.settleUntil = now + GUARD_SETTLE_MS;
    runGuardPlan(z.snap.id, plan);
  }
}

// Sends one step as the guard's own.
function guardSend(id, step) {
  const dev = S.devices[id];
  if (!dev) return Promise.resolve();
  guard.own++;
  try {
    return step.level !== undefined ? setVolume(dev, step.level) : cmd(dev, step.cap, step.action, step.value);
  } finally {
    guard.own--;
  }
}

async function runGuardPlan(id, plan) {
  for (const step of plan) {
    if (step.wait) await new Promise((r) => setTimeout(r, step.wait));
    else await guardSend(id, step);
  }
}

// Called for every request of the page: a command to a guarded device
// that the guard did not send makes the guard follow that device for the
// settling time.
function guardSaw(path, method) {
  if (!guard.timer || guard.own || method !== "POST") return;
  const m = /^devices\/([^/]+)\/[^/]+$/.exec(path);
  if (!m) return;
  const id = decodeURIComponent(m[1]);
  const z = guard.zones.find((x) => x.snap.id === id);
  if (z) z.userUntil = Date.now() + GUARD_SETTLE_MS;
}

apiHooks.push(guardSaw);
