// titles.js: the search box of a TV app. The TV runs its own search, and
// for video apps the page also looks the title up among films and series,
// so that the user can pick the exact one for the TV to open. Runs on the
// page's one thread.

// Icons of the search, music and Setup pieces, on the 24-unit grid.
Object.assign(ICONS, {
  mic: "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21",
  note: "M9 18V5l11-2v13M9 18a3 3 0 1 1-6 0a3 3 0 1 1 6 0zM20 16a3 3 0 1 1-6 0a3 3 0 1 1 6 0z",
  folder: "M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
  plus: "M12 5v14M5 12h14",
  chevron: "M9 6l6 6l-6 6",
  back: "M15 6l-6 6l6 6",
  bitcoin: "M9 4v16M12 4v2M12 18v2M7 6h7a3 3 0 0 1 0 6H7M7 12h8a3 3 0 0 1 0 6H7",
});

// Whether a device shows the title search: one whose driver takes it, with
// "apps", and shown on (online, on and paired).
function titleSearchShown(dev) {
  return takesTitleSearch(dev) && hasCap(dev, "apps") && shownOn(dev);
}

const AppSearch = {
  components: { TxIcon, MicBtn },
  props: { dev: Object, typing: Boolean },
  setup(props) {
    const text = Vue.ref("");
    const input = Vue.ref(null);
    const looking = Vue.ref(""); // the text being looked up
    const titles = Vue.ref([]);
    const listed = Vue.ref(false);
    const open = Vue.ref(-1);
    const apps = Vue.computed(() => capOf(props.dev, "apps") || {});
    const shown = Vue.computed(() => titleSearchShown(props.dev));
    const appName = Vue.computed(() => {
      const n = apps.value.currentName;
      return n && n !== "Home" ? String(n) : "your TV";
    });

    const search = async () => {
      const q = cleanTitle(text.value);
      if (!q) return;
      if (input.value) input.value.blur();
      const a = apps.value;
      cmd(props.dev, "apps", "search", q);
      // Every search drops the list of the one before, also where this app
      // gets no list of its own.
      looking.value = "";
      titles.value = [];
      open.value = -1;
      listed.value = false;
      if (!isVideoApp(a.current, a.currentName)) return;
      looking.value = q;
      listed.value = true;
      try {
        const r = await api("lookup?q=" + encodeURIComponent(q));
        if (looking.value === q) titles.value = Array.isArray(r.titles) ? r.titles : [];
      } catch (e) {}
      if (looking.value === q) looking.value = "";
    };

    const showOnTV = (t) => {
      cmd(props.dev, "apps", "open", titleToOpen(t, titles.value));
      showInfo("Finding " + t.name + (t.year ? " (" + t.year + ")" : "") + " on the TV");
    };

    const typeOnScreen = () => {
      const t = text.value.trim();
      if (!t) {
        showError("Enter the words first");
        return;
      }
      cmd(props.dev, "text", "send", t);
      text.value = "";
    };

    const heard = (t, final) => {
      text.value = t;
      if (final && t) search();
    };

    const hide = () => {
      listed.value = false;
      looking.value = "";
    };
    const toggle = (i) => {
      open.value = open.value === i ? -1 : i;
    };
    return {
      text, input, looking, titles, listed, open, apps, shown, appName, search, showOnTV, typeOnScreen,
      heard, hide, toggle, titleLines,
    };
  },
  template: `
<div v-if="shown" class="app-search">
  <div class="search-row">
    <input ref="input" v-model="text" type="search" :placeholder="'Search ' + appName" :aria-label="'Search ' + appName" enterkeyhint="search" @keydown.enter="search">
    <mic-btn @heard="heard"/>
    <button class="btn" :disabled="!text.trim()" @click="search">Search</button>
  </div>
  <p v-if="apps.searchNote" class="hint">{{ apps.searchNote }}</p>
  <p v-if="typing" class="hint"><a href="" @click.prevent="typeOnScreen">Type the words into the box that's on screen instead</a></p>
  <div v-if="listed && (looking || titles.length)" class="titles">
    <h2 class="heading" v-if="looking">Looking up “{{ looking }}”…</h2>
    <h2 class="heading" v-else>Pick the one you mean <a href="" @click.prevent="hide">Hide</a></h2>
    <div v-for="(t, i) in titles" :key="i" class="title-row" :class="{open: open === i}" @click="toggle(i)">
      <img v-if="t.image" class="poster" :src="t.image" alt="" @error="$event.target.style.visibility = 'hidden'">
      <div v-else class="poster none"></div>
      <div class="title-text">
        <button type="button" class="title-name" :aria-expanded="String(open === i)">{{ t.name }}</button>
        <div class="hint">{{ titleLines(t).facts }}</div>
        <div class="hint" v-if="titleLines(t).genres || titleLines(t).score">{{ [titleLines(t).genres, titleLines(t).score].filter(Boolean).join(" · ") }}</div>
        <p class="overview">{{ t.overview }}</p>
        <template v-if="open === i">
          <p v-if="titleLines(t).by" class="hint">{{ titleLines(t).by }}</p>
          <button class="btn accent" @click.stop="showOnTV(t)">Show it on the TV</button>
        </template>
      </div>
    </div>
  </div>
</div>`,
};
