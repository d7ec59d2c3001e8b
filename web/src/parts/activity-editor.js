// parts/activity-editor.js: the modal editor of one activity: start from
// what is on now or from a ready-made starting point, then the name, icon,
// steps and the devices the remote uses afterwards; Save and Delete store
// the change. Runs on the page's one thread; the working copy is
// ACT.draft (activity-bar.js), dropped on a tap beside the card.

// An empty working copy for a new activity.
function newDraft() {
  return { isNew: true, id: "", name: "", icon: "tv", audio: "", video: "", steps: [], withVolumes: true };
}

// A working copy of a stored activity.
function draftOf(a) {
  return {
    isNew: false,
    id: a.id,
    name: String(a.name || ""),
    icon: String(a.icon || "tv"),
    audio: String(a.audio || ""),
    video: String(a.video || ""),
    steps: (Array.isArray(a.steps) ? a.steps : []).map((s) => Object.assign({}, s)),
    withVolumes: true,
  };
}

const TxActivityEditor = {
  components: { TxIcon },
  setup() {
    const d = Vue.computed(() => ACT.draft);
    const devList = Vue.computed(() => listedDevices(S.devices, S.net));
    const audio = Vue.computed(() => pickAudio(devList.value, S.devices, S.net, S.remote.audio));
    const video = Vue.computed(() => pickVideo(devList.value, S.devices, S.net, S.remote.video));
    const templates = Vue.computed(() => activityTemplates(audio.value, video.value));
    // The devices the remote then uses for sound and for the picture.
    const picks = Vue.computed(() => [
      { key: "audio", label: "Volume", devs: devList.value.filter((x) => hasCap(x, "volume") && !x.parent) },
      { key: "video", label: "Screen", devs: devList.value.filter((x) => hasCap(x, "nav")) },
    ]);
    const starting = Vue.computed(() => d.value.isNew && !d.value.steps.length);
    const canSave = Vue.computed(() => d.value.name.trim() !== "" && d.value.steps.length > 0);
    const busy = Vue.ref(false);

    const useNow = () => {
      const c = captureDraft(Object.values(S.devices), audio.value, video.value, d.value.withVolumes);
      Object.assign(d.value, c);
    };
    // On a started activity only the steps are taken afresh: its icon and
    // its Volume and Screen picks stay as chosen.
    const replaceSteps = () => {
      const c = captureDraft(Object.values(S.devices), audio.value, video.value, d.value.withVolumes);
      d.value.steps = c.steps;
      d.value.leftOut = c.leftOut;
    };
    const useTemplate = (t) => {
      Object.assign(d.value, JSON.parse(JSON.stringify(t)), { leftOut: [] });
    };
    const moveUp = (i) => {
      const steps = d.value.steps;
      steps.splice(i - 1, 2, steps[i], steps[i - 1]);
    };
    const remove = (i) => d.value.steps.splice(i, 1);
    const close = () => {
      ACT.draft = null;
    };
    // Stores one change; the editor closes on success and stays open with
    // what was typed when the hub refuses.
    const store = async (change, done) => {
      if (busy.value) return;
      busy.value = true;
      try {
        await changeActivities(change);
        close();
        done();
      } catch (e) {
        showError(e.message);
      } finally {
        busy.value = false;
      }
    };
    // The focus goes to the saved activity's button (the hub names a new
    // one: the last of that name).
    const save = () => {
      const mark = focusMark();
      const w = d.value;
      const act = { id: w.isNew ? "" : w.id, name: w.name.trim(), icon: w.icon, audio: w.audio, video: w.video, steps: w.steps };
      store((list) => withActivity(list, act), () => {
        showInfo('Saved "' + act.name + '"');
        const saved = (S.activities || []).filter((a) => (act.id ? a.id === act.id : a.name === act.name)).pop();
        if (saved) focusLater(() => document.querySelector('[data-activity="' + CSS.escape(saved.id) + '"]'), mark);
      });
    };
    const del = () => {
      const id = d.value.id;
      store((list) => withoutActivity(list, id), () => {});
    };
    return {
      S, d, templates, picks, starting, canSave, busy, ACTIVITY_ICONS, ICON_NAMES,
      useNow, replaceSteps, useTemplate, moveUp, remove, close, save, del,
      text: (s) => stepText(s, S.devices, S.net),
      label: (x) => deviceLabel(x, S.devices, S.net),
      leftOut: Vue.computed(() => leftOutText(d.value.leftOut)),
    };
  },
  template: `
<div class="modal" @click.self="close">
  <div class="card modal-card act-editor" role="dialog" v-dialog="close" :aria-label="d.isNew ? 'New activity' : 'Edit activity'" data-part="activity-editor">
    <h2>{{ d.isNew ? "New activity" : "Edit activity" }}</h2>
    <template v-if="starting">
      <p class="hint">Start from what's on right now, or from a ready-made one.</p>
      <button class="btn wide accent" @click="useNow">Use what's on now</button>
      <label class="tick"><input type="checkbox" v-model="d.withVolumes"> Include the volumes</label>
      <p v-if="leftOut" class="hint" role="status" data-left-out>{{ leftOut }}</p>
      <button v-for="t in templates" :key="t.name" class="btn wide act-template" @click="useTemplate(t)">
        <tx-icon :name="t.icon"/><span>{{ t.name }}</span>
      </button>
    </template>
    <template v-else>
      <label class="field">Name
        <input v-model="d.name" maxlength="40" placeholder="Movie night">
      </label>
      <div class="field">Icon</div>
      <div class="icon-choices" role="group" aria-label="Icon">
        <button v-for="i in ACTIVITY_ICONS" :key="i" class="key" :class="{lit: d.icon === i}" :aria-label="ICON_NAMES[i]" :aria-pressed="String(d.icon === i)" @click="d.icon = i"><tx-icon :name="i"/></button>
      </div>
      <div class="field">Steps <span class="dim">(in this order)</span></div>
      <ol v-if="d.steps.length" class="act-steps">
        <li v-for="(s, i) in d.steps" :key="i">
          <span class="act-step-text">{{ text(s) }}</span>
          <button v-if="i > 0" class="key small" :aria-label="'Move up: ' + text(s)" @click="moveUp(i)">↑</button>
          <button class="key small" :aria-label="'Remove: ' + text(s)" @click="remove(i)">✕</button>
        </li>
      </ol>
      <p v-else class="hint">No steps yet.</p>
      <p v-if="leftOut" class="hint" role="status" data-left-out>{{ leftOut }}</p>
      <button class="btn wide" @click="replaceSteps">Replace steps with what's on now</button>
      <label class="tick"><input type="checkbox" v-model="d.withVolumes"> Include the volumes</label>
      <div class="field">The remote then uses</div>
      <div v-for="p in picks" :key="p.key" class="pick-line">{{ p.label }}
        <select v-model="d[p.key]" :aria-label="p.label">
          <option value="">(no change)</option>
          <option v-for="x in p.devs" :key="x.id" :value="x.id">{{ label(x) }}</option>
        </select>
      </div>
      <div class="act-buttons">
        <button v-if="!d.isNew" class="btn" :disabled="busy" @click="del">Delete</button>
        <button class="btn" @click="close">Cancel</button>
        <button class="btn accent" :disabled="!canSave || busy" @click="save">Save</button>
      </div>
    </template>
  </div>
</div>`,
};
