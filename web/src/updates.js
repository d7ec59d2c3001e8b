// updates.js: checking for a newer hub (at each connect and every 6 h),
// installing it, and the update bar shown on every tab but Setup. Runs on
// the page's one thread; the state lives in S.

Object.assign(S, {
  upd: null, // the last answer of GET "update", or null before the first
  updChecking: false, // a forced check is on its way
  updating: false, // the hub is installing a new version
  updStuck: "", // what went wrong with the last update that never finished
  apkBusy: false, // the phone app's package is downloading
  updDismissed: store.get("updDismissed"),
});

const UPDATE_EVERY_MS = 6 * 3600 * 1000;
let updateTimer = 0;

// Asks the hub whether a newer version exists. A failure shows only when
// forced; either way the next unforced check runs 6 h later.
async function checkUpdate(forced) {
  clearTimeout(updateTimer);
  updateTimer = setTimeout(() => checkUpdate(false), UPDATE_EVERY_MS);
  try {
    const r = await api("update" + (forced ? "?force=1" : ""));
    S.upd = r;
    return r;
  } catch (e) {
    if (forced) showError(e.message);
    return null;
  }
}

// The "Check for new version" button: a forced check and, on a hosted
// page, whether the web site has a newer copy of the page itself.
async function checkNow() {
  S.updChecking = true;
  let r;
  try {
    r = await checkUpdate(true);
    if (HOSTED && (await loadNewerCopy())) return;
  } finally {
    S.updChecking = false;
  }
  if (!r) return;
  if (r.error) showError(r.error);
  else if (!r.available) showInfo("You have the newest version (" + r.current + ")");
}

// Loads the web site's copy of the page when it is newer than this one;
// true when it does.
async function loadNewerCopy() {
  let v;
  try {
    const res = await fetch("version.json?t=" + Date.now(), { cache: "no-store" });
    v = await res.json();
  } catch (e) {
    return false;
  }
  if (!v || !siteCopyNewer(v.version, APP_VERSION)) return false;
  showInfo("Loading app version " + v.version + "…");
  try {
    const regs = await navigator.serviceWorker.getRegistrations();
    await Promise.all(regs.map((reg) => reg.update().catch(() => {})));
  } catch (e) {}
  setTimeout(() => location.reload(), 800);
  return true;
}

// How long the page waits for the new version to answer before it says
// that the update did not finish.
const UPDATE_GIVE_UP_MS = 3 * 60 * 1000;

// "Update now" on a hub that replaces itself: once the hub has the new
// program it restarts; 4 s later the page asks every 2 s until the new
// version answers, then reloads. When it has not answered after about 3
// minutes the page says so and offers the update again.
async function runUpdate() {
  let r;
  try {
    r = await api("update", { method: "POST" });
  } catch (e) {
    showError(e.message);
    return;
  }
  S.updating = true;
  S.updStuck = "";
  const want = r.version || (S.upd && S.upd.latest);
  const until = Date.now() + UPDATE_GIVE_UP_MS;
  let running = S.info.version;
  const ask = async () => {
    try {
      const info = await api("info");
      if (info.version === want) {
        location.reload();
        return;
      }
      running = info.version;
    } catch (e) {}
    if (Date.now() < until) {
      setTimeout(ask, 2000);
      return;
    }
    S.updating = false;
    S.updStuck = "The update didn't finish; the hub still runs " + (running || "its old version");
    showError(S.updStuck);
  };
  setTimeout(ask, 4000);
}

// "Update now" in the phone app: the hub downloads the package, then the
// app's installer opens it.
async function updateApp() {
  S.apkBusy = true;
  try {
    await api("update/apk", { method: "POST" });
    window.TarnixApp.install();
  } catch (e) {
    showError(e.message);
  } finally {
    S.apkBusy = false;
  }
}

// Whether the bar offers the update: one is out, it does not come from the
// Store, and this very version was not dismissed.
function updateBarShown() {
  const u = S.upd;
  return !!u && u.available === true && u.how !== "store" && u.latest !== S.updDismissed;
}

// "See update": the Setup tab, scrolled to its update block.
async function seeUpdate() {
  setTab("setup");
  await Vue.nextTick();
  const block = document.querySelector(".update-block");
  if (block) block.scrollIntoView({ block: "center" });
}

function dismissUpdate() {
  S.updDismissed = S.upd.latest;
  store.set("updDismissed", S.upd.latest);
}

const TxUpdateBar = {
  setup() {
    return { S, updateBarShown, dismissUpdate, seeUpdate };
  },
  template: `
<div v-if="updateBarShown() && S.tab !== 'setup'" class="update-bar" role="status">
  <span class="update-text"><b>Version {{ S.upd.latest }} is out.</b> You have {{ S.upd.current }}.</span>
  <button class="btn small accent" @click="seeUpdate">See update</button>
  <button class="btn small" aria-label="Not now" title="Not now" @click="dismissUpdate">×</button>
</div>`,
};

connectHooks.push(() => checkUpdate(false));
