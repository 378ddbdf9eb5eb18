// The service worker that serves a whole web site from one qar archive: every GET or HEAD under
// its scope is answered from the member of that name (a folder's index.html), read by range
// requests through the reader. The archive's URL comes with the worker's own (?archive=...,
// site.qar beside it by default), so a worker the browser starts again knows it.
//
// Members read are kept as whole responses in the Cache API, under the archive's validator;
// a navigation checks once that the archive is still the same, and a new validator drops
// everything kept, so that a page never mixes members of two archives.
import { open, QarError, type Archive } from '../src/qar';
import { pageNeeds, pathUnder } from './page-needs';

declare const self: ServiceWorkerGlobalScope;

const settings = new URL(self.location.href).searchParams;
const archiveUrl = new URL(settings.get('archive') ?? 'site.qar', self.registration.scope).href;
// The member served, with a 404, for a name the archive lacks (?missing=NAME).
const missingPage = settings.get('missing') ?? '404.html';
// (The first store's keys were members' names made into paths, which folded some names into
// one key; it is dropped as this worker starts.)
const cacheName = `qar-site 2 ${archiveUrl}`;
void caches.delete(`qar-site ${archiveUrl}`).catch(() => undefined);

// The Cache API's key of a member: every name its own, never a path that the URL parser would
// fold (dot segments, `%2F`, `?` and `#` in a name), and never the archive's own URL.
function keyOf(name: string): string {
  return `${self.registration.scope}?qar-member=${encodeURIComponent(name)}`;
}

// The Cache API's store of this archive, opened once (again once dropped), and the keys it
// holds, listed once: a member never kept is read at once, without a look-up that finds
// nothing. Both start as the worker starts, beside whatever woke it.
let store: Promise<Cache> | undefined;
let keptList: Promise<Set<string>> | undefined;

function cacheStore(): Promise<Cache> {
  store ??= caches.open(cacheName);
  return store;
}

function keptKeys(): Promise<Set<string>> {
  keptList ??= cacheStore()
    .then((cache) => cache.keys())
    .then((requests) => new Set(requests.map((request) => request.url)), () => new Set<string>());
  return keptList;
}
void keptKeys();

// The archive opened, with the validator of the replies that opened it and the length of its
// first read (members within it were read with the index).
interface Opened {
  archive: Archive;
  validator: string;
  headLength: number;
}
let opening: Promise<Opened> | undefined;
// Whether the archive was opened from the server since the last navigation: the open itself
// was the check.
let openedSinceNavigation = false;
// Members up to this size are kept whole; a larger one (a video, say) is streamed from the
// server each time, a range of it read alone, so that a seek costs just its bytes.
const keptMost = 8 * 1024 * 1024;
// The first read brings the index of a site of some thousands of files whole: one request.
const firstRead = 256 * 1024;

function validatorOf(headers: Headers): string {
  return headers.get('ETag') ?? headers.get('Last-Modified') ?? '';
}

// The first read's reply is kept with the members (under the archive's own URL, which is never a
// member's: the worker lets it pass), so that a worker the browser stopped and starts again
// opens the archive without a request. The Cache API keeps no 206, so it is kept as a 200 with
// the reply's headers under other names, and given back as the 206 it was.
const keptHeaders = ['Content-Range', 'ETag', 'Last-Modified'];

async function keepHead(reply: Response): Promise<void> {
  const headers = new Headers();
  for (const name of keptHeaders) {
    const value = reply.headers.get(name);
    if (value !== null) headers.set(`X-Qar-${name}`, value);
  }
  const cache = await cacheStore();
  await cache.put(archiveUrl, new Response(await reply.arrayBuffer(), { headers }));
}

async function keptHead(): Promise<Response | undefined> {
  const kept = await (await cacheStore()).match(archiveUrl);
  if (kept === undefined) return undefined;
  const headers = new Headers();
  for (const name of keptHeaders) {
    const value = kept.headers.get(`X-Qar-${name}`);
    if (value !== null) headers.set(name, value);
  }
  return new Response(kept.body, { status: 206, headers });
}

function openArchive(): Promise<Opened> {
  if (opening === undefined) {
    let validator = '';
    let headLength = 0;
    let toKeep: Response | undefined;
    // The reader's first request is its first read: answered from what was kept, if anything.
    const openFrom = (kept: Response | undefined): Promise<Archive> => {
      let first = true;
      const noting: typeof fetch = async (input, init) => {
        const asked = first && (init?.headers as Record<string, string> | undefined)?.Range?.startsWith('bytes=0-') === true;
        if (asked) first = false;
        let response = asked ? kept : undefined;
        if (response === undefined) {
          // (The worker keeps what it reads; the browser's cache would only answer ranges with
          // revalidations and pieces of its own.)
          response = await fetch(input, { ...init, cache: 'no-store' });
          if (asked) {
            openedSinceNavigation = true;
            if (response.status === 206 && validatorOf(response.headers) !== '') toKeep = response.clone();
          }
        }
        if (asked) {
          validator = validatorOf(response.headers);
          headLength = Number(/^bytes \d+-(\d+)\//.exec(response.headers.get('Content-Range') ?? '')?.[1] ?? -1) + 1;
        }
        return response;
      };
      // Nothing kept: the archive's end (its trailer, with the checksums) is asked for beside
      // the index, so that the first page's check waits for no request of its own.
      return open(archiveUrl, { fetch: noting, firstRead, firstReadEnd: kept === undefined });
    };
    let fromKept = false;
    // (A Cache API that fails is as good as one that kept nothing.)
    opening = keptHead().catch(() => undefined).then((kept) => {
      fromKept = kept !== undefined;
      return openFrom(kept);
    }).then(
      (archive) => {
        // (Kept once it opened, since a damaged archive's first read would fail every later
        // open; not waited for, since the disk's time is not the page's.)
        if (toKeep !== undefined) keepHead(toKeep).catch(() => undefined);
        return { archive, validator, headLength };
      },
      async (error: unknown) => {
        // A kept first read whose archive was replaced since (the index's further reads say so),
        // or that fails: the server is asked.
        if (fromKept) {
          await drop();
          return openArchive();
        }
        throw error;
      },
    );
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
  recent.clear();
  recentBytes = 0;
  store = undefined;
  keptList = undefined;
  await caches.delete(cacheName);
  // (A store opened, or a list made, while the cache went would be of what it no longer holds.)
  store = undefined;
  keptList = undefined;
}

// Asks the server whether the archive is still the one opened (one HEAD request).
async function stillSame(opened: Opened): Promise<boolean> {
  const head = await fetch(archiveUrl, { method: 'HEAD', cache: 'no-store' });
  return head.ok && validatorOf(head.headers) === opened.validator;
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

// Members served lately, by key, in the order last served: a page's style sheets, scripts and
// pictures come again on every page without a look-up in the Cache API. Bounded in bytes.
const recent = new Map<string, { validator: string; bytes: Uint8Array }>();
const recentMost = 32 * 1024 * 1024;
let recentBytes = 0;

function remember(key: string, validator: string, bytes: Uint8Array): void {
  const old = recent.get(key);
  if (old !== undefined) {
    recent.delete(key);
    recentBytes -= old.bytes.length;
  }
  recent.set(key, { validator, bytes });
  recentBytes += bytes.length;
  for (const [oldest, { bytes: gone }] of recent) {
    if (recentBytes <= recentMost) break;
    recent.delete(oldest);
    recentBytes -= gone.length;
  }
}

// The member's whole bytes (never to be changed: they may be served again): kept, or read
// (checked against its CRC-32C, the request carrying the archive's validator) and kept, the
// keeping left to `keep` (the event's waitUntil) so that the answer does not wait for the
// disk. `check`: the navigation's one question is still to be asked, and bytes that cost no
// request (kept, or read with the index) are served only once the server says the archive is
// the same.
async function memberBytes(opened: Opened, name: string, check: boolean, keep: (work: Promise<unknown>) => void): Promise<Uint8Array> {
  const key = keyOf(name);
  const validator = opened.validator;
  const lately = (): Uint8Array | undefined => (recent.get(key)?.validator === validator ? recent.get(key)!.bytes : undefined);
  let bytes = lately();
  if (bytes === undefined && (await keptKeys()).has(key)) {
    const kept = await (await cacheStore()).match(key);
    if (kept !== undefined && kept.headers.get('X-Qar-Validator') === validator) bytes = new Uint8Array(await kept.arrayBuffer());
    // (A read that ended while the Cache API was asked, the install's of the front page, say.)
    bytes ??= lately();
  }
  if (bytes !== undefined) {
    if (check && !(await stillSame(opened))) throw new Replaced();
    remember(key, validator, bytes);
    return bytes;
  }
  const entry = opened.archive.find(name);
  if (check && entry !== undefined && entry.offset + entry.length <= opened.headLength && !(await stillSame(opened))) {
    throw new Replaced();
  }
  bytes = await opened.archive.read(name);
  remember(key, validator, bytes);
  const read = bytes;
  keep(
    cacheStore()
      .then((cache) => cache.put(key, new Response(read as Uint8Array<ArrayBuffer>, { headers: { 'X-Qar-Validator': validator } })))
      .then(keptKeys)
      .then((keys) => keys.add(key)),
  );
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
async function answer(request: Request, path: string, url: URL, keep: (work: Promise<unknown>) => void): Promise<Response> {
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
    let status = 200;
    if (!opened.archive.has(name)) {
      if (opened.archive.has(`${name}/index.html`)) {
        return Response.redirect(`${url.origin}${url.pathname}/${url.search}`, 301);
      }
      if (!opened.archive.has(missingPage)) return page(404, `Not found: ${path}`);
      name = missingPage;
      status = 404;
    }
    const size = opened.archive.find(name)!.length;
    let bytes: Uint8Array | undefined;
    try {
      if (size <= keptMost) {
        bytes = await memberBytes(opened, name, navigation && !checked, keep);
      } else if (navigation && !checked && !(await stillSame(opened))) {
        throw new Replaced();
      }
    } catch (error) {
      const replaced = error instanceof Replaced || (error instanceof QarError && error.reason === 'replaced');
      if (navigation && replaced && attempt === 0) {
        await drop();
        continue;
      }
      const why = error instanceof QarError ? error.message : String(error);
      return page(502, replaced ? `${name}: the site's archive was replaced while this page loaded; reload it` : `${name}: ${why}`);
    }
    if (bytes !== undefined && request.method === 'GET' && typeOf(name).startsWith('text/html')) {
      keep(preload(opened, bytes, request.url, keep));
    }
    const kept = bytes;
    const archive = opened.archive;
    // A large member streams from the server, a range of it read alone (checked when whole).
    return member(request, name, status, size, (start, end) =>
      kept !== undefined ? kept.slice(start, end) : archive.stream(name, { start, end }),
    );
  }
}

// Starts reading the members that a page (its bytes, at `pageUrl`) asks for once parsed, so
// that the page's own requests find them read or on their way.
function preload(opened: Opened, bytes: Uint8Array, pageUrl: string, keep: (work: Promise<unknown>) => void): Promise<unknown> {
  const html = new TextDecoder().decode(bytes.subarray(0, 256 * 1024));
  const reads = pageNeeds(html, pageUrl, new URL(self.registration.scope))
    .filter((name) => (opened.archive.find(name)?.length ?? Infinity) <= keptMost)
    .map((name) => memberBytes(opened, name, false, keep).catch(() => undefined));
  return Promise.all(reads);
}

// The response for a member of `size` bytes: whole, or the range asked for, its bytes from
// `body`.
function member(request: Request, name: string, status: number, size: number, body: (start: number, end: number) => BodyInit): Response {
  const headers: Record<string, string> = { 'Content-Type': typeOf(name), 'Accept-Ranges': 'bytes' };
  const range = status === 200 ? rangeOf(request.headers.get('Range'), size) : undefined;
  if (range === null) {
    return new Response(null, { status: 416, headers: { 'Content-Range': `bytes */${size}` } });
  }
  const [start, end] = range ?? [0, size];
  headers['Content-Length'] = String(end - start);
  if (range !== undefined) headers['Content-Range'] = `bytes ${start}-${end - 1}/${size}`;
  return new Response(request.method === 'HEAD' ? null : body(start, end), { status: range !== undefined ? 206 : status, headers });
}

// The index is opened while the worker installs (the loader waits for it anyway), and the front
// page's read started: the page loaded again through the worker asks for it while it is on its
// way, and shares its request.
self.addEventListener('install', (event) => {
  void self.skipWaiting();
  const keep = (work: Promise<unknown>): void => void work.catch(() => undefined);
  const started = openArchive().then((opened) => {
    memberBytes(opened, 'index.html', false, keep)
      .then((bytes) => preload(opened, bytes, new URL('index.html', self.registration.scope).href, keep))
      .catch(() => undefined);
  });
  event.waitUntil(started.catch(() => undefined));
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
  const path = pathUnder(url, scope);
  if (path === undefined) return;  // (a path that is no UTF-8: the server's to answer)
  const keep = (work: Promise<unknown>): void => {
    try {
      event.waitUntil(work.catch(() => undefined));
    } catch {
      // (The event is over: the work goes on while the worker runs.)
    }
  };
  event.respondWith(answer(request, path, url, keep));
});
