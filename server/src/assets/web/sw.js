/* Zorvik service worker: keeps the client's files for a quick start and for
 * reloads while the computer is briefly unreachable. The API and the
 * WebSocket always go to the network. */
"use strict";

const CACHE_NAME = "zorvik-cache-v5";
const PRECACHE = [
  "/",
  "/index.html",
  "/styles.css",
  "/app.js",
  "/manifest.json",
  "/icons/icon.svg",
  "/icons/apple-touch-icon.png",
  "/icons/icon-192.png",
  "/icons/icon-512.png",
];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE_NAME)
      .then((cache) => cache.addAll(PRECACHE))
      .then(() => self.skipWaiting())
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE_NAME).map((n) => caches.delete(n))))
      .then(() => self.clients.claim())
  );
});

// The page asks for "/app.js?v=5" and "/styles.css?v=5" while the files are
// kept under their plain names: offline, a request the cache does not hold
// exactly is answered by the same file without its query.
function offlineAnswer(request) {
  return caches.match(request)
    .then((cached) => cached || caches.match(request, { ignoreSearch: true }))
    .then((cached) => cached || Promise.reject(new Error("offline")));
}

self.addEventListener("fetch", (event) => {
  const path = new URL(event.request.url).pathname;
  if (path.startsWith("/api/") || path.startsWith("/ws")) return;
  event.respondWith(
    fetch(event.request)
      .then((response) => {
        if (response.status === 200) {
          const copy = response.clone();
          caches.open(CACHE_NAME).then((cache) => cache.put(event.request, copy)).catch(() => {});
        }
        return response;
      })
      .catch(() => offlineAnswer(event.request))
  );
});
