// music.js: the music service on the page: the shared account status, the
// sign-in card (each household links its own developer key), finishing a
// sign-in that returns to the page, and the music search with playlists,
// recent songs, play and queue. Runs on the page's one thread. The hub
// keeps every token: the page only sees the status.

// The product web site's copy of the page, one of the sign-in's return
// addresses, and Spotify's developer dashboard.
const SITE_APP = String(@@TX_SITE@@).replace(/\/+$/, "") + "/app/";
const SPOTIFY_DASHBOARD = "https://developer.spotify.com/dashboard";

// The shared music status: the answer of GET "spotify", whether it is
// being loaded, whether a forced load waits for the one on its way, and
// when a playback block last asked (transport.js).
const music = Vue.reactive({ st: null, loading: false, again: false, at: 0 });

// Loads the status unless it is loaded or loading (when not forced);
// errors are ignored. One request at a time: a forced load while one is
// on its way runs once that one has answered.
async function loadSpotify(forced) {
  if (!forced && (music.st || music.loading)) return;
  if (music.loading) {
    music.again = true;
    return;
  }
  music.loading = true;
  try {
    music.st = await api("spotify");
  } catch (e) {
  } finally {
    music.loading = false;
  }
  if (music.again) {
    music.again = false;
    await loadSpotify(true);
  }
}

// At each connect: a sign-in that has just returned to this page (its
// address carries "state" and "code" or "error") is finished on the hub.
async function finishSpotifySignIn() {
  const q = new URLSearchParams(location.search);
  const state = q.get("state");
  const code = q.get("code");
  if (!state || (code === null && q.get("error") === null)) return;
  history.replaceState(null, "", location.pathname + location.hash);
  setTab("setup");
  if (q.get("error") !== null) {
    showError("Spotify sign-in was cancelled");
    return;
  }
  try {
    music.st = await api("spotify/callback", { method: "POST", body: { code: code, state: state } });
    showInfo("Spotify connected");
    window.dispatchEvent(new Event("tx-spotify"));
  } catch (e) {
    showError(e.message);
  }
}

connectHooks.push(async () => {
  await finishSpotifySignIn();
  loadSpotify(true);
});

// The hub's port as other devices reach it: the port of base, else of the
// page, 8765 when neither names one.
function hubPort() {
  return (S.base ? originPort(S.base) : location.port) || "8765";
}

const SpotifySetup = {
  setup() {
    const ret = returnAddress(location);
    const steps = Vue.ref(false);
    const idIn = Vue.ref("");
    const checking = Vue.ref(false);
    const check = Vue.ref(null);
    const st = Vue.computed(() => music.st);
    const lines = Vue.computed(() => (st.value ? accountLines(st.value) : { who: "", note: "" }));
    const idState = Vue.computed(() => clientIdState(idIn.value));
    const redirects = Vue.computed(() => redirectAddresses(SITE_APP, hubPort(), ret));
    const reload = () => loadSpotify(true);

    Vue.watch(st, (s) => {
      if (s && !s.connected && s.clientId) {
        steps.value = true;
        if (!idIn.value) idIn.value = s.clientId;
      }
    }, { immediate: true });
    Vue.onMounted(() => {
      loadSpotify(false);
      window.addEventListener("tx-spotify", reload);
    });
    Vue.onBeforeUnmount(() => window.removeEventListener("tx-spotify", reload));

    const paste = (ev) => {
      const t = ev.clipboardData ? ev.clipboardData.getData("text") : "";
      ev.preventDefault();
      idIn.value = t.trim();
    };

    const connect = async () => {
      const id = idIn.value.trim();
      try {
        if (!st.value || st.value.clientId !== id) {
          music.st = await api("spotify", { method: "PUT", body: { clientId: id } });
        }
        const r = await api("spotify/login", { method: "POST", body: { redirect: ret } });
        if (typeof r.url === "string" && /^https?:/i.test(r.url)) location.href = r.url;
        else showError("Hub answered without a sign-in address");
      } catch (e) {
        showError(e.message);
      }
    };

    const askCheck = async () => {
      checking.value = true;
      try {
        check.value = await api("spotify/check");
      } catch (e) {
        showError(e.message);
      } finally {
        checking.value = false;
      }
    };
    const copyCheck = () => {
      const c = check.value || {};
      copyText(["account", "player", "speakers"].map((k) => k + ": " + (c[k] || "")).join("\n"));
    };

    const disconnect = async () => {
      if (!confirm("Disconnect Spotify from this hub? You can then connect another account or key.")) return;
      try {
        music.st = await api("spotify", { method: "DELETE" });
        check.value = null;
      } catch (e) {
        showError(e.message);
      }
    };

    return {
      S, WORD, SITE_APP, SPOTIFY_DASHBOARD, ret, steps, idIn, idState, checking, check, st, lines, redirects,
      paste, connect, askCheck, copyCheck, disconnect, copyText, port: hubPort,
    };
  },
  template: `
<div class="spotify-setup">
  <p v-if="!st" class="hint">Loading…</p>
  <template v-else-if="st.connected">
    <p><span class="dot green"></span>{{ lines.who }}</p>
    <p v-if="lines.note" class="hint">{{ lines.note }}</p>
    <p class="hint">Search Spotify and your playlists from the Remote and the receiver's page. Songs you pick play wherever Spotify is already playing.</p>
    <p class="hint">Using your own Spotify key ({{ String(st.clientId || "").slice(0, 6) }}…). To use another key or account, disconnect and set it up again.</p>
    <button class="btn wide" :disabled="checking" @click="askCheck">{{ checking ? "Asking Spotify…" : "What Spotify sees" }}</button>
    <div v-if="check" class="check">
      <p><b>Account</b><br><span class="code">{{ check.account }}</span></p>
      <p><b>Playing now</b><br><span class="code">{{ check.player }}</span></p>
      <p><b>Speakers</b><br><span class="code">{{ check.speakers }}</span></p>
      <button class="btn wide" @click="copyCheck">Copy, to send for help</button>
    </div>
    <button class="btn wide" @click="disconnect">Disconnect Spotify</button>
  </template>
  <template v-else>
    <p><b>Optional.</b> Connect your own Spotify account to see the song and its time on the TV and receiver pages, drag to any point in it, and search Spotify and your playlists.</p>
    <p class="hint">Spotify only lets each person sign in through their own free developer key, so you make one once (about five minutes). You need <b>Spotify Premium</b>.</p>
    <button v-if="!steps" class="btn wide accent" @click="steps = true">Set up my Spotify key</button>
    <ol v-else class="steps">
      <li>Open <a :href="SPOTIFY_DASHBOARD" target="_blank" rel="noopener">developer.spotify.com/dashboard</a> and log in with your <b>Premium</b> Spotify account. Accept the developer terms if asked.</li>
      <li>Click <b>Create app</b> and fill in:
        <div class="copy-line"><span>App name</span><code>Tarnix</code><button class="btn small" @click="copyText('Tarnix')">Copy</button></div>
        <div class="copy-line"><span>Description</span><code>My home remote</code><button class="btn small" @click="copyText('My home remote')">Copy</button></div>
        <div class="hint">Redirect URIs, one at a time (<b>Add</b> after each):</div>
        <div v-for="r in redirects" :key="r" class="copy-line"><code>{{ r }}</code><button class="btn small" @click="copyText(r)">Copy</button></div>
        Under <b>Which API/SDKs</b>, tick <b>Web API</b>, tick the terms box, and click <b>Save</b>.
      </li>
      <li>Open <b>User Management</b> (in the app's settings) and add the name and Spotify email of everyone at home who'll use it, yourself included if Spotify asks (5 people at most).</li>
      <li>Open <b>Settings</b>, copy the <b>Client ID</b> and paste it here:
        <label class="field">Client ID (32 letters and numbers)
          <input v-model="idIn" autocapitalize="off" autocomplete="off" spellcheck="false" @paste="paste">
        </label>
        <p v-if="idState === 'bad'" class="warn-text">That doesn't look like a Client ID: it's 32 letters and numbers, under Settings. (Not the Client secret.)</p>
      </li>
      <li>
        <div v-if="!ret" class="banner">Spotify only signs in from a secure page. To connect, open <a :href="SITE_APP">{{ SITE_APP }}</a> on this {{ WORD }}, or <b>http://127.0.0.1:{{ port() }}</b> on the hub's own computer, and come back here. You only do it once.</div>
        <p v-else class="hint">Spotify's page opens: sign in with your Premium account (use <b>Not you?</b> if it shows someone else) and tap <b>Agree</b>.</p>
        <button class="btn wide accent" :disabled="idState !== 'ok' || !ret" @click="connect">Connect my Spotify</button>
      </li>
    </ol>
  </template>
</div>`,
};

const SpotifySearch = {
  components: { TxIcon, MicBtn },
  setup() {
    const text = Vue.ref("");
    const chip = Vue.ref(""); // "playlists", "recent" or ""
    const list = Vue.ref(null); // {loading, error, items} or null when closed
    const opened = Vue.ref(null); // the album or playlist shown, with the rows set aside
    let timer = 0;
    let asked = 0; // numbers the lists asked for; only the newest fills the list

    const load = async (path) => {
      const n = ++asked;
      list.value = { loading: true, error: "", items: [] };
      try {
        const r = await api(path);
        if (n === asked) list.value = { loading: false, error: "", items: Array.isArray(r.items) ? r.items : [] };
      } catch (e) {
        if (n === asked) list.value = { loading: false, error: e.message, items: [] };
      }
    };

    // A new search closes an opened album or playlist, so that a tap on a
    // result never plays it inside the one opened before.
    const search = () => {
      clearTimeout(timer);
      const q = text.value.trim();
      chip.value = "";
      opened.value = null;
      if (!q) {
        asked++;
        list.value = null;
        return;
      }
      load("spotify/search?q=" + encodeURIComponent(q));
    };
    const typed = () => {
      clearTimeout(timer);
      timer = setTimeout(search, 350);
    };
    Vue.onBeforeUnmount(() => clearTimeout(timer));

    const choose = (which) => {
      clearTimeout(timer);
      text.value = "";
      chip.value = which;
      load(which === "playlists" ? "spotify/playlists" : "spotify/recent");
    };
    const hide = () => {
      asked++;
      chip.value = "";
      list.value = null;
    };

    // Opening an album or playlist puts the focus on its name; back, on
    // its row.
    const listEl = Vue.ref(null);
    const openItem = (it, at) => {
      opened.value = { item: it, rows: list.value, at: at };
      load("spotify/tracks?uri=" + encodeURIComponent(it.uri));
    };
    const back = () => {
      const at = opened.value.at;
      asked++;
      list.value = opened.value.rows;
      opened.value = null;
      focusLater(() => listEl.value && listEl.value.querySelectorAll(".music-open")[at]);
    };

    const play = async (it, context) => {
      buzz();
      const body = { uri: it.uri };
      if (context) body.context = context;
      try {
        await api("spotify/play", { method: "POST", body: body });
        showInfo("Playing " + it.name);
      } catch (e) {
        showError(e.message);
      }
    };
    const queue = async (it) => {
      buzz();
      try {
        await api("spotify/queue", { method: "POST", body: { uri: it.uri } });
        showInfo("Added to the queue: " + it.name);
      } catch (e) {
        showError(e.message);
      }
    };
    const tap = (it, at) => {
      if (it.browse) openItem(it, at);
      else play(it, opened.value ? opened.value.item.uri : "");
    };
    const heard = (t, final) => {
      text.value = t;
      if (final && t) search();
    };
    return {
      text, chip, list, listEl, opened, typed, choose, hide, tap, play, queue, back, heard,
      // A row's name starts with what it shows, then what a tap does.
      rowName: (it) => it.name + (it.sub ? ", " + it.sub : "") + (it.browse ? ", open" : ", play"),
    };
  },
  template: `
<div class="spotify-search">
  <div class="search-row">
    <input v-model="text" type="search" placeholder="Search Spotify" aria-label="Search Spotify" enterkeyhint="search" @input="typed">
    <mic-btn @heard="heard"/>
  </div>
  <div v-if="!opened" class="chips">
    <button class="chip" :class="{on: chip === 'playlists'}" :aria-pressed="String(chip === 'playlists')" @click="choose('playlists')">My playlists</button>
    <button class="chip" :class="{on: chip === 'recent'}" :aria-pressed="String(chip === 'recent')" @click="choose('recent')">Recently played</button>
    <button v-if="list" class="chip" @click="hide">Hide</button>
  </div>
  <div v-if="opened" class="music-head">
    <button class="key" :aria-label="'Back from ' + opened.item.name" @click="back"><tx-icon name="back"/></button>
    <div class="music-text"><h2 class="music-name" tabindex="-1" data-view-heading>{{ opened.item.name }}</h2><div class="hint">{{ opened.item.sub }}</div></div>
    <button class="btn accent" @click="play(opened.item)">Play</button>
  </div>
  <div v-if="list" ref="listEl" class="music-list">
    <p v-if="list.loading" class="hint">Loading…</p>
    <p v-else-if="list.error" class="warn-text">{{ list.error }}</p>
    <p v-else-if="!list.items.length" class="hint">Nothing found.</p>
    <div v-for="(it, i) in list.loading ? [] : list.items" :key="i" class="music-row" @click="tap(it, i)">
      <button type="button" class="music-open" :aria-label="rowName(it)">
        <img v-if="it.image" class="cover" :src="it.image" alt="" @error="$event.target.style.visibility = 'hidden'">
        <span v-else class="cover none"><tx-icon :name="it.browse ? 'folder' : 'note'"/></span>
        <span class="music-text"><span class="music-name">{{ it.name }}</span> <span class="hint">{{ it.sub }}</span></span>
        <tx-icon v-if="it.browse && it.kind !== 'track'" name="chevron"/>
      </button>
      <button v-if="it.kind === 'track'" class="key" :aria-label="'Add to queue: ' + it.name" title="Add to queue" @click.stop="queue(it)"><tx-icon name="plus"/></button>
    </div>
  </div>
</div>`,
};
