// parts/volume.js: the volume queue (one absolute level request per
// device on its way; levels overtaken by newer ones are never sent) and
// the step of the phone's volume buttons. Runs on the page's one thread.

// Device ID to its queue: whether a request is on its way and the next
// level to send (null for none).
const volQueues = {};

// Device ID to the level the last button step headed for and its time.
const keyAims = {};

// Queues an absolute level for the device. The newest level waiting is
// sent when the request on its way ends; the answer's record is put in
// place and a failure goes to the toast, after which the queue goes on.
async function setVolume(dev, level) {
  if (!dev) return;
  const q = volQueues[dev.id] || (volQueues[dev.id] = { busy: false, next: null });
  q.next = level;
  if (q.busy) return;
  q.busy = true;
  try {
    while (q.next !== null) {
      const value = q.next;
      q.next = null;
      const seen = deviceUpdates[dev.id] || 0;
      try {
        const r = await api("devices/" + encodeURIComponent(dev.id) + "/volume",
          { method: "POST", body: { action: "set", value: value } });
        putAnswerDevice(dev.id, r, seen);
      } catch (e) {
        showError(e.message);
      }
    }
  } finally {
    q.busy = false;
  }
}

// One step ("up" or "down") of the phone's volume buttons: a relative
// step for a device without a level, else one step from where the last
// step headed (under 2.5 s ago) or from the reported level.
function stepVolume(dev, dir) {
  if (!dev) return;
  const level = levelOf(dev);
  if (level === null) {
    cmd(dev, "volume", dir);
    return;
  }
  const r = volRange(capOf(dev, "volume"));
  const now = Date.now();
  const aim = stepAim(keyAims[dev.id], now, level, dir === "up" ? 1 : -1, r.step, r.max);
  keyAims[dev.id] = { level: aim.to, at: now };
  if (aim.to !== aim.from) setVolume(dev, aim.to);
}
