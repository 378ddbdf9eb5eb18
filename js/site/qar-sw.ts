// The service worker that serves a whole web site from one qar archive: every GET or HEAD under
// its scope is answered from the member of that name (a folder's index.html), read by range
// requests through the reader. The archive's URL comes with the worker's own (?archive=...,
// site.qar beside it by default), so a worker the browser starts again knows it.
//
// Members read are kept as whole responses in the Cache API, under the archive's validator;
// a navigation checks once that the archive is still the same, and a new validator drops
// everything kept, so that a page never mixes members of two archives.
import { open, QarError, type Archive } from '../src/qar';

declare const self: ServiceWorkerGlobalScope;

const archiveUrl = new URL(
  new URL(self.location.href).searchParams.get('archive') ?? 'site.qar',
  self.registration.scope,
).href;
const cacheName = `qar-site ${archiveUrl}`;

// The archive opened, with the validator of the replies that opened it.
interface Opened {
  archive: Archive;
  validator: string;
}
let opening: Promise<Opened> | undefined;
// Whether the archive was opened since the last navigation: the open itself was the check.
let openedSinceNavigation = false;
// The first read brings the index of a site of some thousands of files whole: one request.
const firstRead = 256 * 1024;

function openArchive(): Promise<Opened> {
  if (opening === undefined) {
    let validator = '';
    const noting: typeof fetch = async (input, init) => {
      const response = await fetch(input, init);
      if (validator === '') validator = response.headers.get('ETag') ?? response.headers.get('Last-Modified') ?? '';
      return response;
    };
    openedSinceNavigation = true;
    opening = open(archiveUrl, { fetch: noting, firstRead }).then((archive) => ({ archive, validator }));
    // (A failed open is tried again by the next request.)
    opening.catch(() => {
      opening = undefined;
    });
  }
  return opening;
}

// The archive on the server is not the one opened.
class Replaced extends Error {}

// Forgets the archive and everything kept of it.
async function drop(): Promise<void> {
  opening = undefined;
  await caches.delete(cacheName);
}

// Asks the server whether the archive is still the one opened (one HEAD request).
async function stillSame(opened: Opened): Promise<boolean> {
  const head = await fetch(archiveUrl, { method: 'HEAD', cache: 'no-store' });
  const now = head.headers.get('ETag') ?? head.headers.get('Last-Modified') ?? '';
  return head.ok && now === opened.validator;
}

const types: Record<string, string> = {
  html: 'text/html; charset=utf-8', htm: 'text/html; charset=utf-8', css: 'text/css; charset=utf-8',
  js: 'text/javascript; charset=utf-8', mjs: 'text/javascript; charset=utf-8',
  json: 'application/json', map: 'application/json', txt: 'text/plain; charset=utf-8',
  xml: 'application/xml', svg: 'image/svg+xml', png: 'image/png', jpg: 'image/jpeg',
  jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', avif: 'image/avif', ico: 'image/x-icon',
  woff: 'font/woff', woff2: 'font/woff2', ttf: 'font/ttf', otf: 'font/otf', wasm: 'application/wasm',
  pdf: 'application/pdf', mp4: 'video/mp4', webm: 'video/webm', mp3: 'audio/mpeg', ogg: 'audio/ogg',
  wav: 'audio/wav',
};

function typeOf(name: string): string {
  const dot = name.lastIndexOf('.');
  const slash = name.lastIndexOf('/');
  if (dot <= slash) return 'application/octet-stream';
  return types[name.slice(dot + 1).toLowerCase()] ?? 'application/octet-stream';
}

function page(status: number, text: string): Response {
  const escaped = text.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
  return new Response(`<!doctype html><meta charset="utf-8"><title>${status}</title><p>${escaped}</p>\n`, {
    status,
    headers: { 'Content-Type': 'text/html; charset=utf-8' },
  });
}

// The member's whole bytes: kept, or read (checked against its CRC-32C, the request carrying the
// archive's validator) and kept. `checkKept`: a member kept is served only once the server says
// the archive is the same (a navigation's one question).
async function memberBytes(opened: Opened, name: string, checkKept: boolean): Promise<Uint8Array> {
  const key = new URL(encodeURI(name), self.registration.scope).href;
  const cache = await caches.open(cacheName);
  const kept = await cache.match(key);
  if (kept !== undefined && kept.headers.get('X-Qar-Validator') === opened.validator) {
    if (checkKept && !(await stillSame(opened))) throw new Replaced();
    return new Uint8Array(await kept.arrayBuffer());
  }
  const bytes = await opened.archive.read(name);
  await cache.put(key, new Response(bytes.slice(), { headers: { 'X-Qar-Validator': opened.validator } }));
  return bytes;
}

// One range "bytes=first-last", "bytes=first-" or "bytes=-count" of `size` bytes: [start, end),
// or null when it cannot be met (416); undefined for a header this answers whole.
function rangeOf(header: string | null, size: number): [number, number] | null | undefined {
  if (header === null) return undefined;
  const match = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (match === null || (match[1] === '' && match[2] === '')) return undefined;
  if (match[1] === '') {
    const count = Math.min(Number(match[2]), size);
    return count > 0 ? [size - count, size] : null;
  }
  const start = Number(match[1]);
  const end = match[2] === '' ? size : Math.min(Number(match[2]) + 1, size);
  return start < size && start < end ? [start, end] : null;
}

// The member `path` names, as the answer to `request`. A navigation checks that the archive is
// still the one opened, once: by the open itself, by the member's read (which sends the
// validator), or by a HEAD before a kept member is served; an archive replaced since is dropped
// with all that was kept, and the page comes from the new one. A page's other requests are
// never checked again, so that its members all come from one archive.
async function answer(request: Request, path: string, url: URL): Promise<Response> {
  const navigation = request.mode === 'navigate';
  for (let attempt = 0; ; ++attempt) {
    let opened: Opened;
    try {
      opened = await openArchive();
    } catch (error) {
      return page(502, `The site's archive could not be read: ${(error as Error).message}`);
    }
    const checked = openedSinceNavigation;
    if (navigation) openedSinceNavigation = false;
    let name = path === '' || path.endsWith('/') ? `${path}index.html` : path;
    if (!opened.archive.has(name)) {
      if (opened.archive.has(`${name}/index.html`)) {
        return Response.redirect(`${url.origin}${url.pathname}/${url.search}`, 301);
      }
      if (!opened.archive.has('404.html')) return page(404, `Not found: ${path}`);
      name = '404.html';
    }
    const status = name === '404.html' && name !== path ? 404 : 200;
    let bytes: Uint8Array;
    try {
      bytes = await memberBytes(opened, name, navigation && !checked);
    } catch (error) {
      const replaced = error instanceof Replaced || (error instanceof QarError && error.reason === 'replaced');
      if (navigation && replaced && attempt === 0) {
        await drop();
        continue;
      }
      const why = error instanceof QarError ? error.message : String(error);
      return page(502, replaced ? `${name}: the site's archive was replaced while this page loaded; reload it` : `${name}: ${why}`);
    }
    return member(request, name, status, bytes);
  }
}

// The response for a member's bytes: whole, or the range asked for.
function member(request: Request, name: string, status: number, bytes: Uint8Array): Response {
  const headers: Record<string, string> = { 'Content-Type': typeOf(name), 'Accept-Ranges': 'bytes' };
  const range = status === 200 ? rangeOf(request.headers.get('Range'), bytes.length) : undefined;
  if (range === null) {
    return new Response(null, { status: 416, headers: { 'Content-Range': `bytes */${bytes.length}` } });
  }
  const [start, end] = range ?? [0, bytes.length];
  headers['Content-Length'] = String(end - start);
  if (range !== undefined) headers['Content-Range'] = `bytes ${start}-${end - 1}/${bytes.length}`;
  const body = request.method === 'HEAD' ? null : bytes.slice(start, end);
  return new Response(body, { status: range !== undefined ? 206 : status, headers });
}

// The index and the front page are fetched while the worker installs (the loader waits for it
// anyway), so that the page loaded again through it comes at once.
self.addEventListener('install', (event) => {
  void self.skipWaiting();
  event.waitUntil(openArchive().then((opened) => memberBytes(opened, 'index.html', false)).catch(() => undefined));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  const scope = new URL(self.registration.scope);
  // Other origins, other folders, other methods, the archive and the worker pass untouched.
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return;
  if (request.method !== 'GET' && request.method !== 'HEAD') return;
  if (url.href.split('#')[0] === archiveUrl || url.pathname === self.location.pathname) return;
  let path: string;
  try {
    path = url.pathname.slice(scope.pathname.length).split('/').map(decodeURIComponent).join('/');
  } catch {
    return;  // (a path that is no UTF-8: the server's to answer)
  }
  event.respondWith(answer(request, path, url));
});
