// parts/receiver/eq.js: the `eq-panel` component: the equalizer of a
// receiver or one of its zones: the ready-made settings, one slider per
// band, and (main zone) Music Optimizer and Late night. Values moved or
// set here show at once and give way to the receiver's next tone report.
// Runs on the page's one thread.

const EqPanel = {
  props: { rx: Object, flat: Boolean },
  setup(props) {
    // "" for the main room, else the ID of the zone shown.
    const pick = Vue.ref("");
    // Band ID to the value moved or set here, until the next report.
    const local = Vue.reactive({});

    const zones = Vue.computed(() =>
      listedDevices(S.devices, S.net).filter((d) => props.rx && d.parent === props.rx.id && hasCap(d, "tone"))
    );
    const target = Vue.computed(() => (pick.value && S.devices[pick.value]) || props.rx);
    const isZone = Vue.computed(() => target.value !== props.rx);
    const tone = Vue.computed(() => capOf(target.value, "tone") || {});
    const bands = Vue.computed(() => eqBands(tone.value, isZone.value));
    const shownTone = Vue.computed(() => Object.assign({}, tone.value, local));
    const choices = Vue.computed(() =>
      [{ id: "", label: "Main room" }].concat(zones.value.map((z) => ({ id: z.id, label: zoneLabel(z, props.rx) })))
    );

    const dropLocal = () => {
      for (const k of Object.keys(local)) delete local[k];
    };
    Vue.watch(() => JSON.stringify(tone.value), dropLocal);
    Vue.watch(pick, dropLocal);

    function send(band, value) {
      return cmd(target.value, "tone", "set", band + ":" + value);
    }

    async function setting(s) {
      const dev = target.value;
      const steps = eqSteps(shownTone.value, s, bands.value);
      for (const st of steps) local[st.band] = st.value;
      for (const st of steps) await cmd(dev, "tone", "set", st.band + ":" + st.value);
    }

    return {
      pick, zones, isZone, tone, bands, shownTone, choices, EQ_SETTINGS, LATE_NIGHT, bandText, bandValue,
      settingOn: (s) => eqSettingOn(shownTone.value, s, bands.value),
      setting,
      move: (band, e) => (local[band] = Number(e.target.value)),
      letGo: (band, e) => send(band, Number(e.target.value)),
      optimizer: () => cmd(target.value, "tone", "optimizer", tone.value.optimizer ? "off" : "on"),
      lateNight: (e) => cmd(target.value, "tone", "latenight", String(e.target.value)),
    };
  },
  template: `
<section :class="flat ? 'rx-flat-panel' : 'card'" data-panel="eq">
  <h2 class="heading">Equalizer</h2>
  <div v-if="zones.length" class="rx-seg">
    <button v-for="c in choices" :key="c.id" :class="{on: pick === c.id}" :aria-pressed="String(pick === c.id)" @click="pick = c.id">{{ c.label }}</button>
  </div>
  <div class="chips rx-chips">
    <button v-for="s in EQ_SETTINGS" :key="s.name" class="btn chip" :class="{on: settingOn(s)}" :aria-pressed="String(!!settingOn(s))" @click="setting(s)">{{ s.name }}</button>
  </div>
  <p v-if="typeof tone.bass !== 'number'" class="hint">{{ isZone ? "Turn this zone on to adjust it." : "The receiver turned its equalizer off for this sound mode." }}</p>
  <template v-else>
    <label v-for="b in bands" :key="b.id" class="rx-band" :data-band="b.id">
      <span class="rx-band-name">{{ b.label }}</span>
      <input type="range" :min="b.min" :max="b.max" :step="b.step" :value="bandValue(shownTone, b.id)" :aria-label="b.label"
        @input="move(b.id, $event)" @change="letGo(b.id, $event)">
      <span class="rx-band-value">{{ bandText(bandValue(shownTone, b.id)) }}</span>
    </label>
  </template>
  <template v-if="!isZone">
    <div v-if="typeof tone.optimizer === 'boolean'" class="rx-switch-line">
      <div><b>Music Optimizer</b><p class="hint">Brings back detail in streamed and compressed music.</p></div>
      <button class="rx-switch" role="switch" :aria-checked="tone.optimizer" aria-label="Music Optimizer" :class="{on: tone.optimizer}" @click="optimizer"><span></span></button>
    </div>
    <label v-if="typeof tone.lateNight === 'number'" class="pick-line">
      <span><b>Late night</b><span class="hint"> Evens out loud moments in movies (Dolby sound).</span></span>
      <select :value="tone.lateNight" aria-label="Late night" @change="lateNight">
        <option v-for="o in LATE_NIGHT" :key="o.value" :value="o.value">{{ o.label }}</option>
      </select>
    </label>
  </template>
</section>`,
};
