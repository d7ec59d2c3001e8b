// screens/remote.js: the Remote tab: one remote for the living room's
// sound and picture devices: status pills, the cards for devices on
// another network and for newly found ones, lights and plugs, the volume
// of the sound device with its zones, the navigation pad, what plays, the
// apps and the playback keys, and the choice of the remote's devices.
// Runs on the page's one thread; everything derives from the live records
// in S.
//
// Other screens' pieces go where a <template data-slot="NAME"> stands;
// the activity bar, the TV pairing card, the places, the card of new finds
// and the reset notice are the Devices and activities code's. Choosing the
// remote's devices, adding a find and the add view are the Devices tab's
// (setRemoteDevice, addFound, openAdd).

Object.assign(S, {
  choosingRemote: false, // the window "This remote controls" is open
});

// Asks the hub to search the current network for devices.
async function searchNetwork() {
  try {
    await api("network/search", { method: "POST" });
  } catch (e) {
    showError(e.message);
  }
}

// The window "This remote controls": which device gives the volume and
// which the screen and arrows.
const TxRemoteChoice = {
  props: { audio: Object, video: Object },
  setup() {
    const list = Vue.computed(() => listedDevices(S.devices, S.net));
    return {
      S, setRemote: setRemoteDevice,
      label: (d) => deviceLabel(d, S.devices, S.net),
      close: () => {
        S.choosingRemote = false;
      },
      sound: Vue.computed(() => list.value.filter((d) => hasCap(d, "volume") && !d.parent)),
      screens: Vue.computed(() => list.value.filter((d) => hasCap(d, "nav"))),
    };
  },
  template: `
<div class="modal" @click.self="S.choosingRemote = false">
  <div class="card modal-card remote-choice" role="dialog" v-dialog="close" aria-label="This remote controls">
    <h2>This remote controls</h2>
    <label class="pick-line"><span>Volume from</span>
      <select :value="audio ? audio.id : ''" @change="setRemote('audio', $event.target.value)">
        <option v-if="!audio" value="">—</option>
        <option v-for="d in sound" :key="d.id" :value="d.id">{{ label(d) }}</option>
      </select>
    </label>
    <label class="pick-line"><span>Screen and arrows</span>
      <select :value="video ? video.id : ''" @change="setRemote('video', $event.target.value)">
        <option v-if="!video" value="">—</option>
        <option v-for="d in screens" :key="d.id" :value="d.id">{{ label(d) }}</option>
      </select>
    </label>
    <button class="btn wide" @click="S.choosingRemote = false">Done</button>
  </div>
</div>`,
};

const TxRemote = {
  // ReceiverExtras: the compact sound presets and the "Speakers & equalizer" row.
  components: { TxIcon, ZoneBlock, NavPad, NowStrip, Transport, TxRemoteChoice, TxActivityBar, TvPairCard, NetPlaces, ReceiverExtras, FoundCard, PowerKey, ResetNotice },
  setup() {
    const devList = Vue.computed(() => listedDevices(S.devices, S.net));
    const awayList = Vue.computed(() => awayDevices(S.devices, S.net));
    const switches = Vue.computed(() => switchesOf(devList.value));
    const audio = Vue.computed(() => pickAudio(devList.value, S.devices, S.net, S.remote.audio));
    const video = Vue.computed(() => pickVideo(devList.value, S.devices, S.net, S.remote.video));
    const audioZones = Vue.computed(() => zonesOf(audio.value, devList.value));
    const mediaTarget = Vue.computed(() => pickMediaTarget(audio.value, video.value));
    const newFound = Vue.computed(newFinds);

    const pills = Vue.computed(() => {
      const list = [];
      if (audio.value) list.push(audio.value);
      if (video.value && video.value !== audio.value) list.push(video.value);
      return list;
    });
    const zoneName = (z) => {
      if (z === audio.value) return audioZones.value.length > 1 ? "Main" : "Volume";
      return zoneLabel(z, audio.value);
    };
    const audioStrip = Vue.computed(() => !!audio.value && mediaShown(audio.value));
    const videoStrip = Vue.computed(() => {
      const v = video.value;
      if (!v || (v === audio.value && audioStrip.value)) return false;
      return hasCap(v, "apps") || mediaShown(v);
    });
    // The away devices' place answered here, from other network cards.
    const answered = Vue.computed(() => {
      const twin = otherCardsTwin(S.net.places);
      return twin ? otherCardsLines(twin) : null;
    });
    const awayHint = Vue.computed(() => {
      const n = awayList.value.length;
      let s = (n === 1 ? "Your device is" : "Your " + n + " devices are") + " on another network and will be back when you are.";
      if (S.net.searching) s += " Looking for devices here…";
      else if (!newFound.value.length) s += " Nothing new found here.";
      return s;
    });
    const switchLevel = (d) => {
      const b = capOf(d, "brightness");
      return b && typeof b.level === "number" && d.online && isOn(d) ? Math.round(b.level) + "%" : "";
    };
    // Search slot fills (titles.js, music.js): the picture device's search
    // box, and the music search while the receiver plays its network input.
    const musicLinked = Vue.computed(() => !!(music.st && music.st.connected));
    return {
      S, audio, video, audioZones, mediaTarget, pills, switches, awayList, newFound, audioStrip, videoStrip,
      awayHint, answered, zoneName, statusLine, dotOf, openDevice, hasCap, isOn, kindIcon, onNet, switchLevel,
      searchNetwork, openAdd, pairCardShown, musicLinked, titleSearchShown,
      apps: Vue.computed(() => shownApps(video.value || {}).slice(0, 12)),
      currentApp: Vue.computed(() => (capOf(video.value, "apps") || {}).current),
      noWifi: Vue.computed(() => !(Array.isArray(S.net.networks) && S.net.networks.length)),
      nothing: Vue.computed(() => S.conn === "ok" && !devList.value.length && !awayList.value.length),
      // The away card only while no device of this network is listed (a
      // lamp here is no reason to say that none is).
      awayShown: Vue.computed(() => !devList.value.length && awayList.value.length > 0),
      power: (d) => cmd(d, "power", "toggle"),
      label: (d) => deviceLabel(d, S.devices, S.net),
      launch: (a) => cmd(video.value, "apps", "launch", a.id),
    };
  },
  template: `
<section class="screen" data-screen="remote">
  <h1 class="sr-only" tabindex="-1" data-view-heading>Remote</h1>
  <div v-if="pills.length" class="pills">
    <div v-for="d in pills" :key="d.id" class="pill" :data-pill="d.id">
      <button class="pill-text" :aria-label="label(d) + ', ' + statusLine(d)" @click="openDevice(d.id)">
        <span class="pill-name"><span class="dot" :class="dotOf(d)"></span>{{ label(d) }}</span> <span class="pill-status">{{ statusLine(d) }}</span>
      </button>
      <power-key v-if="hasCap(d, 'power')" :dev="d"/>
    </div>
  </div>

  <template v-if="awayShown">
    <div v-if="S.net.checking" class="card away-card">
      <h2>Looking for your devices…</h2>
      <p class="hint">Checking which of your devices are on this Wi-Fi.</p>
    </div>
    <template v-else>
      <div v-if="answered" class="card away-card" data-other-cards>
        <h2>{{ answered.title }}</h2>
        <p class="hint">{{ answered.hint }} If you're home, tell the app below.</p>
      </div>
      <div v-else class="card away-card">
        <h2>{{ noWifi ? "You're not on Wi-Fi right now." : "None of your devices are on this Wi-Fi." }}</h2>
        <p class="hint">{{ awayHint }}</p>
        <button v-if="!S.net.searching && !noWifi" class="btn wide" @click="searchNetwork">Search this Wi-Fi</button>
      </div>
      <h2 class="heading">Your Wi-Fi networks</h2>
      <net-places/>
    </template>
  </template>

  <div v-if="nothing" class="card empty-card">
    <h2>No devices yet.</h2>
    <p class="hint">Add your receiver, TV or player to build the remote.</p>
    <reset-notice/>
    <button class="btn wide accent" @click="openAdd">Find devices</button>
  </div>

  <found-card/>

  <tx-activity-bar/>

  <template v-if="switches.length">
    <h2 class="heading">Lights and plugs</h2>
    <div class="switches">
      <button v-for="d in switches" :key="d.id" class="btn switch" :class="{on: d.online && isOn(d)}" :aria-pressed="String(!!d.online && isOn(d))" :disabled="!d.online"
        :data-switch="d.id" @click="power(d)" @contextmenu.prevent="openDevice(d.id)">
        <tx-icon :name="kindIcon(d.kind)"/><span class="switch-name">{{ label(d) }}</span><span v-if="switchLevel(d)" class="switch-level"> {{ switchLevel(d) }}</span>
      </button>
    </div>
    <p class="hint">Tap to switch on or off. Dimming: open it under Devices.</p>
  </template>

  <div v-if="audio && hasCap(audio, 'volume')" class="card volume-card">
    <zone-block v-for="z in audioZones" :key="z.id" :dev="z" :parent="z === audio ? null : audio" :label="zoneName(z)"/>
    <receiver-extras :dev="audio"/>
  </div>

  <tv-pair-card v-if="video && pairCardShown(video)" :dev="video"/>

  <nav-pad v-if="video && hasCap(video, 'nav')" :dev="video"/>

  <div v-if="titleSearchShown(video)" class="card" data-slot="app-search"><app-search :dev="video"/></div>

  <now-strip v-if="audioStrip" :dev="audio"/>
  <div v-if="audio && onNet(audio) && musicLinked" class="card" data-slot="spotify-search"><spotify-search/></div>
  <now-strip v-if="videoStrip" :dev="video"/>

  <div v-if="apps.length" class="apps-grid">
    <button v-for="a in apps" :key="a.id" class="btn app" :class="{on: a.id === currentApp}" :aria-pressed="String(a.id === currentApp)" @click="launch(a)">{{ a.name || a.id }}</button>
  </div>

  <div v-if="mediaTarget" class="card playback">
    <p class="playback-line">Playback: <b>{{ mediaTarget.name }}</b></p>
    <transport :dev="mediaTarget"/>
  </div>

  <p v-if="audio || video" class="choose-line"><a href="#" @click.prevent="S.choosingRemote = true">Choose which devices this remote controls</a></p>
  <tx-remote-choice v-if="S.choosingRemote" :audio="audio" :video="video"/>
</section>`,
};
