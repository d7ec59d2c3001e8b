// parts/activity-bar.js: the remote's activity bar: one-tap activities the
// hub runs, the built-in "All off", the progress of a run, and the links
// to editing and the sleep timer. Also the page's activity calls (load,
// run, store). Runs on the page's one thread; progress and the timer come
// only from S.activity and S.timer, which the live stream keeps current.

// The stored activities, null until the first load.
S.activities = null;

// The bar's own state: editing mode, the open timer card, the editor's
// working copy (null while closed) and the error text tapped away. The
// dismissal belongs to one run: it is kept across page loads (the hub
// reports the last run's error to every new page) and forgotten as soon
// as a run starts, so that the next run's failure shows again.
const ACT = Vue.reactive({ editing: false, timerOpen: false, draft: null, dismissed: store.get("actDismissed") });

function forgetDismissal() {
  ACT.dismissed = "";
  store.remove("actDismissed");
}

Vue.watch(() => !!(S.activity && S.activity.running), (running) => {
  if (running) forgetDismissal();
});

// The icons of activities and of the bar, where the page has none yet.
for (const [name, d] of Object.entries({
  tv: "M3 5h18v12H3zM8 21h8M12 17v4",
  music: "M9 18V5l11-2v13M9 18a3 3 0 1 1-6 0a3 3 0 1 1 6 0zM20 16a3 3 0 1 1-6 0a3 3 0 1 1 6 0z",
  movie: "M3 4h18v16H3zM7 4v16M17 4v16M3 8h4M3 12h4M3 16h4M17 8h4M17 12h4M17 16h4",
  game: "M6 8h12a4 4 0 0 1 4 4v1a4 4 0 0 1-7 2.6L13.5 14h-3L9 15.6A4 4 0 0 1 2 13v-1a4 4 0 0 1 4-4zM7 10v4M5 12h4M15.5 11h.01M18 13h.01",
  moon: "M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z",
  light: "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3z",
  speaker: "M6 2h12v20H6zM12 11a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7zM12 6h.01",
  pencil: "M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4",
  plus: "M12 5v14M5 12h14",
})) {
  if (!ICONS[name]) ICONS[name] = d;
}

// Loads the stored activities. A failure keeps the list as it was (none
// before the first load, which keeps the bar hidden).
async function loadActivities() {
  try {
    const r = await api("activities");
    S.activities = Array.isArray(r.activities) ? r.activities : [];
  } catch (e) {}
}

connectHooks.push(loadActivities);

// Asks the hub to run the activity of the ID ("all-off" for "All off").
async function runActivity(id) {
  buzz();
  forgetDismissal();
  try {
    await api("activities/" + encodeURIComponent(id) + "/run", { method: "POST" });
  } catch (e) {
    showError(e.message);
  }
}

// Stores one change to the activities: the list is read afresh (another
// page may have saved meanwhile, and the hub tells nobody), change maps it
// to the new list, and the whole list is stored. Rejects with the hub's
// error.
async function changeActivities(change) {
  const fresh = await api("activities");
  const list = change(Array.isArray(fresh.activities) ? fresh.activities : []);
  const r = await api("activities", { method: "PUT", body: { activities: list } });
  S.activities = Array.isArray(r.activities) ? r.activities : [];
}

const TxActivityBar = {
  components: { TxIcon, TxTimerCard, TxActivityEditor },
  setup() {
    const now = Vue.ref(Date.now());
    let tick = 0;
    Vue.onMounted(() => {
      tick = setInterval(() => (now.value = Date.now()), 15000);
    });
    Vue.onUnmounted(() => clearInterval(tick));
    // A new timer is read against a fresh clock, not one up to 15 s old.
    Vue.watch(() => S.timer, () => (now.value = Date.now()));

    const shown = Vue.computed(() => S.activities !== null && listedDevices(S.devices, S.net).length > 0);
    const list = Vue.computed(() => S.activities || []);
    const running = Vue.computed(() => (S.activity && S.activity.running ? S.activity.id : ""));
    const failed = Vue.computed(() => {
      const a = S.activity;
      if (!a || a.running || !a.error) return "";
      const text = a.name + ": " + a.error;
      return text === ACT.dismissed ? "" : text;
    });
    const timerOn = Vue.computed(() => !!(S.timer && S.timer.active));
    const left = Vue.computed(() => (timerOn.value ? timeLeft(S.timer.endsAt, now.value) : ""));

    const tap = (a) => {
      if (ACT.editing) ACT.draft = draftOf(a);
      else runActivity(a.id);
    };
    Vue.watch(() => list.value.length, (n) => {
      if (!n) ACT.editing = false;
    });
    const toggleEditing = () => {
      ACT.editing = !ACT.editing;
    };
    return {
      S, ACT, shown, list, running, failed, timerOn, left, tap, toggleEditing, activityIcon,
      runActivity,
      openNew: () => (ACT.draft = newDraft()),
      dismiss: () => {
        const text = failed.value;
        ACT.dismissed = text;
        store.set("actDismissed", text);
      },
      toggleTimer: () => (ACT.timerOpen = !ACT.timerOpen),
    };
  },
  template: `
<section v-if="shown" class="act-bar" data-part="activities">
  <div class="act-row">
    <button v-for="a in list" :key="a.id" class="act" :class="{on: running === a.id}" :data-activity="a.id" @click="tap(a)">
      <tx-icon :name="ACT.editing ? 'pencil' : activityIcon(a.icon)"/><span>{{ a.name }}</span>
    </button>
    <button v-if="!ACT.editing" class="act" :class="{on: running === 'all-off'}" data-activity="all-off" @click="runActivity('all-off')">
      <tx-icon name="power"/><span>All off</span>
    </button>
    <button v-if="ACT.editing || !list.length" class="act add" @click="openNew">
      <tx-icon name="plus"/><span>{{ ACT.editing ? "New" : "Add activity" }}</span>
    </button>
  </div>
  <div role="status" data-progress-region>
    <p v-if="running" class="act-progress" data-progress>{{ S.activity.doing || "Starting " + S.activity.name + "…" }} <span class="dim">({{ S.activity.step }}/{{ S.activity.steps }})</span></p>
  </div>
  <p v-if="!running && failed" class="act-progress failed" data-progress role="alert" @click="dismiss">{{ failed }}</p>
  <div class="act-links">
    <button v-if="list.length" class="link" @click="toggleEditing">{{ ACT.editing ? "Done" : "Edit activities" }}</button>
    <button class="link" data-timer-link @click="toggleTimer"><tx-icon name="moon"/>{{ timerOn ? "Sleep in " + left : "Sleep timer" }}</button>
  </div>
  <tx-timer-card v-if="ACT.timerOpen" :left="left"/>
  <tx-activity-editor v-if="ACT.draft"/>
</section>`,
};
