// rules/receiver.js: the rules of the receiver panels: what a sound preset
// holds and whether the receiver sounds like one now, saving a preset by
// name, the steps that apply one (their order, what differs, the pauses),
// the equalizer's ready-made settings, where the sound plays with the
// commands that change it, the network menu's texts and the level texts.
// Pure functions over plain records: no Vue, no DOM, no clock.

// Pauses after an applied setting: a new sound mode brings its own levels,
// which the preset then overrides; the other settings only need the
// receiver to keep up.
const MODE_PAUSE_MS = 1200;
const STEP_PAUSE_MS = 150;

const PRESET_NAME_MAX = 40;

// The tone members that are numbers; "optimizer" is true or false.
const TONE_NUMBERS = ["bass", "treble", "sub", "lateNight"];

// The equalizer's bands, in the order they are shown and set.
const EQ_BANDS = [
  { id: "bass", label: "Bass", min: -10, max: 10, step: 1 },
  { id: "treble", label: "Treble", min: -10, max: 10, step: 1 },
  { id: "sub", label: "Subwoofer", min: -10, max: 10, step: 2 },
];

const EQ_SETTINGS = [
  { name: "Flat", bass: 0, treble: 0, sub: 0 },
  { name: "More bass", bass: 6, treble: 0, sub: 4 },
  { name: "Clear voices", bass: -2, treble: 4, sub: -2 },
  { name: "Bright", bass: 0, treble: 6, sub: 0 },
  { name: "Warm", bass: 4, treble: -3, sub: 2 },
];

const LATE_NIGHT = [
  { value: 0, label: "Off" },
  { value: 1, label: "Low" },
  { value: 2, label: "High" },
  { value: 3, label: "Auto" },
];

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function isNum(v) {
  return typeof v === "number" && isFinite(v);
}

// Levels are whole or half steps; the slack only absorbs float noise.
function sameNum(a, b) {
  return Math.abs(a - b) < 1e-6;
}

// The channels of a "speakers" map that are records with a text ID.
function speakerChannels(sp) {
  const list = sp && Array.isArray(sp.channels) ? sp.channels : [];
  return list.filter((c) => isRecord(c) && typeof c.id === "string" && c.id);
}

function isMuted(dev) {
  const v = capOf(dev, "volume");
  return !!v && v.muted === true;
}

// The input ID a device is on, in upper case ("" when not known).
function inputOf(dev) {
  const c = capOf(dev, "input");
  return c && (typeof c.current === "string" || typeof c.current === "number") ? String(c.current).toUpperCase() : "";
}

// The preset values of the device as it sounds now: "mode", "tone",
// "levels" (channel ID to dB, when levels are adjustable) and, with
// withVolume, "volume"; each only when the device reports it.
function captureSound(dev, withVolume) {
  const values = {};
  const mode = capOf(dev, "soundmode");
  if (mode && typeof mode.current === "string" && mode.current) values.mode = mode.current;
  const tone = capOf(dev, "tone");
  if (tone) {
    const t = {};
    for (const k of TONE_NUMBERS) if (isNum(tone[k])) t[k] = tone[k];
    if (typeof tone.optimizer === "boolean") t.optimizer = tone.optimizer;
    if (Object.keys(t).length) values.tone = t;
  }
  const sp = capOf(dev, "speakers");
  if (sp && sp.levels === true) {
    const levels = {};
    for (const c of speakerChannels(sp)) if (isNum(c.level)) levels[c.id] = c.level;
    if (Object.keys(levels).length) values.levels = levels;
  }
  if (withVolume) {
    const level = levelOf(dev);
    if (level !== null) values.volume = level;
  }
  return values;
}

// Whether a stored member differs from the one reported now. A member the
// device does not report, or one of the wrong type, never differs.
function memberDiffers(stored, now) {
  if (now === undefined || typeof stored !== typeof now) return false;
  return typeof now === "number" ? !isNum(stored) || !sameNum(stored, now) : stored !== now;
}

// Whether the device sounds like the values now: the mode, every tone
// member and channel level the device reports now, and the volume when
// the values hold one. Values that are not an object never match.
function soundMatches(dev, values) {
  if (!isRecord(values)) return false;
  const now = captureSound(dev, true);
  if (typeof values.mode === "string" && values.mode !== now.mode) return false;
  for (const [key, current] of [["tone", now.tone], ["levels", now.levels]]) {
    const stored = values[key];
    if (!isRecord(stored) || !current) continue;
    for (const k of Object.keys(stored)) if (memberDiffers(stored[k], current[k])) return false;
  }
  if (isNum(values.volume) && !(isNum(now.volume) && sameNum(values.volume, now.volume))) return false;
  return true;
}

// The preset of the list with the name (trimmed, ignoring case), or null.
function presetNamed(list, name) {
  const want = String(name || "").trim().toLowerCase();
  if (!want) return null;
  return (list || []).find((p) => isRecord(p) && typeof p.name === "string" && p.name.trim().toLowerCase() === want) || null;
}

// The list with {name (trimmed), values} in place of the preset of the same
// name (ignoring case) at its position, or at the end.
function mergePreset(list, name, values) {
  const entry = { name: String(name).trim(), values: values };
  const out = (list || []).slice();
  const old = presetNamed(out, entry.name);
  const at = old ? out.indexOf(old) : -1;
  if (at >= 0) out[at] = entry;
  else out.push(entry);
  return out;
}

// The commands that bring the device to the values, in the order they
// are sent, each with the pause after it: [{key, cap, action, value,
// pause}]. Only what differs from now; the tone and channel levels only
// where the device reports them; the volume ("volume" "set") last.
// Members of the wrong type are skipped.
function applyPlan(dev, values) {
  if (!isRecord(values)) return [];
  const now = captureSound(dev, true);
  const steps = [];
  if (typeof values.mode === "string" && values.mode && values.mode !== now.mode) {
    steps.push({ key: "mode", cap: "soundmode", action: "set", value: values.mode, pause: MODE_PAUSE_MS });
  }
  const tone = isRecord(values.tone) ? values.tone : {};
  const cur = now.tone || {};
  for (const band of ["bass", "treble", "sub"]) {
    if (!isNum(tone[band]) || !isNum(cur[band])) continue;
    const v = Math.round(tone[band]);
    if (!sameNum(v, cur[band])) steps.push({ key: band, cap: "tone", action: "set", value: band + ":" + v, pause: STEP_PAUSE_MS });
  }
  if (typeof tone.optimizer === "boolean" && typeof cur.optimizer === "boolean" && tone.optimizer !== cur.optimizer) {
    steps.push({ key: "optimizer", cap: "tone", action: "optimizer", value: tone.optimizer ? "on" : "off", pause: STEP_PAUSE_MS });
  }
  if (isNum(tone.lateNight) && isNum(cur.lateNight) && !sameNum(tone.lateNight, cur.lateNight)) {
    steps.push({ key: "lateNight", cap: "tone", action: "latenight", value: String(tone.lateNight), pause: STEP_PAUSE_MS });
  }
  const levels = isRecord(values.levels) ? values.levels : {};
  for (const c of speakerChannels(capOf(dev, "speakers"))) {
    const v = levels[c.id];
    if (isNum(v) && isNum(c.level) && !sameNum(v, c.level)) {
      steps.push({ key: "level:" + c.id, cap: "speakers", action: "level", value: c.id + ":" + v, pause: STEP_PAUSE_MS });
    }
  }
  if (isNum(values.volume) && !(isNum(now.volume) && sameNum(values.volume, now.volume))) {
    steps.push({ key: "volume", cap: "volume", action: "set", value: values.volume, pause: 0 });
  }
  return steps;
}

// The equalizer's bands for a tone map: the subwoofer only on the main
// zone and only when reported.
function eqBands(tone, zone) {
  return EQ_BANDS.filter((b) => b.id !== "sub" || (!zone && !!tone && isNum(tone.sub)));
}

// A band's value, 0 when not reported.
function bandValue(tone, band) {
  return tone && isNum(tone[band]) ? tone[band] : 0;
}

// Whether every band of a ready-made setting equals the tone's value.
function eqSettingOn(tone, setting, bands) {
  return bands.every((b) => bandValue(tone, b.id) === setting[b.id]);
}

// The bands a ready-made setting changes, in order: [{band, value}].
function eqSteps(tone, setting, bands) {
  return bands.filter((b) => bandValue(tone, b.id) !== setting[b.id]).map((b) => ({ band: b.id, value: setting[b.id] }));
}

// A band's value as shown: "+6", "−3" (a minus sign) or "0".
function bandText(v) {
  if (!isNum(v) || v === 0) return "0";
  return v > 0 ? "+" + v : "−" + Math.abs(v);
}

// A speaker level as shown: sign, one decimal and " dB" ("+4.0 dB",
// "−3.5 dB", "0.0 dB").
function dbText(level) {
  if (!isNum(level)) return "";
  const r = Math.round(level * 10) / 10;
  return (r < 0 ? "−" : r > 0 ? "+" : "") + Math.abs(r).toFixed(1) + " dB";
}

// The "Plays in" choices of a receiver and its zones: [{id, label}], id
// "main", a zone's ID or "all".
function playsInChoices(main, zones) {
  const list = [{ id: "main", label: (main.room || "Main room") + " only" }];
  for (const z of zones) list.push({ id: z.id, label: zoneLabel(z, main) + " only" });
  list.push({ id: "all", label: zones.length === 1 ? "Both" : "Everywhere" });
  return list;
}

// Where the sound plays now: "all" when the main room plays (on and not
// muted) with every zone on, "main" when it plays and no zone is on, a
// zone's ID when the main room does not play and only that zone is on,
// else "".
function playsIn(main, zones) {
  const plays = isOn(main) && !isMuted(main);
  const on = zones.filter((z) => isOn(z));
  if (plays && on.length === zones.length) return "all";
  if (plays && on.length === 0) return "main";
  if (!plays && on.length === 1) return on[0].id;
  return "";
}

// The commands that make the sound play where chosen, in order: [{id,
// cap, action, value}]. The main room is switched on in every case and
// stays on but muted when only zones are to play, so that its TV and HDMI
// sound keeps flowing to a zone on "Same as main room" ("80").
function playsInPlan(main, zones, choice) {
  const wantMain = choice === "main" || choice === "all";
  const steps = [];
  if (!isOn(main)) steps.push({ id: main.id, cap: "power", action: "on" });
  if (isMuted(main) === wantMain) steps.push({ id: main.id, cap: "volume", action: "mute" });
  const mainInput = inputOf(main);
  for (const z of zones) {
    const want = choice === "all" || choice === z.id;
    if (!want) {
      if (isOn(z)) steps.push({ id: z.id, cap: "power", action: "off" });
      continue;
    }
    if (!isOn(z)) steps.push({ id: z.id, cap: "power", action: "on" });
    if (isMuted(z)) steps.push({ id: z.id, cap: "volume", action: "mute" });
    if (mainInput && inputOf(z) === mainInput) steps.push({ id: z.id, cap: "input", action: "set", value: "80" });
  }
  return steps;
}

// The network menu's list head: the title and the line below it.
function menuHead(browse) {
  const b = browse || {};
  const service = typeof b.service === "string" ? b.service : "";
  const title = (typeof b.title === "string" && b.title) || service || "NET";
  const status = typeof b.status === "string" ? b.status : "";
  return { title, below: status || (service && service !== title ? service : "") };
}

// The items of a "browse" map that are records.
function menuItems(browse) {
  const items = browse && Array.isArray(browse.items) ? browse.items : [];
  return items.filter((it) => isRecord(it) && isNum(it.i));
}

// The text in place of an empty list: "Loading…" while a total is
// reported (nothing when the receiver didn't send the list), else
// "Nothing here.".
function menuEmptyText(browse) {
  const b = browse || {};
  if (isNum(b.total) && b.total > 0) {
    return typeof b.status === "string" && b.status.includes("didn't send") ? "" : "Loading…";
  }
  return "Nothing here.";
}

// The "more" button's text when fewer items are shown than the total,
// else "".
function menuMoreText(browse) {
  const total = browse && isNum(browse.total) ? browse.total : 0;
  const shown = menuItems(browse).length;
  if (shown >= total) return "";
  return "Show the next " + Math.min(25, total - shown) + " of " + total;
}

// The receiver that takes raw commands: the first listed "onkyo" device
// without a parent, or null.
function rawTarget(list) {
  return (list || []).find((d) => d && d.driver === "onkyo" && !d.parent) || null;
}
