// parts/vol-row.js: the volume row of one device or zone: its label and
// level, power (zones), the jog dial, mute, "−" and "+". Each press or
// turn counts from where the previous one was headed and shows at once;
// only the newest level travels (setVolume), and the shown level waits up
// to 6 s for the device's report to catch up. Runs on the page's one
// thread.

const VOL_WAIT_MS = 6000;

const VolRow = {
  components: { TxIcon, VolDial, PowerKey },
  props: { dev: Object, label: String, showPower: Boolean },
  setup(props) {
    // The level shown while the dial turns or a sent level is on its way.
    const local = Vue.ref(null);
    const waiting = Vue.ref(false);
    const held = Vue.ref(false);
    const turning = Vue.ref(false);
    const dialOpen = Vue.ref(false);
    let waitTimer = 0;
    let releaseTimer = 0;
    let lastSent = null;

    const vol = Vue.computed(() => capOf(props.dev, "volume"));
    const range = Vue.computed(() => volRange(vol.value));
    // A device that must be paired first reports placeholders: no level,
    // and no keys to press.
    const unpaired = Vue.computed(() => needsPairing(props.dev));
    const reported = Vue.computed(() => (unpaired.value ? null : levelOf(props.dev)));
    const off = Vue.computed(() => isOff(props.dev) || unpaired.value);
    const muted = Vue.computed(() => !unpaired.value && !!(vol.value && vol.value.muted));
    const shown = Vue.computed(() =>
      (turning.value || waiting.value) && local.value !== null ? local.value : reported.value
    );
    const title = Vue.computed(() => {
      const mode = capOf(props.dev, "soundmode");
      const main = props.dev && !props.dev.parent;
      return props.label + (main && mode && mode.label ? " · " + mode.label : "");
    });
    const value = Vue.computed(() => {
      if (unpaired.value) return "";
      if (off.value) return "Off";
      if (muted.value) return "Muted";
      return shown.value === null ? "" : fmt(shown.value);
    });

    function endWait() {
      clearTimeout(waitTimer);
      waitTimer = 0;
      waiting.value = false;
    }

    // Shows the level at once and sends it; the wait for the device's
    // report runs 6 s from this send.
    function send(level) {
      local.value = level;
      lastSent = level;
      waiting.value = true;
      clearTimeout(waitTimer);
      waitTimer = setTimeout(endWait, VOL_WAIT_MS);
      setVolume(props.dev, level);
    }
    const burst = dialBurst((level) => {
      if (level !== lastSent) send(level);
    });

    // Reports are not taken while the dial is held. A report within half a
    // step of the level on its way ends the wait; the steps the device
    // reports on its way there are not shown.
    Vue.watch(reported, (level) => {
      if (held.value || !waiting.value || level === null) return;
      if (Math.abs(level - local.value) <= range.value.step / 2) endWait();
    });
    Vue.onBeforeUnmount(() => {
      clearTimeout(waitTimer);
      clearTimeout(releaseTimer);
      burst.cancel();
    });

    function step(dir) {
      const dev = props.dev;
      if (reported.value === null) {
        cmd(dev, "volume", dir > 0 ? "up" : "down", undefined, true);
        return;
      }
      const from = shown.value;
      const to = stepLevel(from, dir, range.value.step, range.value.max);
      if (to === from) return;
      send(to);
    }

    const dial = {
      grab() {
        clearTimeout(releaseTimer);
        held.value = true;
        turning.value = true;
        local.value = shown.value;
        lastSent = local.value;
      },
      turn(level) {
        local.value = level;
        burst.turn(level);
      },
      release() {
        held.value = false;
        burst.flush();
        clearTimeout(releaseTimer);
        releaseTimer = setTimeout(() => (turning.value = false), DIAL_RELEASE_MS);
      },
    };

    return {
      title, value, off, muted, shown, range, dial, dialOpen,
      hasLevel: Vue.computed(() => reported.value !== null),
      // The device the keys act on, for their names.
      name: Vue.computed(() => (props.dev ? deviceLabel(props.dev, S.devices, S.net) : "")),
      step,
      down: () => step(-1),
      up: () => step(1),
      mute: () => cmd(props.dev, "volume", "mute"),
    };
  },
  template: `
<div class="vol-row">
  <div class="vol-line">
    <span class="vol-label">{{ title }}</span>
    <span class="vol-value" data-vol-value>{{ value }}</span>
  </div>
  <div class="vol-keys">
    <power-key v-if="showPower" :dev="dev"/>
    <button v-if="hasLevel" class="key" :disabled="off" :aria-label="'Volume dial, ' + name" @click="dialOpen = true"><tx-icon name="dial"/></button>
    <button class="key" :class="{lit: muted}" :disabled="off" :aria-label="'Mute, ' + name" :aria-pressed="String(muted)" @click="mute"><tx-icon name="mute"/></button>
    <button class="key" :disabled="off" :aria-label="'Volume down, ' + name" v-repeat="down">−</button>
    <button class="key" :disabled="off" :aria-label="'Volume up, ' + name" v-repeat="up">+</button>
  </div>
  <vol-dial v-if="dialOpen" :value="shown" :max="range.max" :step="range.step" :label="label" :target="name" :muted="muted"
    @grab="dial.grab" @turn="dial.turn" @release="dial.release" @step="step" @mute="mute" @close="dialOpen = false"/>
</div>`,
};
