// shell.js: the page's frame (welcome, connection banner, away card, tabs,
// toast) and its start-up.

const TxWelcome = {
  template: `
<header class="welcome">
  <img class="logo" src="icon.svg" alt="">
  <h1>Tarnix</h1>
  <p class="hint">One remote for the devices in your home.</p>
</header>`,
};

// The hosted page without a hub: where to get one, and the address box.
const TxNewHere = {
  setup() {
    const android = /android/i.test(navigator.userAgent);
    return { S, android, setHub };
  },
  template: `
<section class="card">
  <h2 class="heading">New here?</h2>
  <template v-if="android">
    <p class="hint">The Android app has everything built in.</p>
    <a class="btn wide accent" href="/downloads/Tarnix-android.apk">Download for Android</a>
    <p class="hint">Then open the downloaded file and tap Install. <a href="download.html">Help</a></p>
  </template>
  <template v-else>
    <p class="hint">Install Tarnix on a computer or Raspberry Pi at home; it finds your devices.</p>
    <a class="btn wide accent" href="download.html">Get Tarnix</a>
  </template>
</section>
<section class="card">
  <h2 class="heading">Already running at home?</h2>
  <label class="field">Hub address (shown on the hub's screen)
    <input v-model="S.hubIn" placeholder="192.168.1.20:8765" autocapitalize="off" spellcheck="false" @keydown.enter="setHub(S.hubIn)">
  </label>
  <button class="btn wide" @click="setHub(S.hubIn)">Connect</button>
  <p class="hint">Chrome may ask to let this site access devices on your local network. Choose <b>Allow</b>.</p>
</section>`,
};

const TxAway = {
  setup() {
    return { S, WORD };
  },
  template: `
<section class="card away">
  <h1 tabindex="-1" data-view-heading>You're away from {{ S.info.name || "your hub" }}</h1>
  <p class="hint">This {{ WORD }} can't reach the hub, so your devices are hidden. They come back by themselves when you're on the same Wi-Fi as the hub.</p>
</section>`,
};

const TxShell = {
  components: {
    TxIcon, TxWelcome, TxNewHere, TxAway, TxPairCard, TxCodeWindow, TxRemote, TxDevices, TxSetup, TxUpdateBar,
  },
  setup() {
    const tabs = [
      { id: "remote", label: "Remote" },
      { id: "devices", label: "Devices" },
      { id: "setup", label: "Setup" },
    ];
    const downText = Vue.computed(
      () => "Can't reach the hub" + (HOSTED ? " at " + S.base : "") + ". Retrying…"
    );
    return { S, HOSTED, tabs, downText, setTab, hideToast };
  },
  template: `
<main v-if="S.ended"><h1 class="ended">{{ S.ended }}</h1></main>
<template v-else-if="S.conn === 'nohub' || S.conn === 'unpaired'">
  <main class="col">
    <tx-welcome/>
    <tx-new-here v-if="S.conn === 'nohub' && HOSTED"/>
    <tx-pair-card v-if="S.conn === 'unpaired'"/>
  </main>
</template>
<template v-else>
  <main class="col with-tabs">
    <div v-if="S.conn === 'down' && !S.away" class="banner" role="status">{{ downText }}</div>
    <tx-update-bar/>
    <tx-setup v-if="S.tab === 'setup'"/>
    <tx-away v-else-if="S.away"/>
    <tx-remote v-else-if="S.tab === 'remote'"/>
    <tx-devices v-else-if="S.tab === 'devices'"/>
  </main>
  <nav class="tabs">
    <button v-for="t in tabs" :key="t.id" class="tab" :class="{on: S.tab === t.id}" :aria-current="S.tab === t.id ? 'page' : null" @click="setTab(t.id)">
      <tx-icon :name="t.id"/><span>{{ t.label }}</span>
    </button>
  </nav>
  <tx-code-window/>
</template>
<div v-if="S.toast && !S.ended" class="toast" :class="{ok: S.toastOk}" role="alert" @click="hideToast">{{ S.toast }}</div>
<div class="sr-only" role="status" data-said>{{ S.said }}</div>`,
};

// The held install offer, announced by the window event "tx-can-install".
let installOffer = null;

window.addEventListener("beforeinstallprompt", (e) => {
  e.preventDefault();
  installOffer = e;
  window.dispatchEvent(new Event("tx-can-install"));
});

// The hub origin stored by setHub, or "" when none (or not an origin).
function storedHub() {
  const s = store.get("hub");
  try {
    const u = new URL(s);
    return (u.protocol === "http:" || u.protocol === "https:") && u.origin === s ? s : "";
  } catch (e) {
    return "";
  }
}

(function start() {
  if (HOSTED) {
    S.base = storedHub();
    S.hubIn = S.base.replace(/^https?:\/\//, "");
  }
  S.token = store.get(tokenKey());
  const root = document.getElementById("app");
  const app = Vue.createApp(TxShell);
  app.directive("repeat", repeatDirective);
  app.directive("dialog", dialogDirective);
  // The search and music pieces, for every screen that shows them.
  app.component("app-search", AppSearch);
  app.component("spotify-search", SpotifySearch);
  app.component("spotify-setup", SpotifySetup);
  app.component("mic-btn", MicBtn);
  // Screens reach the shared state and operations through "tx".
  app.provide("tx", {
    S, api, cmd, showError, showInfo, buzz, fmt, openDevice, loadSettings, connectHooks,
    installOffer: () => installOffer, music, loadSpotify, checkUpdate,
  });
  app.mount(root);
  root.hidden = false;
  watchFocus(root);
  connect();
  watchHidden();
  if ("serviceWorker" in navigator && window.isSecureContext) {
    window.addEventListener("load", () => {
      navigator.serviceWorker.register("sw.js").catch(() => {});
    });
  }
})();
