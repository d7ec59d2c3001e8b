// parts/receiver/presets.js: named sound presets of a receiver: the
// page's cache of each device's presets, saving, deleting and applying
// them, and the `sound-presets` component (a row of chips on the remote,
// a card with saving and editing on the device page). Applying sends one
// setting at a time, each after the previous one answered, with the
// pauses of rules/receiver.js. Runs on the page's one thread.

// Device ID to its presets as the hub last gave them, for the life of the
// page.
const presetCache = Vue.reactive({});

// Device ID to the name of the preset being applied.
const presetApplying = Vue.reactive({});

function presetsPath(dev) {
  return "devices/" + encodeURIComponent(dev.id) + "/presets";
}

// The presets of the device: the cache unless forced or empty, else the
// hub's "presets". A failure keeps the old cache, or an empty list.
async function loadPresets(dev, force) {
  if (!dev) return [];
  const id = dev.id;
  if (!force && presetCache[id]) return presetCache[id];
  try {
    const r = await api(presetsPath(dev));
    presetCache[id] = Array.isArray(r.presets) ? r.presets : [];
  } catch (e) {
    if (!presetCache[id]) presetCache[id] = [];
  }
  return presetCache[id];
}

// Reloads the device's presets, applies change to the fresh list and
// stores the result; the answer's list becomes the cache. Rejects with
// the hub's error, also when the reload fails, so that a stale list never
// replaces presets saved elsewhere.
async function changePresets(dev, change) {
  const got = await api(presetsPath(dev));
  presetCache[dev.id] = Array.isArray(got.presets) ? got.presets : [];
  const next = change(presetCache[dev.id]);
  const r = await api(presetsPath(dev), { method: "PUT", body: { presets: next } });
  presetCache[dev.id] = Array.isArray(r.presets) ? r.presets : next;
}

function presetPause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Applies the preset's values to the device, one setting at a time, and
// then says so in the toast. A failed setting shows its error and the next
// one goes on. The plan is made again after a new sound mode, whose own
// levels the preset then overrides.
async function applyPreset(dev, preset) {
  const id = dev.id;
  if (presetApplying[id]) return;
  presetApplying[id] = preset.name;
  const now = () => S.devices[id] || dev;
  const run = async (step) => {
    if (step.cap === "volume") await setVolume(now(), step.value);
    else await cmd(now(), step.cap, step.action, step.value);
    if (step.pause) await presetPause(step.pause);
  };
  try {
    let plan = applyPlan(now(), preset.values);
    if (plan.length && plan[0].key === "mode") {
      await run(plan[0]);
      plan = applyPlan(now(), preset.values).filter((s) => s.key !== "mode");
    }
    for (const step of plan) await run(step);
    showInfo(preset.name + " is on");
  } finally {
    delete presetApplying[id];
  }
}

const SoundPresets = {
  props: { dev: Object, compact: Boolean },
  setup(props) {
    const editing = Vue.ref(false);
    const saving = Vue.ref(false);
    const busy = Vue.ref(false);
    const name = Vue.ref("");
    const withVolume = Vue.ref(false);

    const list = Vue.computed(() => (props.dev && presetCache[props.dev.id]) || []);
    const shown = Vue.computed(() => list.value.filter((p) => p && typeof p.name === "string"));
    const applying = Vue.computed(() => (props.dev && presetApplying[props.dev.id]) || "");
    const volumeText = Vue.computed(() => {
      const level = levelOf(props.dev);
      return "Include the volume (" + (level === null ? "not known" : fmt(level)) + ")";
    });
    const replaces = Vue.computed(() => presetNamed(shown.value, name.value));
    const canSave = Vue.computed(() => name.value.trim() !== "" && !busy.value);
    const examples = ["Movie night", "Late night", "Music"].map((n) => '"' + n + '"').join(", ");
    const emptyHint = "Got the sound just right? Save it with a name (" + examples +
      "), then bring it all back with one tap: sound mode, bass, treble, subwoofer, speaker levels, Late Night and Music Optimizer.";

    Vue.watch(() => props.dev && props.dev.id, () => loadPresets(props.dev, false), { immediate: true });

    function on(p) {
      return !editing.value && soundMatches(props.dev, p.values);
    }

    function openSave() {
      name.value = "";
      withVolume.value = false;
      saving.value = true;
    }

    async function save() {
      const n = name.value.trim();
      if (!n || busy.value) return;
      const values = captureSound(S.devices[props.dev.id] || props.dev, withVolume.value);
      busy.value = true;
      try {
        await changePresets(props.dev, (fresh) => mergePreset(fresh, n, values));
        saving.value = false;
        showInfo('Saved "' + n + '"');
      } catch (e) {
        showError(e.message);
      } finally {
        busy.value = false;
      }
    }

    async function remove(p) {
      busy.value = true;
      try {
        await changePresets(props.dev, (fresh) => {
          const gone = presetNamed(fresh, p.name);
          return fresh.filter((q) => q !== gone);
        });
        showInfo('Deleted "' + p.name + '"');
        if (!shown.value.length) editing.value = false;
      } catch (e) {
        showError(e.message);
      } finally {
        busy.value = false;
      }
    }

    function tap(p) {
      if (editing.value) remove(p);
      else applyPreset(props.dev, p);
    }

    return {
      editing, saving, busy, name, withVolume, shown, applying, volumeText, replaces, canSave, emptyHint,
      PRESET_NAME_MAX, on, openSave, save, tap,
    };
  },
  template: `
<div v-if="compact" v-show="shown.length" class="chips rx-chips" data-presets="compact">
  <button v-for="p in shown" :key="p.name" class="btn chip" :class="{on: on(p)}" :aria-pressed="String(!!on(p))" :disabled="!!applying" @click="tap(p)">{{ p.name }}</button>
</div>
<section v-else class="card" data-presets="full">
  <h2 class="heading">Sound presets
    <a v-if="shown.length" href="" @click.prevent="editing = !editing">{{ editing ? "Done" : "Edit" }}</a>
  </h2>
  <div v-if="shown.length" class="chips rx-chips">
    <button v-for="p in shown" :key="p.name" class="btn chip" :class="{on: on(p)}" :aria-pressed="String(!!on(p))" :disabled="!!applying || busy" @click="tap(p)">{{ p.name }}{{ editing ? " ✕" : "" }}</button>
  </div>
  <p v-else class="hint">{{ emptyHint }}</p>
  <p v-if="applying" class="hint" role="status">Setting {{ applying }}…</p>
  <p v-if="editing" class="hint">Tap a preset to delete it. To change one, set the sound and save it again under the same name.</p>
  <div v-if="saving" class="rx-save-box">
    <input v-model="name" :maxlength="PRESET_NAME_MAX" placeholder="Name, e.g. Movie night" aria-label="Preset name" @keydown.enter="save">
    <label class="tick"><input type="checkbox" v-model="withVolume"> {{ volumeText }}</label>
    <p v-if="replaces" class="hint">Replaces the saved "{{ replaces.name }}".</p>
    <div class="rx-row">
      <button class="btn accent" :disabled="!canSave" @click="save">Save</button>
      <button class="btn" @click="saving = false">Cancel</button>
    </div>
  </div>
  <button v-else-if="!editing" class="btn wide" @click="openSave">Save current sound settings</button>
</section>`,
};
