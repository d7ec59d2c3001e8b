// parts/group-vol.js: one volume for all zones of a receiver that are on:
// the dial and the buttons move every zone by the same amount from where
// it was (each within its own range), mute all mutes or unmutes them
// together. Runs on the page's one thread; timers are the page's own.

// How long the shown level is held after a press, and after a release of
// the dial, while the zones catch up.
const GROUP_PRESS_HOLD_MS = 3000;
const GROUP_RELEASE_HOLD_MS = 4000;

// The zones of a receiver the joint volume moves: the receiver and its
// zones with "volume" that are online, report a level and are on.
function jointZones(dev, devices) {
  if (!dev) return [];
  const zones = [dev].concat(Object.values(devices || {}).filter((d) => d && d.parent === dev.id && hasCap(d, "volume")));
  return zones.filter((z) => !isOff(z) && levelOf(z) !== null);
}

const GroupVol = {
  components: { TxIcon, VolDial },
  props: { dev: Object },
  setup(props) {
    const zones = Vue.computed(() => jointZones(props.dev, S.devices));
    // The lead's level shown while held (null: the lead's report).
    const local = Vue.ref(null);
    const dialOpen = Vue.ref(false);
    // Zone ID to the level it was last sent, while the hold runs.
    let aims = {};
    let holdTimer = 0;
    // The zones' levels at the grab, and whether the touch turned.
    let starts = [];
    let turned = false;

    const lead = Vue.computed(() => zones.value[0] || null);
    const range = Vue.computed(() => volRange(capOf(lead.value, "volume")));
    const shown = Vue.computed(() => (local.value !== null ? local.value : levelOf(lead.value)));
    const allMuted = Vue.computed(() => zones.value.length > 0 && zones.value.every((z) => capOf(z, "volume").muted === true));
    const count = Vue.computed(() => zones.value.length);
    const title = Vue.computed(() =>
      "Volume" + (count.value === 2 ? " · both zones" : count.value > 2 ? " · all " + count.value + " zones" : "")
    );
    const dialLabel = Vue.computed(() => (count.value === 2 ? "Both zones" : count.value > 2 ? "All zones" : "Volume"));
    const value = Vue.computed(() => (allMuted.value ? "Muted" : fmt(shown.value)));
    // What the keys act on, for their names: the zones, or the one device.
    const target = Vue.computed(() =>
      count.value === 2 ? "both zones" : count.value > 2 ? "all zones" : String((lead.value && lead.value.name) || "")
    );

    function holdFor(ms) {
      clearTimeout(holdTimer);
      holdTimer = setTimeout(() => {
        holdTimer = 0;
        local.value = null;
        aims = {};
      }, ms);
    }
    // Sends each zone its level where that differs from where the zone was
    // last sent (its report when nothing is on its way): a level that
    // goes back to the report while another is still travelling is sent.
    function sendAll(list, levels) {
      list.forEach((z, i) => {
        const from = aims[z.id] !== undefined ? aims[z.id] : levelOf(z);
        aims[z.id] = levels[i];
        if (levels[i] !== from) setVolume(z, levels[i]);
      });
    }
    const burst = dialBurst((level) => {
      sendAll(starts.map((s) => s.zone), jointLevels(starts, level));
    });
    Vue.onBeforeUnmount(() => {
      clearTimeout(holdTimer);
      burst.cancel();
    });

    function step(dir) {
      const list = zones.value;
      if (!list.length) return;
      const levels = list.map((z) => {
        const r = volRange(capOf(z, "volume"));
        const from = holdTimer && aims[z.id] !== undefined ? aims[z.id] : levelOf(z);
        return stepLevel(from, dir, r.step, r.max);
      });
      local.value = levels[0];
      sendAll(list, levels);
      holdFor(GROUP_PRESS_HOLD_MS);
    }
    const dial = {
      grab() {
        const running = !!holdTimer;
        clearTimeout(holdTimer);
        holdTimer = 0;
        if (!running) aims = {};
        turned = false;
        starts = zones.value.map((z) => {
          const r = volRange(capOf(z, "volume"));
          return { zone: z, start: aims[z.id] !== undefined ? aims[z.id] : levelOf(z), step: r.step, max: r.max };
        });
        if (starts.length) local.value = starts[0].start;
      },
      turn(level) {
        turned = true;
        local.value = level;
        burst.turn(level);
      },
      release() {
        if (!turned) {
          burst.cancel();
          local.value = null;
          return;
        }
        burst.flush();
        holdFor(GROUP_RELEASE_HOLD_MS);
      },
    };
    function muteAll() {
      const to = !allMuted.value;
      for (const z of zones.value) {
        if ((capOf(z, "volume").muted === true) !== to) cmd(z, "volume", "mute");
      }
    }
    return {
      zones, title, dialLabel, target, value, shown, range, allMuted, dial, dialOpen, step, muteAll,
      down: () => step(-1),
      up: () => step(1),
    };
  },
  template: `
<div v-if="zones.length" class="vol-row group-vol">
  <div class="vol-line">
    <span class="vol-label">{{ title }}</span>
    <span class="vol-value" data-vol-value>{{ value }}</span>
  </div>
  <div class="vol-keys">
    <button class="key" :aria-label="dialLabel + ' dial'" @click="dialOpen = true"><tx-icon name="dial"/></button>
    <button class="key" :class="{lit: allMuted}" :aria-label="'Mute, ' + target" :aria-pressed="String(allMuted)" @click="muteAll"><tx-icon name="mute"/></button>
    <button class="key" :aria-label="'Volume down, ' + target" v-repeat="down">−</button>
    <button class="key" :aria-label="'Volume up, ' + target" v-repeat="up">+</button>
  </div>
  <vol-dial v-if="dialOpen" :value="shown" :max="range.max" :step="range.step" :label="dialLabel" :target="target" :muted="allMuted"
    @grab="dial.grab" @turn="dial.turn" @release="dial.release" @step="step" @mute="muteAll" @close="dialOpen = false"/>
</div>`,
};
