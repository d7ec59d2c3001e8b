// rules/activities.js: composing activities on the page (capturing what is
// on now, the ready-made starting points, a stored list with one change),
// step texts and the sleep timer's texts. Pure functions over plain
// records: no Vue, no DOM.

// The icons an activity can have; any other stored icon shows as "tv".
const ACTIVITY_ICONS = ["tv", "music", "movie", "game", "moon", "light", "speaker"];

// What each icon shows, as its key in the editor is named.
const ICON_NAMES = { tv: "TV", music: "Music", movie: "Movie", game: "Game", moon: "Moon", light: "Light", speaker: "Speaker" };

// The sleep timer's choices, in minutes.
const TIMER_MINUTES = [15, 30, 45, 60, 90, 120];

// App IDs that are part of the TV's own screens rather than something to
// bring back.
const NOT_AN_APP = /launcher|settings|systemui|screensaver|dream/i;

// The icon to draw for a stored activity's icon.
function activityIcon(icon) {
  return ACTIVITY_ICONS.includes(icon) ? icon : "tv";
}

function step(dev, cap, action, value) {
  const s = { device: dev.id, cap: cap, action: action };
  if (value !== undefined) s.value = value;
  return s;
}

// A capability's "current" as a non-empty text, or "" when it has none.
function currentOf(dev, cap) {
  const c = capOf(dev, cap);
  const v = c ? c.current : undefined;
  if (typeof v === "number" && isFinite(v)) return String(v);
  return typeof v === "string" ? v : "";
}

// Whether the device shows an app worth opening again: a shown name other
// than "Home" and an ID that is none of the TV's own screens.
function realApp(dev) {
  const apps = capOf(dev, "apps");
  const id = currentOf(dev, "apps");
  const name = apps && typeof apps.currentName === "string" ? apps.currentName : "";
  return id !== "" && name !== "" && name !== "Home" && !NOT_AN_APP.test(id);
}

// Why a capture leaves the device out: "needs pairing" while its state is
// a placeholder, "offline" when it cannot tell its state, "" when it is
// captured. Hidden devices are skipped without a word.
function captureSkip(d) {
  if (needsPairing(d)) return "needs pairing";
  if (!d.online) return "offline";
  return "";
}

// The steps that bring every device of the list (in device order) back to
// how it is now: devices that are online, paired where they need it and
// not hidden, switched on or off, with their inputs, sound modes,
// brightness, volumes (when withVolumes; numeric levels only) and apps.
// Zones come on after their main devices and go off before them.
function captureActivity(devices, withVolumes) {
  const onMain = [], onZone = [], settings = [], volumes = [], apps = [], offZone = [], offMain = [];
  for (const d of devices || []) {
    if (!d || d.hidden || captureSkip(d)) continue;
    const on = isOn(d);
    if (hasCap(d, "power")) {
      const group = on ? (d.parent ? onZone : onMain) : d.parent ? offZone : offMain;
      group.push(step(d, "power", on ? "on" : "off"));
    }
    if (!on) continue;
    for (const cap of ["input", "soundmode"]) {
      const cur = currentOf(d, cap);
      if (cur !== "") settings.push(step(d, cap, "set", cur));
    }
    const bright = capOf(d, "brightness");
    if (bright && typeof bright.level === "number" && isFinite(bright.level)) {
      settings.push(step(d, "brightness", "set", Math.round(bright.level)));
    }
    if (withVolumes && levelOf(d) !== null) volumes.push(step(d, "volume", "set", levelOf(d)));
    if (realApp(d)) apps.push(step(d, "apps", "launch", currentOf(d, "apps")));
  }
  return onMain.concat(onZone, settings, volumes, apps, offZone, offMain);
}

// The devices a capture leaves out, as [{id, name, why}] in device order:
// the shown devices that need pairing or are offline. A zone whose main
// device is left out too goes unnamed: leaving out the main one says it.
function captureLeftOut(devices) {
  const list = (devices || []).filter((d) => d && !d.hidden);
  const out = [];
  for (const d of list) {
    const why = captureSkip(d);
    if (!why) continue;
    const main = d.parent ? list.find((m) => m.id === d.parent) : null;
    if (main && captureSkip(main)) continue;
    out.push({ id: d.id, name: String(d.name || d.id), why: why });
  }
  return out;
}

// The editor's line naming what a capture left out, or "" when nothing.
function leftOutText(leftOut) {
  if (!leftOut || !leftOut.length) return "";
  return "Left out: " + leftOut.map((x) => x.name + " (" + x.why + ")").join(", ") + ".";
}

// What "Use what's on now" puts in the editor: the captured steps, the
// icon ("tv" when a step switches on a TV, else "music"), the remote's
// current sound and picture devices ("" for none) and the devices left out.
function captureDraft(devices, audio, video, withVolumes) {
  const steps = captureActivity(devices, withVolumes);
  const byId = {};
  for (const d of devices || []) if (d) byId[d.id] = d;
  const tvOn = steps.some((s) => s.cap === "power" && s.action === "on" && byId[s.device] &&
    byId[s.device].kind === "tv");
  return {
    icon: tvOn ? "tv" : "music",
    audio: audio ? audio.id : "",
    video: video ? video.id : "",
    steps: steps,
    leftOut: captureLeftOut(devices),
  };
}

// The first option of the device's inputs that passes the earliest test.
function pickInput(dev, tests) {
  const input = capOf(dev, "input");
  const options = input && Array.isArray(input.options) ? input.options : [];
  for (const test of tests) {
    const o = options.find((x) => x && test(String(x.id || ""), String(x.name || "")));
    if (o) return o;
  }
  return null;
}

const TV_INPUT_TESTS = [
  (id, name) => name.toUpperCase() === "TV" || name.toUpperCase().includes("TV/") || name.toUpperCase().includes("ARC"),
  (id, name) => name.toUpperCase().includes("TV"),
];

const MUSIC_INPUT_TESTS = [(id, name) => id.toUpperCase() === "2B" || name.toLowerCase().startsWith("net")];

// A power step, for devices that have "power".
function powerSteps(dev, action) {
  return hasCap(dev, "power") ? [step(dev, "power", action)] : [];
}

// The ready-made starting points for the remote's sound device audio and
// picture device video (either may be null).
function activityTemplates(audio, video) {
  const out = [];
  const other = (a, b) => a && b && a.id !== b.id;
  if (video) {
    const steps = powerSteps(video, "on");
    if (other(audio, video)) {
      steps.push(...powerSteps(audio, "on"));
      const input = pickInput(audio, TV_INPUT_TESTS);
      if (input) steps.push(step(audio, "input", "set", input.id));
    }
    out.push({ name: "Watch TV", icon: "tv", audio: audio ? audio.id : "", video: video.id, steps: steps });
  }
  if (audio) {
    const steps = powerSteps(audio, "on");
    const input = pickInput(audio, MUSIC_INPUT_TESTS);
    if (input) steps.push(step(audio, "input", "set", input.id));
    if (other(video, audio)) steps.push(...powerSteps(video, "off"));
    out.push({ name: "Listen to music", icon: "music", audio: audio.id, video: "", steps: steps });
  }
  return out;
}

// The shown name of option ID value in the device's cap options (matched
// ignoring case), else the ID itself.
function optionText(dev, cap, value) {
  const id = value === undefined || value === null ? "" : String(value);
  const c = capOf(dev, cap);
  const options = c && Array.isArray(c.options) ? c.options : [];
  const o = options.find((x) => x && String(x.id || "").toUpperCase() === id.toUpperCase());
  return o && o.name ? String(o.name) : id;
}

// One step in words, with the device's name as deviceLabel gives it (its
// ID when the device is not in the devices map).
function stepText(s, devices, net) {
  const dev = devices ? devices[s.device] : null;
  const name = dev && dev.name ? deviceLabel(dev, devices, net) : String(s.device);
  switch (s.cap + "." + s.action) {
    case "power.on":
      return "Turn on " + name;
    case "power.off":
      return "Turn off " + name;
    case "input.set":
      return name + ": input " + optionText(dev, "input", s.value);
    case "soundmode.set":
      return name + ": sound " + optionText(dev, "soundmode", s.value);
    case "volume.set":
      return name + ": volume " + fmt(s.value);
    case "apps.launch":
      return name + ": open " + optionText(dev, "apps", s.value);
    case "brightness.set":
      return name + ": " + Math.round(Number(s.value)) + "% bright";
    default:
      return name + ": " + s.cap + " " + s.action;
  }
}

// The stored list with act in place of the activity of its ID, or added at
// the end (a new activity has no ID yet).
function withActivity(list, act) {
  const out = (list || []).slice();
  const at = act.id ? out.findIndex((a) => a && a.id === act.id) : -1;
  if (at >= 0) out[at] = act;
  else out.push(act);
  return out;
}

// The stored list less the activity of the ID.
function withoutActivity(list, id) {
  return (list || []).filter((a) => !a || a.id !== id);
}

// A timer chip's label: "15 min" under an hour, else hours as "1.5 h".
function timerChip(minutes) {
  return minutes < 60 ? minutes + " min" : minutes / 60 + " h";
}

// Milliseconds since 1970 of an RFC 3339 time, or NaN. Fractions finer
// than milliseconds are cut, since not every browser reads them.
function parseTime(text) {
  const t = String(text || "").replace(/(\.\d{3})\d+/, "$1");
  return Date.parse(t);
}

// The time left until endsAt at nowMs: minutes rounded up, at least 0, as
// "1 h 30 min" from an hour on, else "29 min".
function timeLeft(endsAt, nowMs) {
  const end = parseTime(endsAt);
  const ms = isFinite(end) ? end - nowMs : 0;
  const m = Math.max(0, Math.ceil(ms / 60000));
  return m >= 60 ? Math.floor(m / 60) + " h " + (m % 60) + " min" : m + " min";
}
