// screens/devices/add.js: the add view: the devices found on the network
// and the add-by-address form with the chosen type's setup help. Runs on
// the page's one thread.

const AddDevice = {
  setup() {
    return {
      S, SETUP_HELP, discover, addFound, addManual, foundAdded,
      line: (f) => foundLine(f, S.drivers),
      nothing: Vue.computed(() => nothingFound(S.subnets)),
      back: () => (S.addMode = false),
    };
  },
  template: `
<div class="add-view">
  <a href="#" class="back" @click.prevent="back">Devices</a>
  <div class="heading"><h1 tabindex="-1" data-view-heading>Found on your network</h1><a href="#" @click.prevent="discover">{{ S.finding ? "Searching…" : "Search again" }}</a></div>
  <div v-if="S.found.length" class="card list-card">
    <div v-for="f in S.found" :key="f.driver + '|' + f.host + ':' + f.port" class="dev-row" :data-found="f.host">
      <span class="dev-text"><span class="dev-name">{{ f.name || f.host }}</span><span class="hint">{{ line(f) }}</span></span>
      <button class="btn" :disabled="foundAdded(f)" @click="addFound(f)">{{ foundAdded(f) ? "Added" : "Add" }}</button>
    </div>
  </div>
  <p v-else-if="!S.finding" class="hint">{{ nothing }}</p>
  <section class="card">
    <h2 class="heading">Add by address</h2>
    <label class="field">Type
      <select v-model="S.manual.driver">
        <option v-for="d in S.drivers" :key="d.kind" :value="d.kind">{{ d.label || d.kind }}</option>
      </select>
    </label>
    <label class="field">IP address
      <input v-model="S.manual.host" placeholder="192.168.1.50" inputmode="decimal" autocapitalize="off" spellcheck="false" @keydown.enter="addManual">
    </label>
    <template v-if="S.manual.driver === 'kodi'">
      <label class="field">Kodi web server username / password
        <input v-model="S.manual.user" placeholder="kodi" autocapitalize="off" autocomplete="off" spellcheck="false">
      </label>
      <input class="field-input" v-model="S.manual.password" type="password" placeholder="password" autocomplete="off" aria-label="Kodi web server password">
    </template>
    <button class="btn wide accent" @click="addManual">Add device</button>
    <p class="hint">{{ SETUP_HELP[S.manual.driver] || "" }}</p>
  </section>
</div>`,
};
