// screens/devices/places.js: the Wi-Fi networks of the hub's devices (the
// network view's places): which one the hub is on, naming a place,
// opening another place's away devices, and telling the hub that a
// look-alike network (whose devices stayed silent, or answered from other
// network cards) is the stored place. Runs on the page's one thread.

const PLACE_NAME_MAX = 40; // UTF-8 bytes, as the hub keeps them

const NetPlaces = {
  components: { TxIcon },
  setup() {
    const places = Vue.computed(() => (Array.isArray(S.net.places) ? S.net.places : []));
    const away = Vue.computed(() => awayDevices(S.devices, S.net));
    const open = Vue.ref(""); // the place whose devices are shown
    const naming = Vue.ref(""); // the key of the place whose name box is open
    const nameIn = Vue.ref("");

    function tap(p) {
      if (p.here) return;
      open.value = open.value === p.network ? "" : p.network;
    }

    // A network may be listed twice: the stored place and the current one.
    const key = (p) => p.network + (p.here ? "+" : "-");

    function startNaming(p) {
      naming.value = naming.value === key(p) ? "" : key(p);
      nameIn.value = p.name || "";
    }

    // Keeps the box within the hub's limit, so a name is never cut
    // behind the user's back.
    function typed(e) {
      const cut = utf8Cut(e.target.value, PLACE_NAME_MAX);
      if (cut !== e.target.value) e.target.value = cut;
      nameIn.value = cut;
    }

    async function save(p) {
      try {
        const r = await api("places", { method: "PUT", body: { network: p.network, name: nameIn.value.trim() } });
        if (r && Array.isArray(r.places)) S.net = r;
        naming.value = "";
      } catch (e) {
        showError(e.message);
      }
    }

    async function confirm(p) {
      try {
        const r = await api("places/confirm", { method: "POST", body: { network: p.network } });
        if (r && Array.isArray(r.places)) S.net = r;
      } catch (e) {
        showError(e.message);
      }
    }

    return {
      S, places, away, open, naming, nameIn, key, tap, startNaming, typed, save, confirm, openDevice,
      placeTitle, placeLine, awayIn, kindIcon, otherCardsLines,
      twin: (p) => lookAlike(p, places.value),
      onWifi: Vue.computed(() => places.value.some((p) => p.here)),
    };
  },
  template: `
<div class="places" data-places>
  <div v-if="!onWifi" class="place here">
    <div class="place-title">Not on Wi-Fi</div>
    <div class="hint">Mobile data, or a network without a local address</div>
  </div>
  <div v-for="p in places" :key="key(p)" class="place" :class="{dim: !p.here}" :data-place="p.network">
    <div class="place-head" @click="tap(p)">
      <button v-if="!p.here" type="button" class="place-text place-open" :aria-expanded="String(open === p.network)">
        <span class="place-title">{{ placeTitle(p) }}</span>
        <span class="hint">{{ placeLine(p) }}</span>
      </button>
      <div v-else class="place-text">
        <div class="place-title">{{ placeTitle(p) }}</div>
        <div class="hint">{{ placeLine(p) }}</div>
      </div>
      <button v-if="!(p.here && twin(p))" class="key small" aria-label="Name this place" @click.stop="startNaming(p)">✎</button>
    </div>
    <div v-if="naming === key(p)" class="name-box">
      <input :value="nameIn" placeholder="Name, e.g. Home or Cabin" aria-label="Place name" @input="typed" @keydown.enter="save(p)">
      <button class="btn" @click="save(p)">Save</button>
    </div>
    <div v-if="p.here && twin(p)" class="card inner" :data-other-cards="twin(p).otherCards || null">
      <p v-if="twin(p).otherCards" class="hint">{{ otherCardsLines(twin(p)).title }} {{ otherCardsLines(twin(p)).hint }} If you're home, tell the app:</p>
      <p v-else class="hint">This Wi-Fi uses the same addresses as {{ placeTitle(twin(p)) }}, but none of the devices there answered. If you're home and they're just switched off or busy, tell the app:</p>
      <button class="btn wide accent" @click="confirm(p)">I'm on {{ placeTitle(twin(p)) }}: show its devices</button>
    </div>
    <div v-if="!p.here && open === p.network" class="place-devices">
      <button v-for="d in awayIn(away, p.network)" :key="d.id" class="dev-row" @click="openDevice(d.id)">
        <tx-icon :name="kindIcon(d.kind)"/>
        <span class="dev-text"><span class="dev-name">{{ d.name }}</span><span class="hint">{{ [d.room, d.host].filter(x => x).join(" · ") }}</span></span>
      </button>
      <p class="hint">These come back by themselves when you're on this Wi-Fi. Open one to rename or remove it.</p>
    </div>
  </div>
</div>`,
};
