// base.js: page-wide values, the app state, guarded local storage and the
// small helpers that every screen uses (toast, vibration).

// The release this page belongs to ("dev" in development builds), stamped
// by the build.
const APP_VERSION = @@TX_VERSION@@;

// True when the page comes from a web site and must be told the hub's
// address; false when the hub itself (or a file) serves it.
const HOSTED = (function () {
  if (location.protocol === "file:") return false;
  const h = location.hostname;
  if (h === "localhost" || h === "127.0.0.1" || h === "[::1]") return false;
  return !/^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
})();

// Local storage that may be refused (a private window): reads give "" and
// writes are dropped.
const store = {
  get(key) {
    try {
      return localStorage.getItem(key) || "";
    } catch (e) {
      return "";
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {}
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch (e) {}
  },
};

const TABS = ["remote", "devices", "setup"];

// The one reactive record of the page. Screens add their own keys.
const S = Vue.reactive({
  conn: "connecting",
  away: false,
  base: "",
  token: "",
  info: {},
  devices: {},
  net: { networks: [], away: [], found: [], places: [] },
  remote: { audio: "", video: "" },
  activity: null,
  timer: null,
  settings: null,
  tab: TABS.includes(store.get("tab")) ? store.get("tab") : "remote",
  deviceId: "",
  addMode: false,
  pairAsked: false,
  pairStarting: false, // a request for a code is on its way
  pairCodeIn: "",
  pairCode: null,
  pairSeen: false,
  hubIn: "",
  toast: "",
  toastOk: false,
  said: "", // the text of the page's polite live region
});

// The key under which this page keeps the token for the hub it talks to.
function tokenKey() {
  return "token:" + (S.base || location.origin);
}

// What this browser calls itself when it pairs, e.g. "Android phone".
function deviceName() {
  const ua = navigator.userAgent;
  let system = "Linux";
  if (/Android/.test(ua)) system = "Android";
  else if (/iPhone|iPad/.test(ua)) system = "iPhone/iPad";
  else if (/Windows/.test(ua)) system = "Windows";
  else if (/Mac/.test(ua)) system = "Mac";
  return system + " " + (/Mobi|Android|iPhone/.test(ua) ? "phone" : "browser");
}

// "phone" or "browser", as the page calls this device in its texts.
const WORD = /mobi|android/i.test(navigator.userAgent) ? "phone" : "browser";

let toastTimer = 0;

function showToast(text, ok) {
  clearTimeout(toastTimer);
  S.toast = String(text);
  S.toastOk = ok;
  toastTimer = setTimeout(hideToast, 5000);
}

function hideToast() {
  clearTimeout(toastTimer);
  S.toast = "";
}

// A warning toast for 5 s.
function showError(text) {
  showToast(text, false);
}

// A success toast for 5 s.
function showInfo(text) {
  showToast(text, true);
}

// Puts text on the clipboard; true when it got there. Off a secure page
// (the usual http://192.168.x.x) the browser has no clipboard API, so the
// text is selected in a hidden box and copied the older way.
async function copyToClipboard(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {}
  }
  const box = document.createElement("textarea");
  box.value = text;
  box.setAttribute("readonly", "");
  box.style.position = "fixed";
  box.style.top = "0";
  box.style.opacity = "0";
  box.style.userSelect = "text";
  document.body.appendChild(box);
  let ok = false;
  try {
    box.select();
    box.setSelectionRange(0, text.length);
    ok = document.execCommand("copy") === true;
  } catch (e) {
    ok = false;
  }
  box.remove();
  return ok;
}

// Copies text to the clipboard; the toast says how it went.
async function copyText(text) {
  if (await copyToClipboard(text)) {
    showInfo("Copied");
    return true;
  }
  showError("Couldn't copy: select the text and copy it");
  return false;
}

// Has screen readers say the text (the page's polite live region). The
// region is emptied first and filled a moment later, once readers have
// seen it empty, so that the same text is said again; a newer text takes
// the place of one still waiting.
const SAY_AFTER_MS = 100;
let sayTimer = 0;
function say(text) {
  S.said = "";
  clearTimeout(sayTimer);
  sayTimer = setTimeout(() => (S.said = String(text)), SAY_AFTER_MS);
}

// A short vibration where the browser offers it.
function buzz() {
  try {
    if (navigator.vibrate) navigator.vibrate(12);
  } catch (e) {}
}

function setTab(tab) {
  if (!TABS.includes(tab)) return;
  if (tab === "devices") {
    S.deviceId = "";
    S.addMode = false;
  }
  S.tab = tab;
  store.set("tab", tab);
}

// Opens a device's page on the Devices tab.
function openDevice(id) {
  setTab("devices");
  S.deviceId = id;
  window.scrollTo(0, 0);
}
