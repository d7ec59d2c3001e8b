// rules/levels.js: the arithmetic of the level controls: snapping a level,
// the jog dial's geometry and turning, joint zone levels, the volume
// buttons' aim, scanning speed and the playback position. Pure functions:
// no Vue, no DOM, no clock (callers pass the time).

// Degrees of turning per step on the jog dial.
const SPIN_DEG = 8;

// The jog dial's grid (240 units square) and its touch limits.
const DIAL = { size: 240, track: 96, wheel: 72, knob: 12, near: 25, far: 125, leap: 160, sweep: 270 };

// How long a volume-button step counts as where the level is headed.
const AIM_MS = 2500;

// A level snapped to the nearest multiple of step (1 when not positive)
// and held within 0 and max (100 when not given).
function snapLevel(level, step, max) {
  const s = typeof step === "number" && step > 0 ? step : 1;
  const m = typeof max === "number" && max > 0 ? max : 100;
  const v = Math.round(Math.round(level / s) * s * 1e6) / 1e6;
  return Math.min(m, Math.max(0, v));
}

// The step and maximum of a volume map, with their defaults.
function volRange(vol) {
  return {
    step: vol && typeof vol.step === "number" && vol.step > 0 ? vol.step : 1,
    max: vol && typeof vol.max === "number" && vol.max > 0 ? vol.max : 100,
  };
}

// One step up (dir 1) or down (dir -1) from a level, snapped and in range.
function stepLevel(from, dir, step, max) {
  return snapLevel(from + dir * (step > 0 ? step : 1), step, max);
}

// The angle in degrees of a point given from the dial's centre (y down):
// 0 at the top, clockwise positive, in -180..180.
function dialAngle(x, y) {
  return (Math.atan2(x, -y) * 180) / Math.PI;
}

// Whole steps in a turned sum of degrees (toward zero), allowing for the
// rounding of the angles it was summed from.
function dialSteps(sum) {
  return Math.trunc((sum + Math.sign(sum) * 1e-9) / SPIN_DEG);
}

// The held state of a touch at (x, y) from the centre on a dial showing
// value, or null for a touch too near the middle or beyond the ring.
function dialGrab(x, y, value) {
  const r = Math.hypot(x, y);
  if (r < DIAL.near || r > DIAL.far) return null;
  return { last: dialAngle(x, y), sum: 0, start: value };
}

// A move of a held touch to (x, y): the new held state and the level it
// gives. A change of more than 160 degrees at once (a leap across the
// middle) turns nothing.
function dialMove(hold, x, y, step, max) {
  const angle = dialAngle(x, y);
  let d = angle - hold.last;
  while (d > 180) d -= 360;
  while (d < -180) d += 360;
  const sum = Math.abs(d) > DIAL.leap ? hold.sum : hold.sum + d;
  const next = { last: angle, sum: sum, start: hold.start };
  return { hold: next, level: snapLevel(hold.start + dialSteps(sum) * step, step, max) };
}

// The wheel's turn in degrees: steps of the value plus the finger's
// remainder of less than one step while held.
function dialWheelDeg(value, step, hold) {
  const steps = (typeof value === "number" ? value : 0) / (step > 0 ? step : 1);
  const rest = hold ? hold.sum - dialSteps(hold.sum) * SPIN_DEG : 0;
  return (((steps * SPIN_DEG + rest) % 360) + 360) % 360;
}

// The filled share of the dial's arc, in 0..1.
function dialFraction(value, max) {
  const m = typeof max === "number" && max > 0 ? max : 100;
  const f = typeof value === "number" ? value / m : 0;
  return Math.min(1, Math.max(0, f));
}

// The point on a circle of radius r round the grid's centre at angle deg.
function dialPoint(r, deg) {
  const a = (deg * Math.PI) / 180;
  const c = DIAL.size / 2;
  return { x: c + r * Math.sin(a), y: c - r * Math.cos(a) };
}

// An SVG path of the arc of radius r from angle a to angle b (clockwise).
function dialArc(r, a, b) {
  const p = dialPoint(r, a);
  const q = dialPoint(r, b);
  const large = b - a > 180 ? 1 : 0;
  return `M${p.x.toFixed(2)} ${p.y.toFixed(2)}A${r} ${r} 0 ${large} 1 ${q.x.toFixed(2)} ${q.y.toFixed(2)}`;
}

// The levels of joined zones when the lead (the first) goes from its
// start level to shown: each zone's start plus the lead's change, snapped
// and held within that zone's own range. zones: [{start, step, max}].
function jointLevels(zones, shown) {
  if (!zones.length) return [];
  const delta = shown - zones[0].start;
  return zones.map((z) => snapLevel(z.start + delta, z.step, z.max));
}

// A volume-button step: from the last aim ({level, at}) when it is under
// 2.5 s old at now, else from the reported level; gives {from, to}.
function stepAim(aim, now, level, dir, step, max) {
  const from = aim && now - aim.at < AIM_MS ? aim.level : level;
  return { from: from, to: stepLevel(from, dir, step, max) };
}

// The least time between two scan sends.
const SCAN_MIN_MS = 300;

// The scan slider (-100..100): the media action it sends ("rew", "ff" or
// "" near the middle) and how often, in milliseconds.
function scanOf(pos) {
  const d = Math.abs(pos);
  if (!(d > 12)) return { action: "", every: 0 };
  return { action: pos < 0 ? "rew" : "ff", every: Math.max(SCAN_MIN_MS, Math.round(1100 - 8 * d)) };
}

// The playback position in seconds at now (Unix ms) of a media map:
// "position" advanced by "rate" since "at", held within 0 and the duration;
// null when no position is known.
function playPosition(media, now) {
  if (!media || typeof media.position !== "number") return null;
  let p = media.position;
  if (typeof media.at === "number" && typeof media.rate === "number") p += (media.rate * (now - media.at)) / 1000;
  if (typeof media.duration === "number" && media.duration > 0) p = Math.min(p, media.duration);
  return Math.max(0, p);
}

// The level, minimum and maximum of a brightness map, with defaults (a
// null level when none is reported).
function brightnessOf(c) {
  const num = (v, d) => (typeof v === "number" && isFinite(v) ? v : d);
  return { level: num(c && c.level, null), min: num(c && c.min, 1), max: num(c && c.max, 100) };
}

// The brightness after a "−" (delta < 0) or "+" press of a light: from
// the shown level while on, by delta; from its minimum while off, where
// "+" gives the minimum plus delta and "−" the minimum. Rounded and held
// within the minimum and maximum.
function lightStep(b, on, shown, delta) {
  const from = on && typeof shown === "number" ? shown : b.min;
  const by = on || delta > 0 ? delta : 0;
  return Math.min(b.max, Math.max(b.min, Math.round(from + by)));
}
