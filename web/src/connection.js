// connection.js: connecting to the hub, live updates over the event stream
// with the polling fallback, the away state and the hidden-page pause.

let connectGen = 0; // bumped by every connect; an older run stops at its next step
let retryTimer = 0;
let stream = null; // the open EventSource, or null
let pollTimer = 0;
let streamNeverOpened = false; // an earlier stream of this page failed before it opened
let awayTimer = 0;
let hiddenTimer = 0;
let paused = false; // live updates stopped while the page is hidden
let pageEnded = false; // the hub was stopped or removed from this page

// Work that later screens add to the end of a connect (their own loads),
// each called with the hub's info.
const connectHooks = [];

function retryLater(ms) {
  clearTimeout(retryTimer);
  retryTimer = paused ? 0 : setTimeout(connect, ms);
}

// Replaces the device records and merges what else a snapshot carries.
function applySnapshot(snap) {
  if (!snap || typeof snap !== "object") return;
  const devices = {};
  for (const d of Array.isArray(snap.devices) ? snap.devices : []) {
    if (d && typeof d.id === "string") devices[d.id] = d;
  }
  S.devices = devices;
  if (snap.remote && typeof snap.remote === "object") Object.assign(S.remote, snap.remote);
  if (snap.network) S.net = snap.network;
  if (snap.activity !== undefined) S.activity = snap.activity;
  if (snap.timer !== undefined) S.timer = snap.timer;
}

// What each event of the stream does to the state.
const EVENTS = {
  snapshot: applySnapshot,
  device(d) {
    if (d && typeof d.id === "string") {
      noteDeviceUpdate(d.id);
      S.devices[d.id] = d;
    }
  },
  removed(d) {
    if (d && typeof d.id === "string") delete S.devices[d.id];
  },
  remote(d) {
    if (d && typeof d === "object") Object.assign(S.remote, d);
  },
  network(d) {
    if (d) S.net = d;
  },
  activity(d) {
    S.activity = d;
  },
  timer(d) {
    S.timer = d;
  },
  pair(d) {
    S.pairCode = d;
    S.pairSeen = false;
  },
  paired() {
    S.pairCode = null;
    if (S.info.owner) loadSettings();
  },
};

// Connects to the hub: info, pairing state, the device list, then live
// updates. Failures retry every 4 s for as long as the page is open.
async function connect() {
  clearTimeout(retryTimer);
  retryTimer = 0;
  if (pageEnded) return;
  const gen = ++connectGen;
  if (HOSTED && !S.base) {
    S.conn = "nohub";
    return;
  }
  let info;
  try {
    info = await api("info");
  } catch (e) {
    if (gen !== connectGen) return;
    if (HOSTED && S.conn !== "ok" && S.conn !== "down") {
      S.conn = "nohub";
      showError(e.message);
    } else {
      S.conn = "down";
      retryLater(4000);
    }
    return;
  }
  if (gen !== connectGen) return;
  S.info = info && typeof info === "object" ? info : {};
  // Back after the hub could not be reached: a page that fell back to
  // polling tries the stream again, so one hub restart does not leave it
  // polling for good.
  if (hubWasUnreachable) {
    hubWasUnreachable = false;
    streamNeverOpened = false;
  }
  if (!S.info.paired) {
    S.conn = "unpaired";
    return;
  }
  let snap;
  try {
    snap = await api("devices");
  } catch (e) {
    if (gen !== connectGen) return;
    if (S.conn !== "unpaired") {
      S.conn = "down";
      retryLater(4000);
    }
    return;
  }
  if (gen !== connectGen) return;
  applySnapshot(snap);
  S.conn = "ok";
  if (S.info.owner) loadSettings();
  for (const hook of connectHooks) {
    try {
      hook(S.info);
    } catch (e) {}
  }
  try {
    const p = await api("pair/pending");
    if (gen === connectGen && p && typeof p.code === "string" && p.code) S.pairCode = p;
  } catch (e) {}
  if (gen !== connectGen || paused) return;
  startLive();
}

function stopLive() {
  if (stream) {
    stream.close();
    stream = null;
  }
  clearInterval(pollTimer);
  pollTimer = 0;
}

// Starts live updates: the event stream, or polling every 3 s where the
// browser has no event stream or this page's stream never opened.
function startLive() {
  stopLive();
  if (pageEnded) return;
  if (!window.EventSource || streamNeverOpened) {
    pollTimer = setInterval(pollOnce, 3000);
    return;
  }
  let url = S.base + "/api/v1/events";
  if (S.token) url += "?token=" + encodeURIComponent(S.token);
  const es = new EventSource(url);
  let opened = false;
  stream = es;
  es.onopen = function () {
    if (stream !== es) return;
    opened = true;
    S.conn = "ok";
  };
  for (const type of Object.keys(EVENTS)) {
    es.addEventListener(type, function (ev) {
      if (stream !== es) return;
      let data;
      try {
        data = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      EVENTS[type](data);
    });
  }
  es.onerror = function () {
    if (stream !== es) return;
    es.close();
    stream = null;
    if (!opened) streamNeverOpened = true;
    S.conn = "down";
    retryLater(3000);
  };
}

// Ends live updates and retries for good: the hub was stopped or removed
// from this page, which sends nothing more.
function endConnection() {
  pageEnded = true;
  connectGen++;
  stopLive();
  clearTimeout(retryTimer);
  retryTimer = 0;
}

// One round of polling, only while the page is visible. A hub that answers
// again after being unreachable gets a full reconnect.
async function pollOnce() {
  if (document.visibilityState !== "visible") return;
  const wasDown = S.conn === "down";
  let snap;
  try {
    snap = await api("devices");
  } catch (e) {
    return;
  }
  applySnapshot(snap);
  S.conn = "ok";
  if (wasDown) connect();
}

// The away state follows the connection: away once it has stayed down for
// 6 s, back when it is ok again. An unpaired page stops its live updates.
Vue.watch(
  () => S.conn,
  (conn) => {
    if (conn === "down") {
      if (!awayTimer && !S.away) {
        awayTimer = setTimeout(() => {
          awayTimer = 0;
          if (S.conn === "down") S.away = true;
        }, 6000);
      }
      return;
    }
    clearTimeout(awayTimer);
    awayTimer = 0;
    if (conn === "ok") S.away = false;
    if (conn === "unpaired") stopLive();
  },
  { flush: "sync" }
);

// Hidden for 60 s: the stream closes and polling stops, so that the hub
// sees nobody watching. Shown again: live updates resume, or the page
// reconnects.
function watchHidden() {
  document.addEventListener("visibilitychange", () => {
    clearTimeout(hiddenTimer);
    hiddenTimer = 0;
    if (document.visibilityState === "hidden") {
      hiddenTimer = setTimeout(() => {
        paused = true;
        stopLive();
        clearTimeout(retryTimer);
        retryTimer = 0;
      }, 60000);
      return;
    }
    const wasPaused = paused;
    paused = false;
    if (wasPaused && S.conn === "ok") startLive();
    else if (S.conn !== "ok" && S.conn !== "unpaired") connect();
  });
}
