// bridges.js: what the phone app offers the page in its web view: its
// bridge level (in-app update from 1, volume buttons from 2), the phone's
// volume buttons driving the remote's sound device, and its recognizer.
// Runs on the page's one thread; the app calls the window functions.

// The phone app's bridge level, read once at load; 0 in a browser.
const BRIDGE_LEVEL = (function () {
  try {
    const app = window.TarnixApp;
    if (!app || typeof app.version !== "function") return 0;
    const v = Number(app.version());
    return isFinite(v) ? v : 0;
  } catch (e) {
    return 0;
  }
})();

// Whether the phone app offers its speech recognizer.
function appVoice() {
  return !!window.TarnixVoice && typeof window.TarnixVoice.listen === "function";
}

S.volKeys = store.get("volKeys");

// The remote's sound device, as the Remote tab picks it.
const remoteAudio = Vue.computed(() =>
  pickAudio(listedDevices(S.devices, S.net), S.devices, S.net, S.remote.audio)
);

function setVolKeys(on) {
  S.volKeys = on ? "" : "off";
  store.set("volKeys", S.volKeys);
}

// The phone's buttons go to the page while the setting is on and the
// remote has a sound device: told once at start and at every change.
if (BRIDGE_LEVEL >= 2) {
  Vue.watch(
    () => S.volKeys !== "off" && !!remoteAudio.value,
    (on) => {
      try {
        window.TarnixApp.volumeKeys(on);
      } catch (e) {}
    },
    { immediate: true }
  );
}

// One press of a phone volume button ("up" or "down"): one step of the
// remote's sound device while it is online.
window.txVolKey = function (dir) {
  const dev = remoteAudio.value;
  if (!dev || !dev.online || (dir !== "up" && dir !== "down")) return;
  stepVolume(dev, dir);
};
