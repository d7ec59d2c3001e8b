// screens/devices/list.js: the list of devices by room, with each
// device's zones on its row, and the places when devices are away. Runs
// on the page's one thread; everything derives from the live records.

const DeviceList = {
  components: { TxIcon, NetPlaces },
  setup() {
    const list = Vue.computed(() => listedDevices(S.devices, S.net));
    const groups = Vue.computed(() => roomGroups(rowDevices(list.value, S.devices)));
    const away = Vue.computed(() => awayDevices(S.devices, S.net));
    return {
      S, list, groups, away, openDevice, openAdd, statusLine, dotOf, hasCap, kindIcon, iconLit,
      headed: Vue.computed(() => groupHeaded(groups.value)),
      zones: (d) => zoneSuffix(d, zoneDevices(d, list.value)),
      power: (d) => cmd(d, "power", "toggle"),
      isOn,
    };
  },
  template: `
<div class="dev-list">
  <h3 class="heading">Devices <a href="#" @click.prevent="openAdd">+ Add</a></h3>
  <template v-if="groups.length">
    <div v-for="g in groups" :key="g.room" class="room" :data-room="g.room">
      <h3 v-if="headed" class="heading room-name">{{ g.room || "No room" }}</h3>
      <div class="card list-card">
        <div v-for="d in g.devices" :key="d.id" class="dev-row" :data-device="d.id" @click="openDevice(d.id)">
          <span class="kind" :class="{lit: iconLit(d)}"><tx-icon :name="kindIcon(d.kind)"/></span>
          <span class="dev-text">
            <span class="dev-name">{{ d.name }}</span>
            <span class="dev-status"><span class="dot" :class="dotOf(d)"></span>{{ statusLine(d) + zones(d) }}</span>
          </span>
          <button v-if="hasCap(d, 'power')" class="key" :class="{lit: d.online && isOn(d)}" aria-label="Power" @click.stop="power(d)"><tx-icon name="power"/></button>
        </div>
      </div>
    </div>
  </template>
  <section v-else class="card">
    <template v-if="!away.length">
      <h2>No devices yet.</h2>
      <p class="hint">Tap <b>+ Add</b> to search your network.</p>
    </template>
    <h2 v-else-if="S.net.checking">Looking for your devices…</h2>
    <template v-else>
      <h2>None of your devices are on this Wi-Fi.</h2>
      <p class="hint">Tap <b>+ Add</b> to search this network.</p>
    </template>
  </section>
  <template data-slot="new-found"></template>
  <template v-if="away.length">
    <h3 class="heading">Your Wi-Fi networks</h3>
    <net-places/>
  </template>
</div>`,
};
