// screens/setup.js: the Setup tab: installing the page as an app, the
// phone's volume buttons, colour themes, the donation card, the music
// account, the hub with its updates, stopping and removing it, adding
// another phone, the owner's paired devices and allowed web sites, and the
// version line. Runs on the page's one thread.

// The donation address and its QR picture (SVG), build settings.
const DONATE_BTC = @@TX_DONATE_BTC@@;
const DONATE_QR = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(@@TX_DONATE_QR@@);

// The product web site, as the phone app's hint names it.
const SITE = String(@@TX_SITE@@).replace(/\/+$/, "");

// The theme buttons: ID, name and the swatch colours.
const THEME_LIST = [
  { id: "coral", name: "Midnight & Coral" },
  { id: "violet", name: "Graphite & Violet" },
  { id: "classic", name: "Classic Amber" },
  { id: "custom", name: "Custom" },
];

const ACCENTS = ["#ff6b5b", "#e8b04b", "#c9a961", "#7fd49b", "#4fd1c5", "#5aa9ff", "#8b7cff", "#ff7ac6"];

(function () {
  const stored = store.get("theme");
  const t = stored === "brass" ? "custom" : stored;
  S.theme = t === "custom" || TX_THEMES[t] ? t : "coral";
  S.custom = txStoredCustom(store.get("themeCustom"));
  S.themeEditor = false;
  S.canInstall = false;
  S.ended = "";
})();

window.addEventListener("tx-can-install", () => {
  S.canInstall = true;
});

function storeCustom() {
  store.set("themeCustom", JSON.stringify(S.custom));
}

function paintCustom() {
  txApplyCustom(S.custom);
  txMarkTheme("coral", txThemeVars(S.custom).bg);
}

// Applies and stores a theme; "custom" opens its colour editor.
function setTheme(id) {
  if (id === "custom") {
    S.themeEditor = S.theme === "custom" ? !S.themeEditor : true;
    S.theme = "custom";
    paintCustom();
    store.set("theme", "custom");
    storeCustom();
    return;
  }
  if (!TX_THEMES[id]) return;
  txClearCustom();
  S.themeEditor = false;
  S.theme = id;
  txMarkTheme(id, TX_THEMES[id].bg);
  store.set("theme", id);
}

// One change in the colour editor, applied and stored at once.
function setCustom(key, colour) {
  S.custom[key] = colour;
  paintCustom();
  storeCustom();
}

// "Start from:" a built-in theme: its background, buttons, accent and text.
function customFrom(id) {
  const t = TX_THEMES[id];
  S.custom = { bg: t.bg, key: t.key, accent: t.accent, text: t.text };
  paintCustom();
  storeCustom();
}

// The swatch colours of a theme button.
function swatches(id) {
  if (id === "custom") return [S.custom.bg, S.custom.key, S.custom.accent, S.custom.text];
  const t = TX_THEMES[id];
  return [t.bg, t.key, t.accent];
}

// Stops or removes the hub after asking; on success the page is left with
// one line and connects no more.
async function hubAction(what, question) {
  if (!confirm(question)) return;
  try {
    await api("hub/" + what, { method: "POST" });
  } catch (e) {
    showError(e.message);
    return;
  }
  endConnection();
  clearTimeout(updateTimer);
  S.ended = what === "quit" ? "The hub has stopped. Open Tarnix again to start it." :
    "Tarnix has been removed from this computer.";
}

const TxSetupInstall = {
  setup() {
    const standalone = () =>
      (window.matchMedia && window.matchMedia("(display-mode: standalone)").matches) || navigator.standalone === true;
    const shown = Vue.computed(() =>
      S.canInstall && !standalone() && !(S.info.platform === "android" && S.info.owner)
    );
    const install = async () => {
      const offer = installOffer;
      if (!offer) return;
      try {
        offer.prompt();
        await offer.userChoice;
      } catch (e) {}
      installOffer = null;
      S.canInstall = false;
    };
    return { shown, install };
  },
  template: `
<section v-if="shown" class="card">
  <button class="btn wide accent" @click="install">Install Tarnix as an app</button>
</section>`,
};

const TxSetupPhoneButtons = {
  setup() {
    const name = Vue.computed(() => (remoteAudio.value ? remoteAudio.value.name : "the remote's volume device"));
    return { S, BRIDGE_LEVEL, name, setVolKeys };
  },
  template: `
<section v-if="BRIDGE_LEVEL >= 2" class="card" data-card="phone-buttons">
  <h2 class="heading">Phone buttons</h2>
  <label class="tick"><input type="checkbox" :checked="S.volKeys !== 'off'" @change="setVolKeys($event.target.checked)"> The phone's volume buttons control {{ name }}</label>
  <p class="hint">While Tarnix is open. Off: they change the phone's own volume as usual.</p>
</section>`,
};

const TxSetupTheme = {
  setup() {
    return { S, WORD, THEME_LIST, ACCENTS, setTheme, setCustom, customFrom, swatches };
  },
  template: `
<section class="card" data-card="appearance">
  <h2 class="heading">Appearance</h2>
  <div class="themes">
    <button v-for="t in THEME_LIST" :key="t.id" class="theme-btn" :class="{on: S.theme === t.id}" :aria-pressed="String(S.theme === t.id)" :data-theme-id="t.id" @click="setTheme(t.id)">
      <span class="swatches"><span v-for="(c, i) in swatches(t.id)" :key="i" class="swatch" :style="{background: c}"></span></span>
      <span>{{ t.name }}</span>
    </button>
  </div>
  <div v-if="S.theme === 'custom' && S.themeEditor" class="theme-editor">
    <label class="colour">Background <input type="color" :value="S.custom.bg" @input="setCustom('bg', $event.target.value)"></label>
    <label class="colour">Buttons <input type="color" :value="S.custom.key" @input="setCustom('key', $event.target.value)"></label>
    <label class="colour">Accent <input type="color" :value="S.custom.accent" @input="setCustom('accent', $event.target.value)"></label>
    <div class="accents">
      <button v-for="c in ACCENTS" :key="c" class="swatch big" :class="{on: S.custom.accent === c}" :aria-pressed="String(S.custom.accent === c)" :style="{background: c}" :aria-label="c" @click="setCustom('accent', c)"></button>
    </div>
    <label class="colour">Text <input type="color" :value="S.custom.text" @input="setCustom('text', $event.target.value)"></label>
    <p class="hint">Start from: <template v-for="(t, i) in THEME_LIST.slice(0, 3)" :key="t.id"><a href="" @click.prevent="customFrom(t.id)">{{ t.name }}</a><span v-if="i < 2"> · </span></template></p>
    <button class="btn wide" @click="S.themeEditor = false">Done</button>
  </div>
  <p class="hint">Applies to this {{ WORD }}.</p>
</section>`,
};

const TxSetupDonate = {
  components: { TxIcon },
  setup() {
    const open = Vue.ref(false);
    const inApp = !!window.TarnixApp;
    const wallet = () => {
      location.href = "bitcoin:" + DONATE_BTC;
    };
    return { open, inApp, wallet, copyText, DONATE_BTC, DONATE_QR };
  },
  template: `
<section class="card" data-card="donate">
  <h2 class="heading">Support Tarnix</h2>
  <p class="hint">Tarnix is free, with no ads and no account. If it's useful to you, a donation helps keep it going.</p>
  <button class="btn wide" :class="{accent: !open}" @click="open = !open"><tx-icon name="bitcoin"/> {{ open ? "Hide" : "Donate with Bitcoin" }}</button>
  <div v-if="open" class="donate">
    <img class="qr" :src="DONATE_QR" width="200" height="200" alt="QR code for the Bitcoin address">
    <p class="hint">Scan with your Bitcoin wallet, or copy the address:</p>
    <div class="copy-line"><code>{{ DONATE_BTC }}</code><button class="btn small" @click="copyText(DONATE_BTC)">Copy</button></div>
    <button v-if="!inApp" class="btn wide" @click="wallet">Open in my wallet app</button>
    <p class="hint">Send Bitcoin (BTC) only. Thank you!</p>
  </div>
</section>`,
};

const TxSetupUpdate = {
  setup() {
    const u = Vue.computed(() => S.upd);
    const phoneHub = Vue.computed(() => S.info.platform === "android");
    const inAppInstall = Vue.computed(() => phoneHub.value && BRIDGE_LEVEL >= 1);
    const quiet = Vue.computed(() => {
      const x = u.value;
      if (!x) return "Checking for updates…";
      if (x.test && x.note) return x.note;
      if (x.error) return x.error;
      return "Up to date: version " + x.current;
    });
    return { S, u, phoneHub, inAppInstall, quiet, safeLink, runUpdate, updateApp, checkNow };
  },
  template: `
<div class="update-block">
  <p v-if="!S.updating && S.updStuck" class="warn-text">{{ S.updStuck }}.</p>
  <p v-if="S.updating"><b>Updating to {{ u && u.latest }}…</b> The hub restarts by itself; this page reconnects in a moment.</p>
  <template v-else-if="u && u.available">
    <p><b>Version {{ u.latest }} is available.</b> This hub has {{ u.current }}.</p>
    <p v-if="u.notes" class="notes">{{ u.notes }}</p>
    <button v-if="u.how === 'auto'" class="btn wide accent" @click="runUpdate">Update now</button>
    <template v-else-if="u.how === 'download' && inAppInstall">
      <button class="btn wide accent" :disabled="S.apkBusy" @click="updateApp">{{ S.apkBusy ? "Downloading the update…" : "Update now" }}</button>
      <p class="hint">Android asks "Do you want to update this app?": tap <b>Update</b>. The very first time it asks to let Tarnix install updates: tap <b>Settings → Allow</b>, then go back. Your devices and pairings stay.</p>
    </template>
    <template v-else-if="u.how === 'download'">
      <a v-if="safeLink(u.url)" class="btn wide accent" :href="u.url" target="_blank" rel="noopener">{{ phoneHub ? "Download the new app" : "Get the new version" }}</a>
      <p v-if="phoneHub" class="hint">Open the download, tap Install, and it updates in place. Your devices and pairings stay.</p>
    </template>
    <template v-else-if="u.how === 'store'">
      <p class="hint">This copy comes from the Microsoft Store, which offers a new version once Microsoft has approved it (usually 1 to 3 days after it's released) and then installs it by itself. To look sooner: Microsoft Store → <b>Library</b> → <b>Get updates</b>.</p>
      <a v-if="safeLink(u.url)" class="btn wide" :href="u.url" target="_blank" rel="noopener">Open the Store's updates</a>
    </template>
  </template>
  <p v-else class="hint">{{ quiet }}</p>
  <button v-if="!S.updating && !(u && u.test)" class="btn wide" :disabled="S.updChecking" @click="checkNow">{{ S.updChecking ? "Checking…" : "Check for new version" }}</button>
</div>`,
};

const TxSetupHub = {
  components: { TxSetupUpdate },
  setup() {
    const changing = Vue.ref(false);
    const where = Vue.computed(() => {
      if (HOSTED) return "Address: " + S.base;
      if (S.info.owner) return "This is the hub's own screen.";
      return "Connected to the hub at " + location.host;
    });
    const stop = () =>
      hubAction("quit", "Stop the hub? Phones won't be able to control anything until it runs again.");
    const uninstall = () => hubAction("uninstall", "Remove Tarnix from this computer? Your settings are kept.");
    return { S, HOSTED, WORD, changing, where, setHub, unpair, stop, uninstall };
  },
  template: `
<section class="card" data-card="hub">
  <h2 class="heading">Hub</h2>
  <p><span class="dot" :class="S.conn === 'ok' ? 'green' : 'red'"></span>{{ S.info.name }} <span class="hint">v{{ S.info.version }}</span></p>
  <p class="hint">{{ where }}</p>
  <p v-if="S.info.owner && S.settings && S.settings.reset_kept" class="hint" data-reset>The settings were reset: the hub's settings file could not be read, and was kept as <span class="code">{{ S.settings.reset_kept }}</span></p>
  <template v-if="HOSTED">
    <a v-if="!changing" href="" class="hint" @click.prevent="changing = true">Change hub address</a>
    <template v-else>
      <label class="field">Hub address
        <input v-model="S.hubIn" placeholder="192.168.1.20:8765" autocapitalize="off" spellcheck="false" @keydown.enter="setHub(S.hubIn)">
      </label>
      <button class="btn wide" @click="setHub(S.hubIn)">Connect</button>
    </template>
  </template>
  <button v-if="S.token" class="btn wide" @click="unpair">Unpair this {{ WORD }}</button>
  <tx-setup-update/>
  <button v-if="S.info.canQuit" class="btn wide" @click="stop">Stop hub</button>
  <button v-if="S.info.canUninstall" class="btn wide" @click="uninstall">Uninstall</button>
</section>`,
};

const TxSetupAddPhone = {
  setup() {
    const addresses = Vue.computed(() => {
      if (S.info.owner) return ((S.settings && S.settings.addresses) || []).join(" or ");
      if (!HOSTED && !/^(127\.|localhost$)/.test(location.hostname)) return location.origin;
      return S.base;
    });
    return { S, SITE, addresses, splitCode };
  },
  template: `
<section v-if="S.info.platform === 'android'" class="card">
  <h2 class="heading">Other phones and tablets</h2>
  <p class="hint">The hub in this phone app is only for this phone. To use Tarnix on other phones and tablets too, run the hub on a computer or Raspberry Pi (see {{ SITE }}).</p>
</section>
<section v-else class="card" data-card="add-phone">
  <h2 class="heading">Add another phone or browser</h2>
  <p class="hint">On the new device, open Tarnix and choose <b>Show a code on the hub</b>. The code appears here and on the hub's own screen.</p>
  <template v-if="S.pairCode && S.pairCode.code">
    <div class="big-code">{{ splitCode(S.pairCode.code) }}</div>
    <p class="hint">For {{ S.pairCode.name }}</p>
    <p v-if="S.pairCode.wrongTries > 0" class="hint warn-text">Other devices are typing wrong codes ({{ S.pairCode.wrongTries }} so far).</p>
  </template>
  <p v-if="addresses" class="hint">Hub address for other devices: <span class="code">{{ addresses }}</span></p>
</section>`,
};

const TxSetupOwner = {
  setup() {
    const originsIn = Vue.ref("");
    Vue.watch(
      () => S.settings && S.settings.allowed_origins,
      (list) => {
        originsIn.value = Array.isArray(list) ? list.join("\n") : "";
      },
      { immediate: true }
    );
    const tokens = Vue.computed(() => (S.settings && Array.isArray(S.settings.tokens) ? S.settings.tokens : []));
    const sites = Vue.computed(() => (S.settings && Array.isArray(S.settings.site_origins) ? S.settings.site_origins : []));
    // Asks first, as removing a device does.
    const remove = async (t) => {
      if (!confirm("Remove " + t.name + " from the hub?")) return;
      try {
        await api("tokens/" + encodeURIComponent(t.id), { method: "DELETE" });
      } catch (e) {
        showError(e.message);
        return;
      }
      loadSettings();
    };
    const save = async () => {
      try {
        await api("settings", { method: "PUT", body: { allowed_origins: originsIn.value } });
      } catch (e) {
        showError(e.message);
        return;
      }
      await loadSettings();
      showInfo("Saved");
    };
    return { S, originsIn, tokens, sites, remove, save, lastUsed: (t) => ago(t.lastUsed, Date.now()) };
  },
  template: `
<template v-if="S.info.owner && S.settings">
  <section class="card" data-card="tokens">
    <h2 class="heading">Paired devices</h2>
    <div v-for="t in tokens" :key="t.id" class="token-row">
      <div><div>{{ t.name }}</div><div class="hint">Last used {{ lastUsed(t) }}</div></div>
      <button class="btn small" :aria-label="'Remove ' + t.name" @click="remove(t)">Remove</button>
    </div>
    <p v-if="!tokens.length" class="hint">None yet.</p>
  </section>
  <section class="card" data-card="origins">
    <h2 class="heading" id="origins-head">Websites allowed to use this hub</h2>
    <textarea v-model="originsIn" rows="2" aria-labelledby="origins-head" placeholder="https://remote.example.com" autocapitalize="off" spellcheck="false"></textarea>
    <button class="btn wide" @click="save">Save</button>
    <p class="hint">Add the address of the site where you installed the app. A paired code is still required.<template v-if="sites.length"> Always allowed: {{ sites.join(", ") }}.</template></p>
  </section>
</template>`,
};

// The "Advanced" box: a raw command for the receiver.
const TxSetupAdvanced = {
  components: { RawBox },
  template: `<section class="card" data-card="advanced"><h2 class="heading">Advanced</h2><raw-box/></section>`,
};

const TxSetup = {
  components: {
    TxSetupInstall, TxSetupPhoneButtons, TxSetupTheme, TxSetupDonate, SpotifySetup, TxSetupHub, TxSetupAddPhone,
    TxSetupOwner, TxSetupAdvanced,
  },
  setup() {
    const version = Vue.computed(() =>
      HOSTED
        ? "Tarnix · app " + APP_VERSION + (S.info.version ? " · hub " + S.info.version : "")
        : "Tarnix · version " + (S.info.version || APP_VERSION)
    );
    return { version };
  },
  template: `
<section class="screen" data-screen="setup">
  <h1 class="sr-only" tabindex="-1" data-view-heading>Setup</h1>
  <tx-setup-install/>
  <tx-setup-phone-buttons/>
  <tx-setup-theme/>
  <tx-setup-donate/>
  <section class="card" data-card="spotify">
    <h2 class="heading">Spotify</h2>
    <spotify-setup/>
  </section>
  <tx-setup-hub/>
  <tx-setup-add-phone/>
  <tx-setup-owner/>
  <tx-setup-advanced/>
  <p class="version hint">{{ version }}</p>
</section>`,
};
