// rules/setup.js: the Setup tab's reckoning: how long ago a time was,
// which of two versions is newer and which links from the hub may be
// followed. Pure functions: no Vue, no DOM, no clock (callers pass the
// time).

// How long before now (both Unix ms) a time was, in words: "just now",
// "12 min ago", "5 h ago" or "3 days ago"; "" for a time that does not read.
function ago(time, now) {
  const t = typeof time === "number" ? time : Date.parse(String(time || ""));
  if (!isFinite(t)) return "";
  const s = Math.max(0, (now - t) / 1000);
  if (s < 90) return "just now";
  if (s < 5400) return Math.round(s / 60) + " min ago";
  if (s < 129600) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " days ago";
}

// Whether version a is newer than version b: dot-separated parts compared
// as numbers from the first, a missing or non-numeric part counting 0.
function versionNewer(a, b) {
  const x = String(a || "").split(".");
  const y = String(b || "").split(".");
  const num = (p) => (/^\d+$/.test(p || "") ? parseInt(p, 10) : 0);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = num(x[i]) - num(y[i]);
    if (d !== 0) return d > 0;
  }
  return false;
}

// Whether the web site's copy of the page (its "version") is newer than
// this page's own version; a development copy ("dev") never is.
function siteCopyNewer(version, own) {
  return own !== "dev" && typeof version === "string" && versionNewer(version, own);
}

// Whether an address from the hub (an update's "url") may be followed:
// https, http or the Windows store's own scheme only.
function safeLink(url) {
  return /^(https?:|ms-windows-store:)/i.test(String(url || ""));
}
