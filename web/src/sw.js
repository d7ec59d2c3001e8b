// sw.js: the service worker. It keeps the page's shell files in one cache
// so that the app opens at once, and opens even when the hub cannot be
// reached (the page then shows that itself). The API and the event stream
// always go to the network and are never kept. Runs in the browser's
// worker thread; every step is an event handler.

// One cache per release (the build stamps the version), so that a new
// release's files replace the old ones rather than being served stale.
const CACHE = "tarnix-" + @@TX_VERSION@@;
const SHELL = [
  "./", "index.html", "vue.global.prod.js", "manifest.json", "icon.svg", "icon-192.png", "icon-512.png",
  "icon-maskable-512.png", "download.html",
];
const scope = new URL(self.registration.scope);
const PAGE_KEY = new URL("index.html", scope).href;

// An answer as it may be kept and given back for a page load: one that
// came through a redirect (the hub sends "index.html" on to "./") becomes
// a fresh copy of the final answer, which the browser accepts.
async function keepable(res) {
  if (!res.redirected) return res;
  return new Response(await res.blob(), { status: res.status, statusText: res.statusText, headers: res.headers });
}

self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await Promise.all(SHELL.map(async (name) => {
      const url = new URL(name, scope).href;
      const res = await fetch(url, { cache: "no-cache" });
      if (!res.ok) throw new Error(name + ": " + res.status);
      await cache.put(url, await keepable(res));
    }));
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

// Whether a page load is of the app itself ("./" or "index.html" under
// the scope, any query), whose good answer becomes the kept page.
function isAppPage(url) {
  return url.pathname === scope.pathname || url.pathname === scope.pathname + "index.html";
}

// Page loads: the network first, the kept page when it fails.
async function pageLoad(req) {
  const cache = await caches.open(CACHE);
  try {
    const res = await fetch(req);
    if (res.ok && isAppPage(new URL(req.url))) await cache.put(PAGE_KEY, await keepable(res.clone()));
    return res;
  } catch (e) {
    const kept = await cache.match(PAGE_KEY);
    if (kept) return kept;
    throw e;
  }
}

// Other files: the kept copy first, refreshed behind it from the network.
async function file(event) {
  const cache = await caches.open(CACHE);
  const kept = await cache.match(event.request);
  const fresh = fetch(event.request).then(async (res) => {
    if (kept && res.ok) await cache.put(event.request, await keepable(res.clone()));
    return res;
  });
  if (!kept) return fresh;
  event.waitUntil(fresh.catch(() => {}));
  return kept;
}

self.addEventListener("fetch", (event) => {
  const req = event.request;
  const url = new URL(req.url);
  if (req.method !== "GET" || url.origin !== scope.origin || url.pathname.includes("/api/")) return;
  event.respondWith(req.mode === "navigate" ? pageLoad(req) : file(event));
});
