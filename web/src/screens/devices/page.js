// screens/devices/page.js: one device's page: its head, error, pairing,
// volumes and zones, inputs and sound modes, apps, typing, and its
// settings card. The settings form (S.edit) is filled each time the page
// opens; live updates refill only the boxes nobody is typing in. Runs on
// the page's one thread.

// The settings card of a device.
const DeviceSettings = {
  props: { dev: Object, zones: Array },
  setup(props) {
    const main = Vue.computed(() => !props.dev.parent);
    const apps = Vue.computed(() => {
      const a = capOf(props.dev, "apps");
      return a && Array.isArray(a.options) ? a.options : [];
    });
    const wake = Vue.computed(() => {
      const p = capOf(props.dev, "power");
      return !!p && p.wake === true;
    });
    const rooms = Vue.computed(() => knownRooms(listedDevices(S.devices, S.net)));

    // "Copied" only when the text got there; otherwise the text is left
    // selected in its box for the user to copy.
    async function copyDiag(e) {
      const box = e.target.closest(".settings").querySelector("textarea.diag");
      S.diagCopied = await copyToClipboard(S.diag);
      if (!S.diagCopied) {
        box.select();
        showError("Couldn't copy: select the text and copy it");
      }
    }

    return {
      S, main, apps, wake, rooms, copyDiag, hasCap,
      saveMeta: (field) => saveMeta(props.dev, field),
      saveHost: () => saveHost(props.dev),
      recheckHost: () => recheckHost(props.dev),
      saveMac: () => saveMac(props.dev),
      findMac: () => findMac(props.dev),
      renameZone, loadDiag: () => loadDiag(props.dev),
      remove: () => removeDevice(props.dev),
      toggleApp: (id) => toggleApp(props.dev, id),
      appShown: (id) => !(props.dev.hiddenApps || []).includes(id),
      zoneTitle: (z) => (zoneLabel(z, props.dev) === z.name ? "Zone name" : "Name for " + zoneLabel(z, props.dev)),
      use: (which) => setRemoteDevice(which, props.dev.id),
      used: (which) => {
        const pick = remotePicks()[which];
        return !!pick && pick.id === props.dev.id;
      },
    };
  },
  template: `
<section class="card settings" data-settings>
  <h2 class="heading">Settings</h2>
  <label class="field">Name<input v-model="S.edit.name" data-edit="name" @change="saveMeta('name')"></label>
  <label class="field">Room<input v-model="S.edit.room" data-edit="room" list="tx-rooms" placeholder="Living room" @change="saveMeta('room')"></label>
  <datalist id="tx-rooms"><option v-for="r in rooms" :key="r" :value="r"></option></datalist>
  <label v-for="z in zones" :key="z.id" class="field">{{ zoneTitle(z) }}
    <input v-model="S.edit.zones[z.id]" :data-zone="z.id" placeholder="Kitchen &amp; Patio" @change="renameZone(z)">
  </label>
  <template v-if="main">
    <label class="field">IP address<input v-model="S.edit.host" data-edit="host" inputmode="decimal" spellcheck="false" @change="saveHost" @keydown.enter="recheckHost"></label>
    <p class="hint">If the device gets a new address from your router, change it here.</p>
  </template>
  <template v-if="dev.driver === 'googletv'">
    <label class="field">MAC address (to turn the TV on)
      <input v-model="S.edit.mac" data-edit="mac" spellcheck="false" :placeholder="wake ? 'Saved: the hub can turn the TV on' : 'e.g. 3C:5A:B4:12:34:56'" @change="saveMac">
    </label>
    <template v-if="!wake">
      <button class="btn" :disabled="S.findingMac" @click="findMac">{{ S.findingMac ? "Looking…" : "Find it now" }}</button>
      <p class="hint">In standby the TV switches off its remote connection, so the hub wakes it with Wake-on-LAN, which needs this address. The hub learns it by itself when it can; otherwise copy it from the TV: Settings → Network &amp; Internet (or About) → your Wi-Fi → MAC address.</p>
    </template>
    <p v-else class="hint">The hub wakes the TV from standby with this. Learned automatically while the TV was on.</p>
  </template>
  <label v-if="hasCap(dev, 'volume')" class="check"><input type="checkbox" :checked="used('audio')" :disabled="used('audio')" @change="use('audio')"> Use for remote volume</label>
  <label v-if="hasCap(dev, 'nav')" class="check"><input type="checkbox" :checked="used('video')" :disabled="used('video')" @change="use('video')"> Use for remote screen</label>
  <template v-if="apps.length">
    <h2 class="heading">Apps on the remote</h2>
    <p class="hint">Untick apps you don't use, like services you don't have an account for.</p>
    <label v-for="a in apps" :key="a.id" class="check" :data-app="a.id"><input type="checkbox" :checked="appShown(a.id)" @change="toggleApp(a.id)"> {{ a.name || a.id }}</label>
  </template>
  <button class="btn" @click="loadDiag">{{ S.diag ? "Refresh diagnostic info" : "Diagnostic info" }}</button>
  <template v-if="S.diag">
    <textarea class="diag code" rows="8" readonly :value="S.diag" aria-label="Diagnostic info"></textarea>
    <button class="btn" @click="copyDiag">{{ S.diagCopied ? "Copied" : "Copy, to send for help" }}</button>
  </template>
  <button v-if="main" class="btn wide danger" @click="remove">Remove from hub</button>
</section>`,
};

// The remote's sound ("audio") or picture ("video") device becomes id;
// the layout keeps the other choice as the remote shows it.
async function setRemoteDevice(which, id) {
  const p = remotePicks();
  S.remote[which] = id;
  const layout = {
    audio: S.remote.audio || (p.audio ? p.audio.id : ""),
    video: S.remote.video || (p.video ? p.video.id : ""),
  };
  try {
    await api("remote", { method: "PUT", body: layout });
  } catch (e) {
    showError(e.message);
  }
}

const DevicePage = {
  components: { TxIcon, PowerKey, ZoneBlock, TvPairCard, DeviceSettings, LightBlock, NavPad, NowStrip, Transport, SoundPresets, SpeakerPanel, EqPanel, ReceiverMenu },
  props: { dev: Object },
  setup(props) {
    const list = Vue.computed(() => listedDevices(S.devices, S.net));
    const zones = Vue.computed(() => zoneDevices(props.dev, list.value));
    // A zone that appears after the page opened gets its name once.
    Vue.watch(zones, (list) => {
      for (const z of list) if (!(z.id in S.edit.zones)) S.edit.zones[z.id] = String(z.name || "");
    }, { immediate: true });
    const main = Vue.computed(() => !props.dev.parent);
    const pairShown = Vue.computed(() => pairCardShown(props.dev));
    const input = Vue.computed(() => capOf(props.dev, "input"));
    const mode = Vue.computed(() => capOf(props.dev, "soundmode"));
    const apps = Vue.computed(() => capOf(props.dev, "apps"));
    const shown = Vue.computed(() => shownApps(props.dev));
    const typing = Vue.ref("");
    const pairNeeded = Vue.computed(() => needsPairing(props.dev));
    // Search slot fills (titles.js, music.js, voice.js).
    const musicLinked = Vue.computed(() => !!(music.st && music.st.connected));
    // The title search with its typing link where the TV takes it; else
    // typing on screen alone.
    const titled = Vue.computed(() => titleSearchShown(props.dev) && hasCap(props.dev, "text"));
    // Heard text goes into the box; a final one is sent at once (which
    // empties the box, as Send does).
    const heardText = (t, final) => {
      typing.value = final && t ? "" : t;
      if (final && t) cmd(props.dev, "text", "send", t);
    };
    return {
      S, list, zones, main, pairShown, input, mode, apps, shown, typing, pairNeeded,
      dotOf, pageNotes, hasCap, isOn, shownOn, openDevice, mediaShown, onNet, musicLinked, titled,
      heardText,
      info: Vue.computed(() => [props.dev.model, props.dev.host, props.dev.room].filter((x) => x).join(" · ")),
      modes: Vue.computed(() => choiceList(mode.value)),
      inputs: Vue.computed(() => (input.value && Array.isArray(input.value.options) ? input.value.options : [])),
      // Back on the list, the focus goes to this device's row.
      back: () => {
        const id = props.dev.id;
        S.deviceId = "";
        focusLater(() => document.querySelector('[data-device="' + CSS.escape(id) + '"] .dev-open'));
      },
      send: (cap, action, value) => cmd(props.dev, cap, action, value),
      pairAgain: () => (S.repair = props.dev.id),
      switchToRemote: () => switchToRemote(props.dev),
      zoneName: (z) => zoneLabel(z, props.dev),
      plugLike: Vue.computed(() => hasCap(props.dev, "power") && !hasCap(props.dev, "brightness") &&
        (props.dev.kind === "plug" || props.dev.kind === "light")),
      sendText() {
        const t = typing.value;
        typing.value = "";
        cmd(props.dev, "text", "send", t);
      },
    };
  },
  template: `
<div class="dev-page" :data-page="dev.id">
  <a href="#" class="back" @click.prevent="back">Devices</a>
  <div class="dev-head">
    <h1 class="dev-title" tabindex="-1" data-view-heading><span class="dot" :class="dotOf(dev)"></span>{{ dev.name }}</h1>
    <power-key v-if="hasCap(dev, 'power')" :dev="dev"/>
  </div>
  <p v-if="info" class="hint">{{ info }}</p>
  <div v-for="note in pageNotes(dev)" :key="note" class="banner" role="status">{{ note }}</div>
  <tv-pair-card v-if="pairShown" :dev="dev"/>
  <p v-else-if="dev.driver === 'googletv' && !dev.online" class="hint">TV is on but won't connect? <a href="#" @click.prevent="pairAgain">Pair again</a></p>
  <section v-if="dev.driver === 'androidtv'" class="card">
    <h2>Control it without developer mode</h2>
    <p class="hint">Connect the way Google's own TV remote app does: the TV shows a code once and you type it here. No developer options, no "Allow debugging?". The title playing and on-screen choices need developer mode, so they won't show.</p>
    <button class="btn wide" :disabled="S.switching" @click="switchToRemote">{{ S.switching ? "Switching…" : "Switch to code pairing" }}</button>
  </section>
  <section v-if="hasCap(dev, 'volume')" class="card volume-card">
    <zone-block :dev="dev" :parent="dev.parent ? S.devices[dev.parent] || null : null" :label="zones.length ? 'Main' : 'Volume'"/>
    <zone-block v-for="z in zones" :key="z.id" :dev="z" :parent="dev" :label="zoneName(z)"/>
  </section>
  <template v-else>
    <section v-if="input" class="card">
      <h2 class="heading">Input</h2>
      <div class="grid">
        <button v-for="o in inputs" :key="o.id" class="btn" :class="{on: String(o.id) === String(input.current)}" :aria-pressed="String(String(o.id) === String(input.current))" @click="send('input', 'set', o.id)">{{ o.name || o.id }}</button>
      </div>
    </section>
    <section v-if="mode" class="card">
      <h2 class="heading">Sound mode</h2>
      <div class="pick-line">
        <button class="key" aria-label="Previous sound mode" @click="send('soundmode', 'prev')">◀</button>
        <select :value="modes.current" aria-label="Sound mode" @change="send('soundmode', 'set', $event.target.value)">
          <option v-for="o in modes.list" :key="o.id" :value="o.id">{{ o.name }}</option>
        </select>
        <button class="key" aria-label="Next sound mode" @click="send('soundmode', 'next')">▶</button>
      </div>
    </section>
  </template>
  <template v-if="main">
    <sound-presets v-if="hasCap(dev, 'soundmode') || hasCap(dev, 'tone')" :dev="dev"/>
    <speaker-panel v-if="hasCap(dev, 'speakers')" :rx="dev"/>
    <eq-panel v-if="hasCap(dev, 'tone')" :rx="dev"/>
  </template>
  <light-block v-if="hasCap(dev, 'brightness')" class="card" :dev="dev"/>
  <button v-if="plugLike" class="btn wide" :class="{on: isOn(dev)}" @click="send('power', isOn(dev) ? 'off' : 'on')">{{ isOn(dev) ? "Turn off" : "Turn on" }}</button>
  <nav-pad v-if="hasCap(dev, 'nav')" :dev="dev"/>
  <now-strip v-if="apps || mediaShown(dev)" :dev="dev"/>
  <section v-if="hasCap(dev, 'media')" class="card playback"><transport :dev="dev"/></section>
  <section v-if="apps" class="card apps">
    <h2 class="heading">Apps <a href="#" @click.prevent="send('apps', 'refresh')">Refresh</a></h2>
    <p v-if="!(apps.options || []).length" class="hint">No apps listed yet.</p>
    <p v-else-if="!shown.length" class="hint">All apps are hidden. Choose which to show under Settings below.</p>
    <div v-else class="grid">
      <button v-for="a in shown" :key="a.id" class="btn" :class="{on: a.id === apps.current}" :aria-pressed="String(a.id === apps.current)" @click="send('apps', 'launch', a.id)">{{ a.name || a.id }}</button>
    </div>
  </section>
  <section v-if="onNet(dev) && musicLinked" class="card" data-slot="music-search"><spotify-search/></section>
  <receiver-menu v-if="onNet(dev)" :rx="dev"/>
  <section v-if="titled" class="card" data-slot="title-search">
    <h2 class="heading">Search</h2>
    <app-search :dev="dev" typing/>
  </section>
  <section v-if="hasCap(dev, 'text') && !titled && !pairNeeded && (!apps || shownOn(dev))" class="card">
    <h2 class="heading">Type on screen</h2>
    <div class="name-box">
      <input v-model="typing" placeholder="Search text…" aria-label="Text to type" @keydown.enter="sendText">
      <mic-btn @heard="heardText"/>
      <button class="btn" @click="sendText">Send</button>
    </div>
  </section>
  <device-settings :dev="dev" :zones="zones"/>
</div>`,
};
