// rules/devices.js: reading device records (capabilities, on and off,
// status texts) and choosing the remote's devices. Pure functions over
// plain records: no Vue, no DOM.

// The capability map `name` of a device, or null when it has none.
function capOf(dev, name) {
  const c = dev && dev.caps ? dev.caps[name] : null;
  return c && typeof c === "object" ? c : null;
}

function hasCap(dev, name) {
  return capOf(dev, name) !== null;
}

// The device's numeric volume level, or null when it reports none.
function levelOf(dev) {
  const v = capOf(dev, "volume");
  return v && typeof v.level === "number" && isFinite(v.level) ? v.level : null;
}

// Whether the device is on: no "power", or "power" "on".
function isOn(dev) {
  const p = capOf(dev, "power");
  return !p || p.on === true;
}

// Whether the controls treat the device as off: offline, or switched off.
function isOff(dev) {
  return !dev || !dev.online || !isOn(dev);
}

// Whether the device ID is in the network view's "away" list.
function isAway(net, id) {
  return !!net && Array.isArray(net.away) && net.away.includes(id);
}

// The devices of the map that are neither hidden nor away, in map order.
function listedDevices(devices, net) {
  return Object.values(devices || {}).filter((d) => d && !d.hidden && !isAway(net, d.id));
}

// The devices that are not hidden and are away, less zones whose parent
// exists, sorted by name.
function awayDevices(devices, net) {
  const all = devices || {};
  return Object.values(all)
    .filter((d) => d && !d.hidden && isAway(net, d.id) && !(d.parent && all[d.parent]))
    .sort((a, b) => String(a.name || "").localeCompare(String(b.name || "")));
}

// The lights and plugs of a list that can be switched.
function switchesOf(list) {
  return list.filter((d) => (d.kind === "light" || d.kind === "plug") && hasCap(d, "power"));
}

// The stored choice when that device exists and is not away, else the
// first device of the list that passes the earliest of the tests.
function pickBy(list, devices, net, stored, tests) {
  if (stored && devices && devices[stored] && !isAway(net, stored)) return devices[stored];
  for (const test of tests) {
    const d = list.find(test);
    if (d) return d;
  }
  return null;
}

const AUDIO_TESTS = [
  (d) => d.kind === "receiver" && hasCap(d, "volume") && !d.parent,
  (d) => d.kind === "speaker" && hasCap(d, "volume") && !d.parent,
  (d) => levelOf(d) !== null && !d.parent,
  (d) => hasCap(d, "volume") && !d.parent,
];

const VIDEO_TESTS = [
  (d) => hasCap(d, "nav") && hasCap(d, "apps") && (d.kind === "tv" || d.kind === "projector"),
  (d) => hasCap(d, "nav") && hasCap(d, "apps"),
  (d) => hasCap(d, "nav"),
];

// The remote's sound device: list is the listed devices, stored the ID of
// the stored choice ("" for none).
function pickAudio(list, devices, net, stored) {
  return pickBy(list, devices, net, stored, AUDIO_TESTS);
}

// The remote's picture device, chosen like pickAudio.
function pickVideo(list, devices, net, stored) {
  return pickBy(list, devices, net, stored, VIDEO_TESTS);
}

// The device whose playback the remote shows: a sound device that plays
// (media active, on) before the picture device's media, then the sound
// device's; null when neither has media.
function pickMediaTarget(audio, video) {
  const am = capOf(audio, "media");
  if (am && am.active === true && isOn(audio)) return audio;
  if (hasCap(video, "media")) return video;
  if (am) return audio;
  return null;
}

// The sound device followed by its zones that have "volume".
function zonesOf(audio, list) {
  if (!audio) return [];
  return [audio].concat(list.filter((d) => d.parent === audio.id && hasCap(d, "volume")));
}

// A zone's label: its name less the main device's model, trimmed, or the
// full name when that leaves nothing.
function zoneLabel(zone, main) {
  const name = String(zone.name || "");
  const model = main && main.model ? String(main.model) : "";
  const rest = (model ? name.split(model).join("") : name).trim();
  return rest || name;
}

// Whether the device's "pair" capability says it must be paired first.
// Until then its other capabilities are placeholders, not its state.
function needsPairing(dev) {
  const p = capOf(dev, "pair");
  return !!p && p.needed === true;
}

// The warning beside Ask the TV while the device at a TV's address has a
// network card (MAC) other than the ones the TV was paired on (the hub's
// "pair" "otherMac"), so that asking it is a choice; "" otherwise.
function otherCardWarning(dev) {
  const p = capOf(dev, "pair");
  if (!p || typeof p.otherMac !== "string" || !p.otherMac) return "";
  return "The device at " + (dev.host || "this address") + " has the network card (MAC) " +
    p.otherMac + ", not one " + (dev.name || "the TV") + " was paired on. Ask it only if it is " +
    "this TV connected another way (Wi-Fi instead of cable, say); if the TV got a new address, " +
    "enter that in its settings instead.";
}

// One line of status: "Needs pairing" for a device that must be paired
// first (its state is not known yet), "Offline" / "Connecting…" /
// "Standby", or the input, the app and the volume joined with " · ", or
// "On".
function statusLine(dev) {
  if (needsPairing(dev)) return "Needs pairing";
  if (!dev.online) return dev.error ? "Offline" : "Connecting…";
  if (!isOn(dev)) return "Standby";
  const parts = [];
  const input = capOf(dev, "input");
  if (input && input.label) parts.push(String(input.label));
  const apps = capOf(dev, "apps");
  if (apps && apps.currentName) parts.push(String(apps.currentName));
  const vol = capOf(dev, "volume");
  if (vol && vol.muted === true) parts.push("Muted");
  else if (levelOf(dev) !== null) parts.push(fmt(vol.level));
  return parts.length ? parts.join(" · ") : "On";
}

// The banners of a device's page: the driver's error, unless the device
// must be paired first (its pairing card tells then), and the hub's note
// that the device's settings are not saved, which is not the device's
// state: the status line goes by the driver's error alone.
function pageNotes(dev) {
  const notes = [];
  if (dev.error && !needsPairing(dev)) notes.push(String(dev.error));
  if (dev.unsaved) notes.push(String(dev.unsaved));
  return notes;
}

// Whether the page shows the device as on (its power key lit and
// pressed): online and on, and paired where pairing is needed (until then
// its "power" is a placeholder).
function shownOn(dev) {
  return !!dev && !!dev.online && isOn(dev) && !needsPairing(dev);
}

// The status dot's colour: "red" offline, "green" on, "grey" in standby
// and while the device must be paired first.
function dotOf(dev) {
  if (!dev.online) return "red";
  return shownOn(dev) ? "green" : "grey";
}

const nameKey = (d) => String(d.name || d.id || "").trim().toLowerCase();

// The device's name as rows, pills and the activity editor show it: where
// another shown device has the same name, followed by what tells the two
// apart in brackets: the room, or the address when the rooms do not (the
// ID when neither does). devices: the map of all devices; net: the network
// view, whose away devices are not shown.
function deviceLabel(dev, devices, net) {
  const name = String(dev.name || dev.id || "");
  const same = listedDevices(devices, net).filter((d) => d.id !== dev.id && nameKey(d) === nameKey(dev));
  if (!same.length) return name;
  const apart = (key) => {
    const mine = String(dev[key] || "").trim();
    return mine && !same.some((d) => String(d[key] || "").trim().toLowerCase() === mine.toLowerCase()) ? mine : "";
  };
  return name + " (" + (apart("room") || apart("host") || dev.id) + ")";
}

// The apps to offer: the apps' options less those the user hid.
function shownApps(dev) {
  const apps = capOf(dev, "apps");
  const options = apps && Array.isArray(apps.options) ? apps.options : [];
  const hidden = Array.isArray(dev.hiddenApps) ? dev.hiddenApps : [];
  return options.filter((o) => o && !hidden.includes(o.id));
}

// Whether there is something playing to show: active or titled media on a
// device shown on (a device that must be paired first reports none).
function mediaShown(dev) {
  const m = capOf(dev, "media");
  return !!m && (m.active === true || !!m.title || !!m.subtitle) && shownOn(dev);
}

// Whether a receiver plays its network input ("2B"): online, on, no zone.
function onNet(dev) {
  const input = capOf(dev, "input");
  return !!input && String(input.current || "").toUpperCase() === "2B" && !!dev.online && isOn(dev) &&
    !dev.parent;
}

// ---- The Devices tab ----

// The devices of the list shown as rows: those without a parent, or whose
// parent is not among the devices (zones are never rows of their own).
function rowDevices(list, devices) {
  const all = devices || {};
  return list.filter((d) => !d.parent || !all[d.parent]);
}

const byName = (a, b) => String(a.name || "").localeCompare(String(b.name || ""));

// The rows grouped by room: [{room, devices}], rooms in locale order with
// the room-less group last, devices by name; empty groups dropped.
function roomGroups(rows) {
  const groups = new Map();
  for (const d of rows) {
    const room = String(d.room || "").trim();
    if (!groups.has(room)) groups.set(room, []);
    groups.get(room).push(d);
  }
  const rooms = [...groups.keys()].sort((a, b) => (a === "" ? 1 : b === "" ? -1 : a.localeCompare(b)));
  return rooms.map((room) => ({ room, devices: groups.get(room).sort(byName) }));
}

// Whether a group gets a heading: several groups, or a group with a room.
function groupHeaded(groups) {
  return groups.length > 1 || (groups.length === 1 && groups[0].room !== "");
}

// The distinct non-empty rooms of the devices, sorted, offered when typing.
function knownRooms(list) {
  return [...new Set(list.map((d) => String(d.room || "").trim()).filter((r) => r))].sort((a, b) =>
    a.localeCompare(b)
  );
}

// The zones of a device: the devices whose parent it is that have "volume".
function zoneDevices(dev, list) {
  return dev ? list.filter((d) => d.parent === dev.id && hasCap(d, "volume")) : [];
}

// What a row says after a device's status for each zone: " · " + the
// zone label + " on" or " off".
function zoneSuffix(dev, zones) {
  return zones.map((z) => " · " + zoneLabel(z, dev) + (isOff(z) ? " off" : " on")).join("");
}

// Whether the kind icon is lit: shown on, or online for a device without
// "power".
function iconLit(dev) {
  return hasCap(dev, "power") ? shownOn(dev) : !!dev.online;
}

// An IPv4 address as a 32-bit number, or null when it is none.
function ipv4Num(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text || "").trim());
  if (!m) return null;
  const b = m.slice(1).map(Number);
  if (b.some((x) => x > 255)) return null;
  return ((b[0] << 24) >>> 0) + (b[1] << 16) + (b[2] << 8) + b[3];
}

// A CIDR text as {addr, bits}, or null.
function parseCidr(cidr) {
  const m = /^([\d.]+)\/(\d{1,2})$/.exec(String(cidr || ""));
  if (!m) return null;
  const addr = ipv4Num(m[1]);
  const bits = Number(m[2]);
  return addr === null || bits > 32 ? null : { addr, bits };
}

// Whether the IPv4 host lies in the CIDR network.
function inNet(host, cidr) {
  const h = ipv4Num(host);
  const n = parseCidr(cidr);
  if (h === null || !n) return false;
  const mask = n.bits === 0 ? 0 : (~0 << (32 - n.bits)) >>> 0;
  return ((h & mask) >>> 0) === ((n.addr & mask) >>> 0);
}

// A network as the page names it: a /24 whose address ends in ".0" as
// "a.b.c.x", any other with its mask length dropped.
function shortNet(cidr) {
  const s = String(cidr || "");
  const [addr, bits] = s.split("/");
  if (bits === "24" && addr.endsWith(".0")) return addr.slice(0, -2) + ".x";
  return addr;
}

// "1 device" or N + " devices".
function deviceCount(n) {
  return n === 1 ? "1 device" : n + " devices";
}

// A place's title: its name (unless it is the current place without
// devices), "This Wi-Fi" for the current place without devices, else
// "Wi-Fi " + the short network.
function placeTitle(p) {
  if (p.here && !p.devices) return "This Wi-Fi";
  return p.name || "Wi-Fi " + shortNet(p.network);
}

// The line below a place's title.
function placeLine(p) {
  const count = p.here
    ? "Connected now · " + (p.devices ? deviceCount(p.devices) : "none of your devices")
    : deviceCount(p.devices || 0) + " · not connected";
  return count + (p.name ? " · " + shortNet(p.network) : "");
}

// The stored place that the current place looks like: the same network,
// not current, with devices (none of which answered); null when none.
function lookAlike(place, places) {
  if (!place.here) return null;
  return places.find((o) => o !== place && !o.here && o.network === place.network && o.devices > 0) || null;
}

// The stored place that a current place looks like and whose devices did
// answer there, from other network cards than the hub knows (a TV moved
// from its cable to Wi-Fi, or another home's devices on the same
// addresses); null when none.
function otherCardsTwin(places) {
  const list = Array.isArray(places) ? places : [];
  for (const p of list) {
    const twin = lookAlike(p, list);
    if (twin && twin.otherCards > 0) return twin;
  }
  return null;
}

// What the screens say of such a place: a title and a hint.
function otherCardsLines(twin) {
  const one = twin.otherCards === 1;
  return {
    title: one ? "Your device answered with another network card." : "Your devices answered with other network cards.",
    hint: (one ? "The hub knows it by the card it had before." : "The hub knows them by the cards they had before.") +
      " A TV that moved from its cable to Wi-Fi answers this way, and so would another home's devices on the same addresses.",
  };
}

// The away devices whose address lies in the network, by name.
function awayIn(away, cidr) {
  return away.filter((d) => inNet(d.host, cidr)).sort(byName);
}

// The length of a text in UTF-8 bytes.
function utf8Len(text) {
  let n = 0;
  for (const ch of String(text)) {
    const c = ch.codePointAt(0);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// The text cut to at most max UTF-8 bytes, never inside a character.
function utf8Cut(text, max) {
  let out = "";
  let n = 0;
  for (const ch of String(text)) {
    const k = utf8Len(ch);
    if (n + k > max) break;
    out += ch;
    n += k;
  }
  return out;
}

// Whether an app is open on the TV: a "currentName" other than "Home"
// whose app ID names no launcher, settings, system UI, screensaver or
// dream.
function appOpen(dev) {
  const apps = capOf(dev, "apps");
  if (!apps || !apps.currentName || apps.currentName === "Home") return false;
  return !/launcher|settings|systemui|screensaver|dream/i.test(String(apps.current || ""));
}

// The add-view line of a found device: the driver's label (or its kind) ·
// its address (· its note).
function foundLine(f, drivers) {
  const d = (drivers || []).find((x) => x.kind === f.driver);
  return [(d && d.label) || f.driver, f.host, f.note].filter((x) => x).join(" · ");
}

// The text when nothing was found.
function nothingFound(subnets) {
  const on = Array.isArray(subnets) && subnets.length ? " on " + subnets.map((s) => s + "x").join(", ") : "";
  return "Nothing found yet" + on +
    ". Make sure devices are on and on the same Wi-Fi, or add one by its address below.";
}

// Whether adding must first store the remote's current picks: the stored
// layout lacks a sound or picture device while the remote picks one by
// default.
function needsRemoteStore(remote, audio, video) {
  return (!remote.audio && !!audio) || (!remote.video && !!video);
}

// The remote layout after a device was replaced: each choice that named
// the old ID names the new one.
function remoteAfterSwitch(remote, oldId, newId) {
  return {
    audio: remote.audio === oldId ? newId : remote.audio,
    video: remote.video === oldId ? newId : remote.video,
  };
}

// ---- The receiver guard while a TV shows a pairing code ----

const GUARD_TICK_MS = 700;
const GUARD_FOR_MS = 90000;
const GUARD_SETTLE_MS = 5000;
const GUARD_FIXES = 3;

// Whether the guard holds a device: online, with "volume", on, and a
// receiver or a zone whose parent is a receiver.
function guarded(dev, devices) {
  if (!dev || !dev.online || !hasCap(dev, "volume") || !isOn(dev)) return false;
  if (dev.kind === "receiver" && !dev.parent) return true;
  const p = dev.parent && devices ? devices[dev.parent] : null;
  return !!p && p.kind === "receiver";
}

// What the guard keeps of a device: input, muted state, level, power and
// whether it plays.
function guardSnap(dev) {
  const input = capOf(dev, "input");
  const media = capOf(dev, "media");
  const vol = capOf(dev, "volume");
  const current = input && input.current !== undefined && input.current !== null ? String(input.current) : "";
  return {
    id: dev.id,
    input: current,
    muted: !!(vol && vol.muted),
    level: levelOf(dev),
    on: isOn(dev),
    playing: !!media && (media.state === "playing" || (current.toUpperCase() === "2B" && !!media.title)),
  };
}

// The steps that put a device back to its snapshot, or [] when nothing
// changed. A step is {wait: ms} or {cap, action, value}; the level goes
// as {level}.
function guardPlan(snap, dev) {
  const now = guardSnap(dev);
  const wasOff = snap.on && !isOn(dev);
  const inputMoved = now.input !== snap.input;
  const muteMoved = now.muted !== snap.muted;
  const levelMoved = snap.level !== null && now.level !== null && Math.abs(now.level - snap.level) >= 1;
  if (!wasOff && !inputMoved && !muteMoved && !levelMoved) return [];
  const plan = [];
  if (wasOff) plan.push({ cap: "power", action: "on" }, { wait: 1500 });
  if ((inputMoved || wasOff) && snap.input) plan.push({ cap: "input", action: "set", value: snap.input }, { wait: 800 });
  if (muteMoved) plan.push({ cap: "volume", action: "mute", value: snap.muted ? "on" : "off" });
  if (levelMoved) plan.push({ level: snap.level });
  if (snap.playing && (inputMoved || wasOff)) plan.push({ wait: 800 }, { cap: "media", action: "play" });
  return plan;
}

// The now strip's texts of a device: the icon's name, the headline and
// the second line (empty while off and while it must be paired first).
function nowLines(dev) {
  const media = capOf(dev, "media") || {};
  const apps = capOf(dev, "apps");
  const state = String(media.state || "");
  const icon = state === "playing" ? "play" : state === "paused" ? "pause" : apps ? "tv" : "note";
  const name = String(dev.name || dev.id);
  if (!dev.online) return { icon, head: name + " · offline", line: "" };
  if (needsPairing(dev)) return { icon: apps ? "tv" : "note", head: name + " · needs pairing", line: "" };
  if (!isOn(dev)) return { icon, head: name + " · standby", line: "" };
  if (apps) {
    let head = String(apps.currentName || name);
    if (apps.focus) head += " › " + apps.focus;
    let line = "";
    if (media.title && state) {
      line = state.charAt(0).toUpperCase() + state.slice(1) + ": " + media.title + (media.subtitle ? " — " + media.subtitle : "");
    }
    return { icon, head, line };
  }
  const input = capOf(dev, "input");
  const line = [media.subtitle, media.album].filter((x) => x).join(" · ") || (input && input.label ? String(input.label) : "");
  return { icon, head: String(media.title || name), line };
}
