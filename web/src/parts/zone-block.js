// parts/zone-block.js: one device or zone of the sound device: its volume
// row, the source list and (main device) the sound-mode list, and the
// hint for a zone that follows a main room that is switched off. Runs on
// the page's one thread.

// The entries of a list capability ("input", "soundmode"): its options by
// name, led by the current entry's label when the current ID is not among
// them.
function choiceList(c) {
  const options = c && Array.isArray(c.options) ? c.options : [];
  const list = options.map((o) => ({ id: String(o.id), name: String(o.name || o.id) }));
  const current = c && c.current !== undefined && c.current !== null ? String(c.current) : "";
  if (!list.some((o) => o.id === current)) list.unshift({ id: current, name: (c && c.label) || "—" });
  return { list, current };
}

const ZoneBlock = {
  components: { VolRow },
  props: { dev: Object, parent: Object, label: String },
  setup(props) {
    const input = Vue.computed(() => capOf(props.dev, "input"));
    const mode = Vue.computed(() => (props.parent ? null : capOf(props.dev, "soundmode")));
    const sources = Vue.computed(() => choiceList(input.value));
    const modes = Vue.computed(() => choiceList(mode.value));
    const off = Vue.computed(() => isOff(props.dev) || needsPairing(props.dev));
    const mainOffHint = Vue.computed(() =>
      !!props.parent && !off.value && !!input.value && String(input.value.current) === "80" && isOff(props.parent)
    );
    return {
      input, mode, sources, modes, off, mainOffHint,
      // The lists of the main device and of each zone, told apart.
      name: Vue.computed(() => deviceLabel(props.dev, S.devices, S.net)),
      pick: (cap, e) => cmd(props.dev, cap, "set", e.target.value),
    };
  },
  template: `
<div class="zone-block">
  <vol-row :dev="dev" :label="label" :show-power="!!parent"/>
  <label v-if="input" class="pick-line"><span>Source</span>
    <select :disabled="off" :value="sources.current" :aria-label="'Source, ' + name" @change="pick('input', $event)">
      <option v-for="o in sources.list" :key="o.id" :value="o.id">{{ o.name }}</option>
    </select>
  </label>
  <label v-if="mode" class="pick-line"><span>Sound mode</span>
    <select :disabled="off" :value="modes.current" :aria-label="'Sound mode, ' + name" @change="pick('soundmode', $event)">
      <option v-for="o in modes.list" :key="o.id" :value="o.id">{{ o.name }}</option>
    </select>
  </label>
  <p v-if="mainOffHint" class="hint">With the main room off, pick a source for this zone, like NET or Bluetooth.</p>
</div>`,
};
