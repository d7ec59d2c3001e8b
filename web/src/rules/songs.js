// rules/songs.js: whether a device's title and the music service's song
// name the same song. Pure functions: no Vue, no DOM.

// A song name reduced for comparing: lower case, cut before " -", " –",
// " (" or " [", every run of other than letters and digits one blank.
function songKey(name) {
  let s = String(name || "").toLowerCase();
  const cut = s.search(/\s[-–([]/);
  if (cut >= 0) s = s.slice(0, cut);
  return s.replace(/[^\p{L}\p{N}]+/gu, " ").trim();
}

// Whether two song names match: equal after songKey, or one beginning
// with the other. An empty name matches nothing.
function sameSong(a, b) {
  const x = songKey(a);
  const y = songKey(b);
  if (!x || !y) return false;
  return x === y || x.startsWith(y) || y.startsWith(x);
}

// Whether the music service's answer of what it plays (GET "spotify/now":
// "track" with "name", "device") is what the device plays: the device has
// the service's app open and reports no title, or the service plays on a
// player named after the device's model, or both name the same song.
function songMatches(dev, now) {
  const track = now && now.track;
  if (!dev || !track || !track.name) return false;
  const media = capOf(dev, "media") || {};
  const apps = capOf(dev, "apps");
  if (/spotify/i.test(String((apps && apps.current) || "")) && !media.title) return true;
  const model = String(dev.model || "").toLowerCase();
  if (model && String(now.device || "").toLowerCase().includes(model)) return true;
  return sameSong(media.title, track.name);
}

// The song's position in seconds at now (Unix ms) from an answer read at
// readAt: its progress, moving on while it plays, held within 0 and its
// duration when that is known.
function songPosition(now, readAt, at) {
  let p = (Number(now.progress) || 0) / 1000;
  if (now.playing === true) p += (at - readAt) / 1000;
  const d = (Number(now.duration) || 0) / 1000;
  if (d > 0) p = Math.min(p, d);
  return Math.max(0, p);
}
