// parts/transport.js: the playback block of one device: what plays (from
// the device, or from the music service when its song is the device's),
// the position with a seek bar, hold-and-slide scanning where nothing can
// be dragged, the five transport keys and, for a receiver, the joint
// volume of its zones. Runs on the page's one thread; the position ticks
// and the music service is asked on the page's own timers.

// How long a chosen seek place is kept while the device catches up.
const SEEK_HOLD_MS = 1500;

// How often the music service is asked what it plays, and at most how
// often its account is looked at again while not linked.
const SONG_POLL_MS = 5000;
const MUSIC_RECHECK_MS = 30000;

// The music account's status is music.js's shared record (music.st, null
// until known); `at` is when a playback block last asked for it.
// Loads the music account's status unless a load is on its way; a failure
// leaves it as it was.
async function loadMusicStatus() {
  if (music.loading) return;
  music.at = Date.now();
  await loadSpotify(true);
}

// What the music service plays ({answer, at}: when it was read), asked
// once for every playback block on the page: while a request is on its way
// every block waits for its answer, and for 5 s after it answered a block
// that asks (one just shown) takes that answer instead of sending another.
let songAsk = null;
let songLast = null;
function askNowPlaying() {
  if (songAsk) return songAsk;
  if (songLast && Date.now() - songLast.at < SONG_POLL_MS) return Promise.resolve(songLast);
  songAsk = api("spotify/now")
    .then((answer) => (songLast = { answer: answer, at: Date.now() }))
    .finally(() => (songAsk = null));
  return songAsk;
}

const TRANSPORT_KEYS = [
  { action: "prev", icon: "prev", label: "Previous" },
  { action: "rew", icon: "rew", label: "Rewind" },
  { action: "play_pause", icon: "play", label: "Play or pause", big: true },
  { action: "ff", icon: "ff", label: "Fast forward" },
  { action: "next", icon: "next", label: "Next" },
];

const Transport = {
  components: { TxIcon, GroupVol },
  props: { dev: Object },
  setup(props) {
    const now = Vue.ref(Date.now());
    const clock = setInterval(() => (now.value = Date.now()), 1000);
    // The music service's last answer with the time it was read, and the
    // error of the last ask.
    const song = Vue.ref(null);
    const songError = Vue.ref("");
    const signIn = Vue.ref(false);
    const seekAt = Vue.ref(null);
    let seekTimer = 0;
    const scanPos = Vue.ref(0);
    let scanTimer = 0;
    let scanned = false;
    let lastScanAt = -Infinity;
    let songTimer = 0;
    let gone = false;
    Vue.onBeforeUnmount(() => {
      gone = true;
      clearInterval(clock);
      clearTimeout(songTimer);
      clearTimeout(seekTimer);
      clearTimeout(scanTimer);
    });

    const media = Vue.computed(() => capOf(props.dev, "media") || {});
    const apps = Vue.computed(() => capOf(props.dev, "apps"));
    const on = Vue.computed(() => !isOff(props.dev));
    // The music service's app in front: by its ID ("com.spotify.tv.android")
    // or, where IDs are numbers (a Roku's), by its name.
    const serviceApp = Vue.computed(() =>
      !!apps.value && /spotify/i.test(String(apps.value.current || "") + " " + String(apps.value.currentName || ""))
    );
    const linked = Vue.computed(() => !!music.st && music.st.connected === true);
    // Whether to ask the music service what it plays.
    const asks = Vue.computed(() => (onNet(props.dev) && !!media.value.title) || serviceApp.value);
    const matched = Vue.computed(() => (linked.value && song.value && songMatches(props.dev, song.value) ? song.value : null));
    const track = Vue.computed(() => (matched.value ? matched.value.track : null));

    async function askSong() {
      if (!music.st) {
        if (asks.value) await loadMusicStatus();
      } else if (!linked.value && serviceApp.value && Date.now() - music.at >= MUSIC_RECHECK_MS) {
        await loadMusicStatus();
      }
      if (!linked.value || !asks.value) return;
      try {
        const r = await askNowPlaying();
        song.value = Object.assign({}, r.answer, { readAt: r.at });
        songError.value = "";
      } catch (e) {
        songError.value = e.message;
      }
    }
    // The next ask goes 5 s after the last one answered, never while it
    // is still on its way (a slow music service would pile them up).
    async function pollSong() {
      await askSong();
      if (!gone) songTimer = setTimeout(pollSong, SONG_POLL_MS);
    }
    pollSong();
    Vue.watch(linked, askSong);

    const title = Vue.computed(() => String(media.value.title || (track.value && track.value.name) || ""));
    const subtitle = Vue.computed(() => {
      const m = media.value;
      const line = [m.subtitle, m.album].filter((x) => x).join(" · ");
      return line || (track.value && track.value.sub ? String(track.value.sub) : "") || String(m.app || "");
    });
    const duration = Vue.computed(() => {
      if (matched.value) return matched.value.duration > 0 ? matched.value.duration / 1000 : null;
      const d = media.value.duration;
      return typeof d === "number" && d > 0 ? d : null;
    });
    const position = Vue.computed(() => {
      if (seekAt.value !== null) return seekAt.value;
      if (matched.value) return songPosition(matched.value, matched.value.readAt, now.value);
      return playPosition(media.value, now.value);
    });
    const nowShown = Vue.computed(() =>
      on.value && !!title.value && (media.value.state !== "stopped" || !!matched.value) &&
        (position.value !== null || !!apps.value)
    );
    // What to say in place of the song while the account is linked and
    // no song shows for the service's open app.
    const songNote = Vue.computed(() => {
      if (!on.value || !serviceApp.value || !linked.value || nowShown.value) return "";
      if (songError.value) return songError.value;
      if (!song.value || song.value.track) return "";
      const st = music.st;
      const who = st.email || st.user ? "the Spotify account " + (st.email || st.user) : "the connected Spotify account";
      return "Spotify says nothing is playing on " + who + ". Is the TV signed in to the same Spotify account?";
    });
    const canSeek = Vue.computed(() => !!matched.value || (media.value.seek === true && duration.value !== null));
    const controls = Vue.computed(() => (Array.isArray(media.value.controls) ? media.value.controls : []));
    const appOpen = Vue.computed(() => {
      const a = apps.value;
      return !!a && !!a.current && a.currentName !== "Home";
    });
    const canScan = Vue.computed(() =>
      on.value && (!!title.value || appOpen.value) && !canSeek.value && duration.value === null && controls.value.includes("ff")
    );
    // A new report of the position ends the seek hold.
    Vue.watch(() => String(media.value.position) + "|" + String(song.value && song.value.progress), () => {
      clearTimeout(seekTimer);
      seekAt.value = null;
    });

    function seek(e) {
      const sec = Number(e.target.value);
      seekAt.value = sec;
      clearTimeout(seekTimer);
      seekTimer = setTimeout(() => (seekAt.value = null), SEEK_HOLD_MS);
      if (matched.value) {
        api("spotify/control", { method: "POST", body: { action: "seek:" + Math.round(sec * 1000) } }).catch((err) => showError(err.message));
      } else {
        cmd(props.dev, "media", "seek", sec);
      }
    }
    // One scan send at the slider's place, then the next at its interval.
    function scanTick() {
      scanTimer = 0;
      const s = scanOf(scanPos.value);
      if (!s.action) return;
      scanned = true;
      lastScanAt = Date.now();
      cmd(props.dev, "media", s.action);
      scanTimer = setTimeout(scanTick, s.every);
    }
    function scanMove(e) {
      scanPos.value = Number(e.target.value);
      if (scanTimer || !scanOf(scanPos.value).action) return;
      const wait = lastScanAt + SCAN_MIN_MS - Date.now();
      if (wait > 0) scanTimer = setTimeout(scanTick, wait);
      else scanTick();
    }
    function scanEnd() {
      clearTimeout(scanTimer);
      scanTimer = 0;
      scanPos.value = 0;
      if (scanned && media.value.scanResume === true) cmd(props.dev, "media", "play_pause");
      scanned = false;
    }
    const scanning = Vue.computed(() => scanOf(scanPos.value).action);
    return {
      TRANSPORT_KEYS, media, title, subtitle, track, songNote, signIn, duration, position, nowShown, canSeek, canScan,
      scanPos, scanning,
      signInShown: Vue.computed(() => on.value && serviceApp.value && !!music.st && (!linked.value || signIn.value)),
      big: Vue.computed(() => !!apps.value),
      live: Vue.computed(() => duration.value === null && media.value.live === true),
      groupShown: Vue.computed(() => props.dev && props.dev.kind === "receiver" && on.value && hasCap(props.dev, "volume")),
      fmtTime, seek, scanMove, scanEnd,
      key: (k) => cmd(props.dev, "media", k.action),
      keyIcon: (k) => (k.action === "play_pause" && media.value.state === "playing" ? "pause" : k.icon),
    };
  },
  template: `
<div class="transport">
  <div v-if="nowShown" class="now-playing" :class="{big}">
    <img v-if="track && track.image" class="np-picture" :src="track.image" alt="">
    <div class="np-text">
      <div class="np-title">{{ title }}</div>
      <div v-if="subtitle" class="np-sub">{{ subtitle }}</div>
    </div>
  </div>
  <p v-if="songNote" class="hint song-note">{{ songNote }} <a href="#" @click.prevent="signIn = !signIn">{{ signIn ? "Close" : "Spotify settings" }}</a></p>
  <div v-if="signInShown" class="sign-in-card" data-slot="music-sign-in"><spotify-setup/></div>
  <div v-if="nowShown && position !== null" class="seek-row">
    <span class="time">{{ fmtTime(position) }}</span>
    <input v-if="duration !== null" type="range" class="seek" min="0" :max="Math.floor(duration)" step="1"
      :value="Math.floor(position)" :disabled="!canSeek" aria-label="Position" @change="seek">
    <span v-else class="grow"></span>
    <span class="time">{{ duration !== null ? fmtTime(duration) : live ? "Live" : "" }}</span>
  </div>
  <div v-if="canScan" class="scan">
    <div class="scan-row">
      <tx-icon name="rew"/>
      <input type="range" class="scan-slider" min="-100" max="100" step="1" :value="scanPos" aria-label="Scan"
        @input="scanMove" @change="scanEnd" @pointerup="scanEnd" @pointercancel="scanEnd">
      <tx-icon name="ff"/>
    </div>
    <p class="hint">{{ scanning === "rew" ? "Rewinding…" : scanning === "ff" ? "Fast-forwarding…" : "Hold and slide to rewind or fast-forward" }}</p>
  </div>
  <div class="transport-keys">
    <button v-for="k in TRANSPORT_KEYS" :key="k.action" class="key" :class="{big: k.big}" :aria-label="k.label" @click="key(k)"><tx-icon :name="keyIcon(k)"/></button>
  </div>
  <group-vol v-if="groupShown" :dev="dev"/>
</div>`,
};
