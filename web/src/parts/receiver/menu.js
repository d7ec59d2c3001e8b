// parts/receiver/menu.js: the `receiver-menu` component: the receiver's
// own network-service menus (service chips, the list head, the search box
// and the list with its "more" button) while it plays its network input.
// Texts from the receiver are shown as text. Runs on the page's one thread.

Object.assign(ICONS, {
  note: "M9 18V5l11-2v13M9 18a3 3 0 1 1-6 0a3 3 0 1 1 6 0zM20 16a3 3 0 1 1-6 0a3 3 0 1 1 6 0z",
  search: "M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM16 16l5 5",
  folder: "M3 6h6l2 2h10v11H3z",
  arrow: "M9 5l7 7l-7 7",
});

const ReceiverMenu = {
  components: { TxIcon },
  props: { rx: Object },
  setup(props) {
    const text = Vue.ref("");
    const browse = Vue.computed(() => capOf(props.rx, "browse") || {});
    const services = Vue.computed(() => {
      const list = Array.isArray(browse.value.services) ? browse.value.services : [];
      return list.filter((s) => s && typeof s.id === "string");
    });
    const head = Vue.computed(() => menuHead(browse.value));
    const items = Vue.computed(() => menuItems(browse.value));
    const send = (action, value) => cmd(props.rx, "browse", action, value);

    Vue.onMounted(() => send("refresh"));

    return {
      text, browse, services, head, items, send,
      emptyText: Vue.computed(() => menuEmptyText(browse.value)),
      moreText: Vue.computed(() => menuMoreText(browse.value)),
      iconOf: (it) => (it.kind === "play" ? "note" : it.kind === "search" ? "search" : "folder"),
      search() {
        const t = text.value.trim();
        if (t) send("type", t);
      },
      // Heard text goes into the box; a final one is sent at once.
      heard(t, final) {
        text.value = t;
        if (final && t.trim()) send("type", t.trim());
      },
    };
  },
  template: `
<section class="card" data-panel="menu">
  <h2 class="heading">{{ browse.service || "Network music" }}</h2>
  <div v-if="services.length" class="chips rx-chips">
    <button v-for="s in services" :key="s.id" class="btn chip" :class="{on: s.name === browse.service}" :aria-pressed="String(s.name === browse.service)" @click="send('service', s.id)">{{ s.name }}</button>
  </div>
  <div class="rx-menu-head">
    <template v-if="!browse.top">
      <button class="btn" @click="send('back')">back</button>
      <button class="btn" @click="send('top')">top menu</button>
    </template>
    <button class="rx-menu-title" @click="send('refresh')"><b>{{ head.title }}</b><span v-if="head.below" class="hint">{{ head.below }}</span></button>
  </div>
  <div v-if="browse.keyboard" class="rx-row">
    <input v-model="text" placeholder="Type to search" :aria-label="'Search ' + (browse.service || 'network music')" @keydown.enter="search">
    <mic-btn @heard="heard"/>
    <button class="btn" @click="search">Search</button>
  </div>
  <template v-if="!browse.playing">
    <button v-for="it in items" :key="it.i" class="rx-menu-item" @click="send('open', it.i)">
      <tx-icon :name="iconOf(it)"/><span>{{ it.name }}</span><tx-icon v-if="it.kind !== 'play'" name="arrow"/>
    </button>
    <p v-if="!items.length && emptyText" class="hint">{{ emptyText }}</p>
    <button v-if="moreText" class="btn wide" @click="send('more')">{{ moreText }}</button>
  </template>
</section>`,
};
