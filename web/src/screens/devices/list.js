// screens/devices/list.js: the list of devices by room, with each
// device's zones on its row, the card of new finds and the notice of a
// reset (both also the Remote's), and the places when devices are away.
// Runs on the page's one thread; everything derives from the live records.

Object.assign(S, {
  foundDismissed: store.get("foundDismissed"), // the network view's "since" of the dismissed finds
  reset: null, // the hub's notice of settings it reset: {kept, path (the owner's only)}, or {}
});

// The notice of a reset, read at every connect; the hub drops it once the
// home has devices again, and so does the page.
async function loadReset() {
  try {
    S.reset = await api("settings/reset");
  } catch (e) {}
}
connectHooks.push(loadReset);
Vue.watch(() => Object.keys(S.devices).length > 0, (any) => {
  if (any) S.reset = null;
});

// The household has read the notice: it goes on every screen.
async function dismissReset() {
  try {
    await api("settings/reset", { method: "DELETE" });
    S.reset = null;
  } catch (e) {
    showError(e.message);
  }
}

// The notice, on each screen that shows the empty home: the hub could not
// read its settings file and started afresh, keeping the file.
const ResetNotice = {
  setup() {
    return { S, dismissReset };
  },
  template: `
<div v-if="S.reset && S.reset.kept" class="reset-notice" data-reset-notice>
  <p class="hint">The settings were reset: the hub's settings file could not be read, and was kept as <span class="code">{{ S.reset.path || S.reset.kept }}</span><template v-if="!S.reset.path"> in the hub's data folder</template>.</p>
  <button class="btn" @click="dismissReset">Dismiss</button>
</div>`,
};

// Hides the finds of this network view until the network changes.
function dismissFound() {
  S.foundDismissed = String(S.net.since || "");
  store.set("foundDismissed", S.foundDismissed);
}

// The network view's new finds, unless they were dismissed.
function newFinds() {
  const found = Array.isArray(S.net.found) ? S.net.found : [];
  return S.foundDismissed && S.foundDismissed === String(S.net.since || "") ? [] : found;
}

// The card "New on this Wi-Fi", on the Remote and on the Devices list: the
// hub's new finds on the current network, each with "Add".
const FoundCard = {
  setup() {
    const found = Vue.computed(newFinds);
    Vue.watch(() => found.value.length, (n) => {
      if (n && !S.drivers.length) loadDrivers().catch(() => {});
    }, { immediate: true });
    const driverLabel = (kind) => {
      const d = S.drivers.find((x) => x && x.kind === kind);
      return d && d.label ? d.label : kind;
    };
    return { found, driverLabel, dismissFound, addFound, foundAdded };
  },
  template: `
<div v-if="found.length" class="card found-card">
  <h2 class="heading">New on this Wi-Fi <a href="#" @click.prevent="dismissFound">Not now</a></h2>
  <div v-for="f in found" :key="f.driver + '|' + f.host" class="found-row">
    <div class="found-text">
      <div>{{ f.name || f.host }}</div>
      <div class="hint">{{ driverLabel(f.driver) }} · {{ f.host }}<template v-if="f.note"> · {{ f.note }}</template></div>
    </div>
    <button class="btn" :disabled="foundAdded(f)" @click="addFound(f)">{{ foundAdded(f) ? "Added" : "Add" }}</button>
  </div>
</div>`,
};

const DeviceList = {
  components: { TxIcon, NetPlaces, FoundCard, PowerKey, ResetNotice },
  setup() {
    const list = Vue.computed(() => listedDevices(S.devices, S.net));
    const groups = Vue.computed(() => roomGroups(rowDevices(list.value, S.devices)));
    const away = Vue.computed(() => awayDevices(S.devices, S.net));
    const answered = Vue.computed(() => {
      const twin = otherCardsTwin(S.net.places);
      return twin ? otherCardsLines(twin) : null;
    });
    return {
      S, list, groups, away, answered, openDevice, openAdd, statusLine, dotOf, hasCap, kindIcon, iconLit,
      headed: Vue.computed(() => groupHeaded(groups.value)),
      zones: (d) => zoneSuffix(d, zoneDevices(d, list.value)),
      label: (d) => deviceLabel(d, S.devices, S.net),
    };
  },
  template: `
<div class="dev-list">
  <div class="heading"><h1 tabindex="-1" data-view-heading>Devices</h1><a href="#" @click.prevent="openAdd">+ Add</a></div>
  <template v-if="groups.length">
    <div v-for="g in groups" :key="g.room" class="room" :data-room="g.room">
      <h2 v-if="headed" class="heading room-name">{{ g.room || "No room" }}</h2>
      <div class="card list-card">
        <div v-for="d in g.devices" :key="d.id" class="dev-row" :data-device="d.id" @click="openDevice(d.id)">
          <button type="button" class="dev-open" :aria-label="label(d) + ', ' + statusLine(d) + zones(d)">
            <span class="kind" :class="{lit: iconLit(d)}"><tx-icon :name="kindIcon(d.kind)"/></span>
            <span class="dev-text">
              <span class="dev-name">{{ label(d) }}</span> <span class="dev-status"><span class="dot" :class="dotOf(d)"></span>{{ statusLine(d) + zones(d) }}</span>
            </span>
          </button>
          <power-key v-if="hasCap(d, 'power')" :dev="d"/>
        </div>
      </div>
    </div>
  </template>
  <section v-else class="card">
    <template v-if="!away.length">
      <h2>No devices yet.</h2>
      <p class="hint">Tap <b>+ Add</b> to search your network.</p>
      <reset-notice/>
    </template>
    <h2 v-else-if="S.net.checking">Looking for your devices…</h2>
    <template v-else-if="answered">
      <h2>{{ answered.title }}</h2>
      <p class="hint">If you're home, tell the app below.</p>
    </template>
    <template v-else>
      <h2>None of your devices are on this Wi-Fi.</h2>
      <p class="hint">Tap <b>+ Add</b> to search this network.</p>
    </template>
  </section>
  <found-card/>
  <template v-if="away.length">
    <h2 class="heading">Your Wi-Fi networks</h2>
    <net-places/>
  </template>
</div>`,
};
