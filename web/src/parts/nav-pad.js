// parts/nav-pad.js: the navigation pad of a picture device: Back and Home,
// the four arrows round "OK", Menu and the gear (Settings, or Info where
// the device has no settings key). Held arrows repeat; a repeat is dropped
// while the device's previous key is still on its way. Runs on the page's
// one thread.

const NavPad = {
  components: { TxIcon },
  props: { dev: Object },
  setup(props) {
    const keys = Vue.computed(() => {
      const nav = capOf(props.dev, "nav");
      return nav && Array.isArray(nav.keys) ? nav.keys : [];
    });
    const gear = Vue.computed(() =>
      keys.value.includes("settings") ? { key: "settings", label: "Settings", icon: "setup" } : { key: "info", label: "Info", icon: "info" }
    );
    const key = (name) => cmd(props.dev, "nav", "key", name);
    const arrow = (name) => () => cmd(props.dev, "nav", "key", name, true);
    return { gear, key, up: arrow("up"), down: arrow("down"), left: arrow("left"), right: arrow("right") };
  },
  template: `
<div class="card nav-pad" role="group" :aria-label="'Keys of ' + (dev.name || dev.id)">
  <div class="nav-side">
    <button class="key side-key" @click="key('back')"><tx-icon name="back"/><span>Back</span></button>
    <button class="key side-key" @click="key('home')"><tx-icon name="home"/><span>Home</span></button>
  </div>
  <div class="pad">
    <button class="key pad-up" aria-label="Up" v-repeat="up"><tx-icon name="up"/></button>
    <button class="key pad-left" aria-label="Left" v-repeat="left"><tx-icon name="left"/></button>
    <button class="key pad-ok" @click="key('ok')">OK</button>
    <button class="key pad-right" aria-label="Right" v-repeat="right"><tx-icon name="right"/></button>
    <button class="key pad-down" aria-label="Down" v-repeat="down"><tx-icon name="down"/></button>
  </div>
  <div class="nav-side">
    <button class="key side-key" @click="key('menu')"><tx-icon name="menu"/><span>Menu</span></button>
    <button class="key side-key" data-gear @click="key(gear.key)"><tx-icon :name="gear.icon"/><span>{{ gear.label }}</span></button>
  </div>
</div>`,
};
