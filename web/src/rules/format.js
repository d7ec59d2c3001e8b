// rules/format.js: how numbers and times read on the page. Pure functions
// (no Vue, no DOM), safe to call from anywhere.

// "—" for a missing or non-numeric value, an integer as it is, any other
// number with one decimal.
function fmt(n) {
  if (typeof n !== "number" || !isFinite(n)) return "—";
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

// A time in seconds as h:mm:ss, or m:ss under an hour; "" when unknown.
function fmtTime(sec) {
  if (typeof sec !== "number" || !isFinite(sec)) return "";
  const t = Math.max(0, Math.floor(sec));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = String(t % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + s : m + ":" + s;
}
