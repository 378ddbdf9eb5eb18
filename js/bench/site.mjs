// The rows of a web site served from one archive by the service worker, side by side with the
// same site served as files, in headless Chromium on nginx behind tools/delay-proxy (20 ms added
// to each round trip): the first visit of the front page (the worker installed, the index not yet
// kept), next pages of the same visit (and through a worker that does nothing but each page's
// range request, beside them), and the requests of a reload. Prints one JSON object:
// { table, failures }.
//
// Usage: node js/bench/site.mjs BIN_DIR WORK_DIR RUNS
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launch, writeSite } from '../test/browser.js';
import { benchmarkScope, projectRoot, serveFar } from '../test/support.js';

const ROUND_TRIP_MS = 20;
const PAGES = 3000;
const NEXT_PAGES = 10;
// Targets.
const FIRST_VISIT_RATIO = 1.5;
const NEXT_PAGE_RATIO = 1.0;
const RELOAD_REQUESTS = 1;
const WORKER_GZIPPED_BYTES = 15 * 1024;

const [binDir, work, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 5);

const { scope, tearDown } = benchmarkScope();

// The floor of any worker that reads each page with a request of its own: it answers a page
// with its title after one range of the archive, and does nothing else.
const floorWorker = `
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
  const page = /\\/pages\\/p(\\d+)\\.html$/.exec(new URL(event.request.url).pathname);
  if (page === null) return;
  event.respondWith(fetch('../site/site.qar', { headers: { Range: 'bytes=0-63' }, cache: 'no-store' })
    .then((reply) => reply.arrayBuffer())
    .then(() => new Response('<!doctype html><title>Page ' + page[1] + '</title><p>page ' + page[1] + '</p>',
      { headers: { 'Content-Type': 'text/html; charset=utf-8' } })));
});
`;
const floorPage = '<!doctype html><title>Front</title><p id="script">no script</p><script>' +
  "navigator.serviceWorker.register('floor-sw.js').then(() => navigator.serviceWorker.ready).then(() => {" +
  "document.getElementById('script').textContent = 'the script ran'; document.body.dataset.ranAt = Date.now(); });</script>";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const settle = () => new Promise((resolve) => setTimeout(resolve, 100));

// From a navigation to the front page's script run, in ms, as the page saw it (not when the
// benchmark's polling did).
async function frontPage(page, frontUrl) {
  const started = Date.now();
  await page.goto(frontUrl);
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran',
    null, { timeout: 60000 });
  return Number(await page.evaluate(() => document.body.dataset.ranAt)) - started;
}

// A visit in a new browser context: the front page (for the archive: the loader, the worker's
// install, the page), then the front page again with nothing kept (for the archive: the Cache
// API emptied and the worker stopped, so that it starts with no index kept; for the files: the
// browser's cache emptied), then the median of NEXT_PAGES pages opened one after another in the
// same tab.
async function visit(browser, frontUrl, pageUrl, withWorker) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const installMs = await frontPage(page, frontUrl);
    // The front page again, nothing kept but the connections, as the worker's row has them.
    const session = await context.newCDPSession(page);
    if (withWorker) {
      await page.evaluate(async () => {
        for (const name of await caches.keys()) await caches.delete(name);
      });
      await session.send('ServiceWorker.enable');
      await session.send('ServiceWorker.stopAllWorkers');
    } else {
      await session.send('Network.clearBrowserCache');
    }
    await session.detach();
    const firstMs = await frontPage(page, frontUrl);
    const next = [];
    for (let k = 1; k <= NEXT_PAGES; ++k) {
      const at = Date.now();
      await page.goto(pageUrl(k * 7));
      await page.waitForFunction((n) => document.title === `Page ${n}`, k * 7);
      next.push(Date.now() - at);
    }
    return { installMs, firstMs, nextMs: median(next), page };
  } catch (error) {
    await context.close();
    throw error;
  }
}

async function main() {
  const root = join(work, 'www');
  rmSync(root, { recursive: true, force: true });
  writeSite(join(root, 'files'), 'Hello from the site', PAGES);
  cpSync(join(projectRoot, 'js', 'dist', 'site'), join(root, 'site'), { recursive: true });
  execFileSync(join(binDir, 'qar'), ['pack', '-o', join(root, 'site', 'site.qar'), '-C', join(root, 'files'), '.']);
  mkdirSync(join(root, 'floor'));
  writeFileSync(join(root, 'floor', 'floor-sw.js'), floorWorker);
  writeFileSync(join(root, 'floor', 'index.html'), floorPage);
  const server = await serveFar(scope, root, ROUND_TRIP_MS);
  const browser = await launch(scope);
  const archive = [];
  const files = [];
  const floor = [];
  let reloadRequests = 0;
  for (let run = 0; run < runs; ++run) {
    const a = await visit(browser, `${server.url}/site/`, (k) => `${server.url}/site/pages/p${k}.html`, true);
    await settle();
    const before = server.requests().length;
    await a.page.reload();
    await a.page.waitForFunction(() => document.title.startsWith('Page'));
    await settle();
    reloadRequests = Math.max(reloadRequests, server.requests().length - before);
    await a.page.context().close();
    archive.push(a);
    const f = await visit(browser, `${server.url}/files/index.html`, (k) => `${server.url}/files/pages/p${k}.html`, false);
    await f.page.context().close();
    files.push(f);
    const w = await visit(browser, `${server.url}/floor/`, (k) => `${server.url}/floor/pages/p${k}.html`, false);
    await w.page.context().close();
    floor.push(w);
  }
  const install = [median(archive.map((r) => r.installMs)), median(files.map((r) => r.installMs))];
  const first = [median(archive.map((r) => r.firstMs)), median(files.map((r) => r.firstMs))];
  const next = [median(archive.map((r) => r.nextMs)), median(files.map((r) => r.nextMs)), median(floor.map((r) => r.nextMs))];
  const worker = gzipSync(readFileSync(join(projectRoot, 'js', 'dist', 'site', 'qar-sw.js')), { level: 9 }).length;
  const table = [
    `| a site of ${PAGES + 8} files (headless Chromium, ${ROUND_TRIP_MS} ms added to each round trip) | from one archive | as files | ratio | target |`,
    '|---|---|---|---|---|',
    `| first visit of the front page (the worker installed, no index kept) | ${first[0]} ms | ${first[1]} ms | ${(first[0] / first[1]).toFixed(2)}x | <= ${FIRST_VISIT_RATIO}x |`,
    `| very first visit, in a new browser (the loader, the worker's script and install, then the page) | ${install[0]} ms | ${install[1]} ms | ${(install[0] / install[1]).toFixed(2)}x | |`,
    `| next pages of the same visit (median of ${NEXT_PAGES}) | ${next[0]} ms | ${next[1]} ms | ${(next[0] / next[1]).toFixed(2)}x | <= ${NEXT_PAGE_RATIO.toFixed(1)}x |`,
    `| next pages through a worker that only makes each page's range request (the floor of any worker) | ${next[2]} ms | ${next[1]} ms | ${(next[2] / next[1]).toFixed(2)}x | |`,
    `| a reload: requests to the server | ${reloadRequests} | | | <= ${RELOAD_REQUESTS} |`,
    `| the worker, with the reader, minified and gzipped | ${(worker / 1024).toFixed(1)} KB | | | <= ${WORKER_GZIPPED_BYTES / 1024} KB |`,
  ].join('\n');
  const failures = [];
  if (first[0] > FIRST_VISIT_RATIO * first[1]) failures.push(`site: first visit ${(first[0] / first[1]).toFixed(2)}x the files'`);
  if (next[0] > NEXT_PAGE_RATIO * next[1]) failures.push(`site: next pages ${(next[0] / next[1]).toFixed(2)}x the files'`);
  if (reloadRequests > RELOAD_REQUESTS) failures.push(`site: a reload sent ${reloadRequests} requests`);
  if (worker > WORKER_GZIPPED_BYTES) failures.push(`site: the worker is ${worker} bytes gzipped`);
  process.stdout.write(`${JSON.stringify({ table, failures })}\n`);
}

try {
  await main();
} finally {
  await tearDown();
}
