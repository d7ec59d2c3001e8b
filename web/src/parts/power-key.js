// parts/power-key.js: the power key of a device: "power" "toggle", lit and
// pressed while the device is shown on, and named after the device it
// switches. Runs on the page's one thread.

const PowerKey = {
  components: { TxIcon },
  props: { dev: Object },
  setup(props) {
    return {
      on: Vue.computed(() => shownOn(props.dev)),
      name: Vue.computed(() => "Power, " + deviceLabel(props.dev, S.devices, S.net)),
      toggle: () => cmd(props.dev, "power", "toggle"),
    };
  },
  template: `<button class="key" :class="{lit: on}" :aria-label="name" :aria-pressed="String(on)" @click.stop="toggle"><tx-icon name="power"/></button>`,
};
