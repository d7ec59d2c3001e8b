// rules/music.js: the music-service sign-in's rules: the address the
// service returns the browser to, the redirect addresses to register, the
// Client ID check and what the card says about the linked account. Pure
// functions: no Vue, no DOM.

// The address the music service may send this page back to, for a page at
// loc ({protocol, hostname, port, pathname, origin}): the page's path with
// a final "index.html" removed and ending in "/", under the page's origin
// on https or 127.0.0.1, under http://127.0.0.1 and the page's port for
// localhost and [::1]; "" anywhere else (the service refuses plain http).
function returnAddress(loc) {
  let path = String(loc.pathname || "/").replace(/index\.html$/, "");
  if (!path.endsWith("/")) path += "/";
  if (loc.protocol === "https:" || loc.hostname === "127.0.0.1") return loc.origin + path;
  if (loc.hostname === "localhost" || loc.hostname === "[::1]") {
    return "http://127.0.0.1:" + (loc.port || "80") + path;
  }
  return "";
}

// The redirect addresses to register with the music service: the web
// site's app address and the hub's own on 127.0.0.1, with the current
// return address first when it is neither.
function redirectAddresses(siteApp, hubPort, current) {
  const list = [siteApp, "http://127.0.0.1:" + (hubPort || "8765") + "/"];
  if (current && !list.includes(current)) list.unshift(current);
  return list;
}

// The port of an origin such as "http://192.168.1.20:8765", or "" when the
// origin names none (or does not read).
function originPort(origin) {
  try {
    return new URL(origin).port;
  } catch (e) {
    return "";
  }
}

// What a typed Client ID is: "" (nothing typed), "ok" (32 hexadecimal
// digits once trimmed) or "bad".
function clientIdState(text) {
  const t = String(text || "").trim();
  if (!t) return "";
  return /^[0-9a-f]{32}$/i.test(t) ? "ok" : "bad";
}

const NO_ACCOUNT = "Spotify didn't say which account this is";

// What the card says about the linked account of a status {email, user,
// userError}: {who, note}.
function accountLines(st) {
  const who = st.email ? "Connected as " + st.email : st.user ? "Connected as " + st.user : "Connected to Spotify";
  let note = "";
  if (!st.email && st.userError) {
    const err = String(st.userError);
    if (st.user) note = "To show the email address instead of the Spotify name: " + err + ".";
    else note = err.startsWith(NO_ACCOUNT) ? err : NO_ACCOUNT + ": " + err;
  }
  return { who, note };
}

