// screens/devices/actions.js: the Devices tab's state and its calls to the
// hub: discovery, adding, the settings of a device, removing and
// switching a developer-mode Android TV to code pairing. Runs on the
// page's one thread; every failure goes to the toast and leaves the state
// as it was.

Object.assign(S, {
  found: [], // the last discovery's finds
  subnets: [], // the prefixes it searched
  finding: false,
  drivers: [], // [{kind, label}] from GET "drivers", loaded once
  justAdded: [], // driver + "|" + host of the finds added on this page
  manual: { driver: "onkyo", host: "", user: "", password: "" },
  // The settings form of the open device, filled each time a device page
  // opens. A change of the record (another phone's rename) refills only
  // the boxes still showing what they were filled with (in `was`), so
  // that typing is not undone.
  edit: { id: "", loaded: false, name: "", room: "", host: "", mac: "", zones: {}, was: {} },
  repair: "", // the Google TV the user asked to pair again
  switching: false,
  findingMac: false,
  diag: "",
  diagCopied: false,
});

// Setup help per driver kind, shown under the add-by-address form.
const SETUP_HELP = {
  onkyo: "Receiver: Setup > Hardware > Network > Network Standby = On, so it can be turned on from the app.",
  googletv: "Make sure the TV is on. After adding, tap Pair and type the code the TV shows. Nothing to change in its settings.",
  androidtv: 'Developer mode: needs Developer options > network debugging on the TV, and accepting "Allow debugging?" on screen. Shows the title playing and on-screen choices. Most people should use Android TV / Google TV instead.',
  roku: "Roku: Settings > System > Advanced system settings > Control by mobile apps = Enabled.",
  kodi: "Kodi: Settings > Services > Control > Allow remote control via HTTP, with a username and password.",
  lgtv: "LG TV: after adding, tap Ask the TV and choose Allow on its screen. To turn it on from here: Settings > General > Devices > TV Management > Quick Start+ on, and Settings > Network > LG Connect Apps / Turn on via Wi-Fi on.",
  samsungtv: "Samsung TV: after adding, tap Ask the TV and choose Allow on its screen. To turn it on from here: Settings > General > Network > Expert Settings > Power On with Mobile on.",
  sonos: "Sonos: nothing to change. Volume, play/pause and skip work; grouping stays in the Sonos app.",
  wiz: "WiZ: in the WiZ app, Settings > Security > Allow local communication must be on (it is unless you turned it off).",
  shelly: "Shelly: nothing to change, unless you set a password on it (restricted login): turn that off.",
};

const devPath = (id) => "devices/" + encodeURIComponent(id);

// Loads the driver list once.
async function loadDrivers() {
  if (S.drivers.length) return;
  const r = await api("drivers");
  S.drivers = Array.isArray(r.drivers) ? r.drivers : [];
}

// Searches the network for devices to add.
async function discover() {
  if (S.finding) return;
  S.finding = true;
  try {
    await loadDrivers();
    const r = await api("discover", { method: "POST" });
    S.found = Array.isArray(r.found) ? r.found : [];
    S.subnets = Array.isArray(r.subnets) ? r.subnets : [];
  } catch (e) {
    showError(e.message);
  } finally {
    S.finding = false;
  }
}

// Opens the add view and searches.
function openAdd() {
  setTab("devices");
  S.deviceId = "";
  S.addMode = true;
  window.scrollTo(0, 0);
  discover();
}

// The remote's current picks, as the Remote tab makes them.
function remotePicks() {
  const list = listedDevices(S.devices, S.net);
  return {
    audio: pickAudio(list, S.devices, S.net, S.remote.audio),
    video: pickVideo(list, S.devices, S.net, S.remote.video),
  };
}

// Stores the remote's current picks when the stored layout lacks one that
// the remote picks by default, so that a new device never takes over the
// remote. Errors are ignored.
async function keepRemotePicks() {
  const p = remotePicks();
  if (!needsRemoteStore(S.remote, p.audio, p.video)) return;
  const layout = { audio: S.remote.audio || (p.audio ? p.audio.id : ""), video: S.remote.video || (p.video ? p.video.id : "") };
  try {
    await api("remote", { method: "PUT", body: layout });
    Object.assign(S.remote, layout);
  } catch (e) {}
}

// Adds a device (body for POST "devices"); true when it was added.
async function addDevice(body, name) {
  await keepRemotePicks();
  try {
    await api("devices", { method: "POST", body: body });
  } catch (e) {
    showError(e.message);
    return false;
  }
  const who = name || "the device";
  showInfo(body.driver === "googletv"
    ? "Added " + who + ". Open it from Devices to pair when you're ready."
    : "Added " + who + ". Find it under Devices.");
  return true;
}

const foundKey = (f) => f.driver + "|" + f.host;

// Whether a find is stored already or was just added.
function foundAdded(f) {
  return !!f.added || S.justAdded.includes(foundKey(f));
}

// Adds a found device.
async function addFound(f) {
  if (foundAdded(f)) return;
  const body = { driver: f.driver, host: f.host };
  if (f.port) body.port = f.port;
  if (await addDevice(body, f.name)) S.justAdded.push(foundKey(f));
}

// Adds the device typed into the add-by-address form. The address and
// the Kodi password are emptied afterwards; the password is sent only in
// the request's body.
async function addManual() {
  const m = S.manual;
  const host = m.host.trim();
  if (!host) {
    showError("Enter the IP address");
    return;
  }
  const body = { driver: m.driver, host: host };
  if (m.driver === "kodi") body.extra = { user: m.user, password: m.password };
  if (await addDevice(body, "")) {
    m.host = "";
    m.password = "";
  }
}

// Fills the settings form from the device's record and its zones'.
function fillEdit(id) {
  const d = S.devices[id] || {};
  const zones = {};
  for (const z of zoneDevices(d, Object.values(S.devices))) zones[z.id] = String(z.name || "");
  const was = editedValues(d);
  S.edit = { id: id, loaded: !!S.devices[id], mac: "", zones: zones, was: was, ...was };
  S.diag = "";
  S.diagCopied = false;
}

// The record's values that the form's boxes edit.
function editedValues(d) {
  return { name: String(d.name || ""), room: String(d.room || ""), host: String(d.host || "") };
}

// The open device's record changed: each box that still shows the value it
// was filled with takes the new one; a box being typed in keeps its text.
function refillEdit(d) {
  if (!d || d.id !== S.edit.id) return;
  const now = editedValues(d);
  for (const k of Object.keys(now)) {
    if (now[k] === S.edit.was[k]) continue;
    if (S.edit[k] === S.edit.was[k]) S.edit[k] = now[k];
    S.edit.was[k] = now[k];
  }
}

// PATCH "devices/{id}" with body; true when it worked.
async function patchDevice(id, body) {
  try {
    await api(devPath(id), { method: "PATCH", body: body });
    return true;
  } catch (e) {
    showError(e.message);
    return false;
  }
}

// Saves the one box ("name" or "room") the user changed, so that the
// other field keeps what another phone may have set meanwhile.
async function saveMeta(dev, field) {
  const value = S.edit[field];
  if (await patchDevice(dev.id, { [field]: value })) S.edit.was[field] = value;
}

// Moves the device to the typed address; a failure puts the stored one
// back into the box.
async function saveHost(dev) {
  const host = S.edit.host.trim();
  if (!host || host === dev.host) return;
  if (await patchDevice(dev.id, { host: host })) showInfo("Reconnecting to " + host + "…");
  else S.edit.host = String((S.devices[dev.id] || dev).host || "");
}

// Enter on Kodi's own address asks what answers there again: the hub takes
// it as Kodi when it takes Kodi's login, on whichever network card.
async function recheckHost(dev) {
  const host = S.edit.host.trim();
  if (dev.driver !== "kodi" || host !== dev.host) return;
  if (await patchDevice(dev.id, { host: host })) showInfo("Kodi answers at " + host);
}

async function saveMac(dev) {
  if (await patchDevice(dev.id, { mac: S.edit.mac })) {
    showInfo("Saved. The power button can now turn the TV on from standby.");
    S.edit.mac = "";
  }
}

async function findMac(dev) {
  S.findingMac = true;
  try {
    const r = await api(devPath(dev.id) + "/power", { method: "POST", body: { action: "findmac" } });
    if (r.device && typeof r.device === "object") S.devices[dev.id] = r.device;
    showInfo("Found it. The power button can now turn the TV on from standby.");
  } catch (e) {
    showError(e.message);
  } finally {
    S.findingMac = false;
  }
}

async function renameZone(zone) {
  const name = String(S.edit.zones[zone.id] || "").trim();
  if (!name || name === zone.name) return;
  if (await patchDevice(zone.id, { name: name })) showInfo("Renamed to " + name);
}

// Flips an app in the device's hidden list, shows it at once and sends
// the whole list.
function toggleApp(dev, appId) {
  const hidden = Array.isArray(dev.hiddenApps) ? dev.hiddenApps.slice() : [];
  const at = hidden.indexOf(appId);
  if (at >= 0) hidden.splice(at, 1);
  else hidden.push(appId);
  if (S.devices[dev.id]) S.devices[dev.id].hiddenApps = hidden;
  return patchDevice(dev.id, { hiddenApps: hidden });
}

async function loadDiag(dev) {
  try {
    const r = await api(devPath(dev.id) + "/debug");
    S.diag = String(r.text || "");
    S.diagCopied = false;
  } catch (e) {
    showError(e.message);
  }
}

async function removeDevice(dev) {
  if (!window.confirm("Remove " + dev.name + " from the hub?")) return;
  try {
    await api(devPath(dev.id), { method: "DELETE" });
    S.deviceId = "";
  } catch (e) {
    showError(e.message);
  }
}

// Replaces a developer-mode Android TV by a code-paired device at the same
// address. Stops at the first failed step with its error: the old device
// is deleted only after the new one was added, named, roomed, given its
// hidden apps and put on the remote.
async function switchToRemote(dev) {
  if (S.switching) return;
  S.switching = true;
  try {
    const r = await api("devices", { method: "POST", body: { driver: "googletv", host: dev.host } });
    const id = String(r.id || "");
    if (!id) throw new Error("Hub answered without the new device");
    await api(devPath(id), {
      method: "PATCH",
      body: { name: dev.name, room: dev.room || "", hiddenApps: Array.isArray(dev.hiddenApps) ? dev.hiddenApps : [] },
    });
    const layout = remoteAfterSwitch(S.remote, dev.id, id);
    if (layout.audio !== S.remote.audio || layout.video !== S.remote.video) {
      await api("remote", { method: "PUT", body: layout });
      Object.assign(S.remote, layout);
    }
    await api(devPath(dev.id), { method: "DELETE" });
    openDevice(id);
  } catch (e) {
    showError(e.message);
  } finally {
    S.switching = false;
  }
}
