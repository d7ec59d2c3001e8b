// rules/search.js: the title search: cleaning a typed title, which apps get
// the film and series look-up, what "Show it on the TV" sends and how a
// title reads. Pure functions: no Vue, no DOM.

// A typed title made safe to send: accents removed, every run of other
// than A-Z, a-z, 0-9, blank, ".", "_", "@" and "-" one blank, blanks
// collapsed, trimmed and cut to 100 characters.
function cleanTitle(text) {
  return String(text || "")
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^A-Za-z0-9 ._@-]+/g, " ")
    .replace(/ +/g, " ")
    .trim()
    .slice(0, 100);
}

// The drivers whose TVs take a typed search and a title to open ("apps"
// "search" and "open"); the others answer that they can't.
const TITLE_SEARCH_DRIVERS = ["androidtv", "googletv"];

// Whether the device's driver takes the title search.
function takesTitleSearch(dev) {
  return !!dev && TITLE_SEARCH_DRIVERS.includes(dev.driver);
}

const NOT_VIDEO = ["youtube", "spotify", "music", "kodi", "vlc", "ted"];

// Whether the app (its ID and name) is one whose search the film and series
// look-up helps: any app but video sites, music and media players.
function isVideoApp(id, name) {
  const s = (String(id || "") + " " + String(name || "")).toLowerCase();
  return !NOT_VIDEO.some((w) => s.includes(w));
}

// What "Show it on the TV" sends for a title of the list: its name, with
// the year's first four characters when another title of the list has the
// same name (ignoring case); cleaned.
function titleToOpen(title, list) {
  const name = String(title.name || "");
  const same = (list || []).filter((t) => String(t.name || "").toLowerCase() === name.toLowerCase());
  const year = String(title.year || "");
  return cleanTitle(same.length > 1 && year ? name + " " + year.slice(0, 4) : name);
}

// The lines under a title's name: facts (year, "Series" or "Movie", rating,
// running time), genres (up to three) with the score, and, opened, who made
// it ("On " for a series, "Directed by " for a film) and its status.
function titleLines(t) {
  const series = t.kind === "series";
  const facts = [t.year, series ? "Series" : "Movie", t.rated, t.runtime].filter(Boolean).join(" · ");
  const genres = (Array.isArray(t.genres) ? t.genres.slice(0, 3) : []).join(", ");
  const score = typeof t.score === "number" && t.score ? "★ " + t.score : "";
  const by = t.by ? (series ? "On " : "Directed by ") + t.by + (t.status ? " · " + t.status : "") : "";
  return { facts, genres, score, by };
}
