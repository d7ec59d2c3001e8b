// parts/receiver/speakers.js: the `speaker-panel` component: where the
// sound plays (the main room, its zones or everywhere), the speaker sets A
// and B, and each speaker's mute and level. Runs on the page's one thread.

const SpeakerPanel = {
  components: { TxIcon },
  props: { rx: Object, flat: Boolean },
  setup(props) {
    const moving = Vue.ref(false);
    const sp = Vue.computed(() => capOf(props.rx, "speakers") || {});
    const zones = Vue.computed(() =>
      listedDevices(S.devices, S.net).filter((d) => props.rx && d.parent === props.rx.id && hasCap(d, "power"))
    );
    const choices = Vue.computed(() => playsInChoices(props.rx, zones.value));
    const where = Vue.computed(() => playsIn(props.rx, zones.value));
    const sets = Vue.computed(() =>
      ["a", "b"].filter((k) => typeof sp.value[k] === "string" && sp.value[k] !== "").map((k) => ({
        id: k,
        on: sp.value[k] === "01",
      }))
    );
    const channels = Vue.computed(() => speakerChannels(sp.value));

    // Runs the commands of the choice in order, each after the previous
    // one answered, on the records as they are then.
    async function choose(id) {
      if (moving.value) return;
      moving.value = true;
      try {
        for (const step of playsInPlan(props.rx, zones.value, id)) {
          await cmd(S.devices[step.id], step.cap, step.action, step.value);
        }
      } finally {
        moving.value = false;
      }
    }

    return {
      sp, zones, choices, where, sets, channels, moving, dbText, isNum, choose,
      setSpeakers: (s) => cmd(props.rx, "speakers", s.id, s.on ? "off" : "on"),
      reset: () => cmd(props.rx, "speakers", "reset"),
      mute: (c) => cmd(props.rx, "speakers", "mute", c.id),
      nudge: (c, dir) => cmd(props.rx, "speakers", "nudge", c.id + ":" + dir),
      atMin: (c) => isNum(c.min) && c.level <= c.min,
      atMax: (c) => isNum(c.max) && c.level >= c.max,
    };
  },
  template: `
<section :class="flat ? 'rx-flat-panel' : 'card'" data-panel="speakers">
  <h2 v-if="!flat" class="heading">Speakers</h2>
  <template v-if="zones.length">
    <p class="rx-sub-head">Plays in</p>
    <div class="rx-seg">
      <button v-for="c in choices" :key="c.id" :class="{on: where === c.id}" :aria-pressed="String(where === c.id)" :disabled="moving" @click="choose(c.id)">{{ c.label }}</button>
    </div>
  </template>
  <div v-if="sets.length" class="rx-row">
    <button v-for="s in sets" :key="s.id" class="btn" :class="{on: s.on}" :aria-pressed="String(!!s.on)" @click="setSpeakers(s)">Speakers {{ s.id.toUpperCase() }} {{ s.on ? "on" : "off" }}</button>
  </div>
  <template v-if="channels.length">
    <p class="rx-sub-head">Each speaker <a v-if="sp.levels" href="" @click.prevent="reset">Reset levels</a></p>
    <div v-for="c in channels" :key="c.id" class="rx-speaker" :data-channel="c.id">
      <button v-if="sp.mute" class="key" :class="{lit: !c.muted}" :aria-label="'Mute ' + c.name" :aria-pressed="String(!!c.muted)" @click="mute(c)"><tx-icon name="power"/></button>
      <span class="rx-speaker-name">{{ c.name }}<small v-if="c.muted"> off</small></span>
      <template v-if="isNum(c.level)">
        <button class="key" :disabled="atMin(c)" :aria-label="c.name + ' down'" @click="nudge(c, '-')">−</button>
        <span class="rx-speaker-level">{{ dbText(c.level) }}</span>
        <button class="key" :disabled="atMax(c)" :aria-label="c.name + ' up'" @click="nudge(c, '+')">+</button>
      </template>
    </div>
  </template>
  <p v-else class="hint">The receiver didn't report its speakers.</p>
  <p v-if="sp.limited" class="hint">Your receiver lets apps change only the center and subwoofer levels. Set the other speakers in the receiver's own Speaker Setup menu.</p>
  <p v-if="sp.levels" class="hint">Level changes last until the receiver is turned off.</p>
</section>`,
};
