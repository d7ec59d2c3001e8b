// parts/light-block.js: the brightness control of a dimmable light or
// plug: "−" and "+" by 10, the level over a bar, fixed levels and power.
// Each new level shows at once and is sent; the shown level follows the
// taps for 2.5 s after the last one. Runs on the page's one thread.

const LIGHT_HOLD_MS = 2500;
const LIGHT_LEVELS = [10, 25, 50, 75, 100];

const LightBlock = {
  props: { dev: Object },
  setup(props) {
    const local = Vue.ref(null);
    let holdTimer = 0;
    Vue.onBeforeUnmount(() => clearTimeout(holdTimer));

    const b = Vue.computed(() => brightnessOf(capOf(props.dev, "brightness")));
    const on = Vue.computed(() => !isOff(props.dev));
    const shown = Vue.computed(() => (local.value !== null ? local.value : b.value.level));
    const text = Vue.computed(() => (on.value ? (shown.value === null ? "On" : Math.round(shown.value) + "%") : "Off"));
    const bar = Vue.computed(() => {
      const { min, max } = b.value;
      if (!on.value || shown.value === null || max <= 0) return 0;
      return Math.min(100, Math.max(0, (shown.value / max) * 100));
    });
    // Shows the level at once and sends it.
    function set(level) {
      local.value = level;
      clearTimeout(holdTimer);
      holdTimer = setTimeout(() => (local.value = null), LIGHT_HOLD_MS);
      cmd(props.dev, "brightness", "set", level);
    }
    return {
      on, text, bar, LIGHT_LEVELS,
      current: Vue.computed(() => (on.value && shown.value !== null ? Math.round(shown.value) : null)),
      set,
      down: () => set(lightStep(b.value, on.value, shown.value, -10)),
      up: () => set(lightStep(b.value, on.value, shown.value, 10)),
      power: () => cmd(props.dev, "power", on.value ? "off" : "on"),
    };
  },
  template: `
<div class="light-block">
  <div class="light-row">
    <button class="key" aria-label="Dimmer" @click="down">−</button>
    <div class="light-level">
      <span data-light-level>{{ text }}</span>
      <div class="bar"><div class="bar-fill" :style="{width: bar + '%'}"></div></div>
    </div>
    <button class="key" aria-label="Brighter" @click="up">+</button>
  </div>
  <div class="chips">
    <button v-for="p in LIGHT_LEVELS" :key="p" class="chip" :class="{on: current === p}" :aria-pressed="String(current === p)" @click="set(p)">{{ p }}%</button>
    <button class="chip" @click="power">{{ on ? "Turn off" : "Turn on" }}</button>
  </div>
</div>`,
};
