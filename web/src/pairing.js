// pairing.js: choosing the hub on a hosted page, pairing this browser by
// the code that the hub shows, unpairing, and the window that shows a
// pairing code to pages already paired.

// Takes the hub address typed on a hosted page ("192.168.1.20" or
// "http://hub.example:8765"), stores its origin and connects to it.
function setHub(text) {
  let t = String(text || "").trim();
  if (!t) return;
  if (!/^https?:\/\//i.test(t)) t = "http://" + t;
  let u;
  try {
    u = new URL(t);
  } catch (e) {
    u = null;
  }
  if (!u || !u.hostname) {
    showError("That address doesn't look right");
    return;
  }
  // The URL parser drops a port that is the scheme's default, so look at
  // the typed text to tell "no port" from ":80".
  const authority = t.replace(/^https?:\/\//i, "").split(/[/?#]/)[0];
  const hostPort = authority.slice(authority.lastIndexOf("@") + 1).replace(/^\[[^\]]*\]/, "");
  if (!/:\d+$/.test(hostPort)) u.port = "8765";
  stopLive();
  S.base = u.origin;
  store.set("hub", S.base);
  S.hubIn = S.base.replace(/^https?:\/\//, "");
  S.token = store.get(tokenKey());
  S.conn = "connecting";
  connect();
}

// Asks the hub to show a code on its screen; asked again, a new one (the
// last may have expired).
async function pairStart() {
  if (S.pairStarting) return;
  S.pairStarting = true;
  try {
    await api("pair/start", { method: "POST", body: { name: deviceName() } });
    S.pairAsked = true;
    S.pairCodeIn = "";
  } catch (e) {
    showError(e.message);
  } finally {
    S.pairStarting = false;
  }
}

// Sends the typed code; on success keeps the token and connects.
async function pairFinish() {
  const code = String(S.pairCodeIn).replace(/\D/g, "");
  if (code.length !== 6) {
    showError("The code has 6 digits");
    return;
  }
  let r;
  try {
    r = await api("pair", { method: "POST", body: { code: code, name: deviceName() } });
  } catch (e) {
    showError(e.message);
    return;
  }
  if (typeof r.token !== "string" || !r.token) {
    showError("Hub answered without a token");
    return;
  }
  S.token = r.token;
  store.set(tokenKey(), r.token);
  // An earlier wrong code's warning no longer holds.
  if (S.toast && !S.toastOk) hideToast();
  S.pairAsked = false;
  S.pairCodeIn = "";
  S.conn = "connecting";
  connect();
}

// Forgets this browser's pairing, on the hub and here.
async function unpair() {
  if (!confirm("Unpair this " + WORD + " from the hub?")) return;
  try {
    await api("tokens/self", { method: "DELETE" });
  } catch (e) {}
  store.remove(tokenKey());
  S.token = "";
  stopLive();
  connect();
}

// "123456" as "123 456".
function splitCode(code) {
  const c = String(code || "");
  return c.length === 6 ? c.slice(0, 3) + " " + c.slice(3) : c;
}

const TxPairCard = {
  setup() {
    return { S, WORD, pairStart, pairFinish };
  },
  template: `
<section class="card">
  <h2>Pair this {{ WORD }}</h2>
  <p class="hint">Connected to {{ S.info.name }}. To keep strangers out, a 6-digit code appears on the hub's screen and on phones already paired.</p>
  <button class="btn wide" :class="{accent: !S.pairAsked}" :disabled="S.pairStarting" @click="pairStart">{{ S.pairAsked ? "Show a new code on the hub" : "Show a code on the hub" }}</button>
  <template v-if="S.pairAsked">
    <label class="field">Code from the hub
      <input class="code-in" v-model="S.pairCodeIn" inputmode="numeric" maxlength="7" placeholder="000000" autocomplete="one-time-code" @keydown.enter="pairFinish">
    </label>
    <button class="btn wide accent" @click="pairFinish">Pair</button>
    <p class="hint">The code appears on the hub's own screen, and on any phone already paired with it.</p>
  </template>
</section>`,
};

const TxCodeWindow = {
  setup() {
    const shown = Vue.computed(
      () => !!(S.pairCode && S.pairCode.code) && S.conn === "ok" && S.tab !== "setup" && !S.pairSeen
    );
    const close = () => {
      S.pairSeen = true;
    };
    return { S, shown, close, splitCode };
  },
  template: `
<div v-if="shown" class="modal" @click.self="close">
  <div class="card modal-card" role="dialog" v-dialog="close" :aria-label="S.pairCode.name + ' wants to pair'">
    <h2>{{ S.pairCode.name }} wants to pair</h2>
    <div class="big-code">{{ splitCode(S.pairCode.code) }}</div>
    <p class="hint">Enter this code on that device. Ignore it if you didn't ask.</p>
    <button class="btn wide" @click="close">Close</button>
  </div>
</div>`,
};
