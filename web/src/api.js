// api.js: the one client of the hub's API, device commands and the
// owner's settings.

// Set when a request could not reach the hub at all; the next successful
// connect then counts as a reconnect (see connection.js).
let hubWasUnreachable = false;

// Whether a request to the hub needs the browser's local-network hint: a
// hosted page talking to a hub by a name that is neither a dotted IPv4
// address, nor a ".local" name, nor localhost.
function needsLocalHint() {
  if (!HOSTED || !S.base) return false;
  let host;
  try {
    host = new URL(S.base).hostname;
  } catch (e) {
    return false;
  }
  return !(/^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host) || host.endsWith(".local") ||
    host === "localhost");
}

// Functions called with (path, method) as each request leaves, before it
// is answered (the receiver guard watches the page's own commands).
const apiHooks = [];

// Calls the API at path (below "/api/v1/") and resolves to the answer's
// JSON. Rejects with an Error whose message is the hub's "error" text or
// the page's own text; a 401 (except on "pair") also makes the page
// unpaired, and a hub that cannot be reached turns a connected page down
// and has it connect again (its event stream may still look open, as it
// can through a short loss of the network, and would never say so).
async function api(path, opts) {
  opts = opts || {};
  const init = { method: opts.method || "GET", headers: {} };
  for (const hook of apiHooks) hook(path, init.method);
  if (opts.body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body);
  }
  if (S.token) init.headers["Authorization"] = "Bearer " + S.token;
  if (needsLocalHint()) init.targetAddressSpace = "local";
  let res;
  try {
    res = await fetch(S.base + "/api/v1/" + path, init);
  } catch (e) {
    hubWasUnreachable = true;
    if (S.conn === "ok") {
      S.conn = "down";
      retryLater(4000);
    }
    throw new Error("Can't reach the hub");
  }
  let data = {};
  try {
    data = JSON.parse(await res.text());
  } catch (e) {}
  if (data === null || typeof data !== "object") data = {};
  const said = typeof data.error === "string" && data.error ? data.error : "";
  if (res.status === 401 && path !== "pair") {
    S.conn = "unpaired";
    throw new Error(said || "Not paired with this hub");
  }
  if (res.status < 200 || res.status > 299) throw new Error(said || "Hub answered " + res.status);
  return data;
}

// Device ID + capability of the commands still on their way.
const busy = Vue.reactive({});

// Sends one command to a device. With skipIfBusy, a command is dropped
// while the previous one for the same device and capability is on its way.
async function cmd(dev, cap, action, value, skipIfBusy) {
  if (!dev) return;
  const key = dev.id + "/" + cap;
  if (skipIfBusy && busy[key]) return;
  busy[key] = true;
  buzz();
  const body = { action: action };
  if (value !== undefined && value !== null) body.value = value;
  const seen = deviceUpdates[dev.id] || 0;
  try {
    const r = await api("devices/" + encodeURIComponent(dev.id) + "/" + cap,
      { method: "POST", body: body });
    putAnswerDevice(dev.id, r, seen);
  } catch (e) {
    showError(e.message);
  } finally {
    delete busy[key];
  }
}

// Loads the owner's settings; errors leave them as they were.
async function loadSettings() {
  try {
    S.settings = await api("settings");
  } catch (e) {}
}
