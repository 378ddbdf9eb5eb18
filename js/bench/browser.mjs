// The browser's benchmark rows: the page in headless Chromium opening an archive of 100,000
// members on nginx behind tools/delay-proxy (20 ms added to each round trip), then one member of
// 100 KiB; the same files as a stored zip read in the same browser by zip.js through its
// HttpReader by ranges; and the reader's size, minified and gzipped. Requests are counted in nginx's
// log. Prints one JSON object: { table, failures }.
//
// Usage: node js/bench/browser.mjs BIN_DIR WORK_DIR RUNS
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { build, transform } from 'esbuild';
import { launch } from '../test/browser.js';
import { benchmarkScope, projectRoot, serveFar } from '../test/support.js';

const ROUND_TRIP_MS = 20;
const FOLDERS = 1000;
const PER_FOLDER = 100;
const LARGE = 100 * 1024;
// Targets.
const LIST_REQUESTS = 2;
const LIST_MS = 1000;
const MEMBER_REQUESTS = 1;
const MEMBER_MS = 100;
const READER_GZIPPED_BYTES = 10 * 1024;

const [binDir, work, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 5);

const { scope, tearDown } = benchmarkScope();

function memberName(k) {
  return `shard-${String(Math.floor(k / PER_FOLDER)).padStart(3, '0')}/f-${String(k).padStart(6, '0')}.txt`;
}
const largeIndex = (FOLDERS * PER_FOLDER) / 2;

/** The tree of 100,000 small text files with one of 100 KiB in the middle, packed both ways. */
function makeArchives(root) {
  const tree = join(work, 'tree');
  rmSync(tree, { recursive: true, force: true });
  for (let folder = 0; folder < FOLDERS; ++folder) {
    mkdirSync(join(tree, `shard-${String(folder).padStart(3, '0')}`), { recursive: true });
  }
  const line = 'The quick brown fox jumps over the lazy dog, again and again.\n';
  for (let k = 0; k < FOLDERS * PER_FOLDER; ++k) {
    const text = k === largeIndex ? line.repeat(Math.ceil(LARGE / line.length)).slice(0, LARGE) : `${k}: ${line}`;
    writeFileSync(join(tree, memberName(k)), text);
  }
  execFileSync(join(binDir, 'qar'), ['pack', '-o', join(root, 'archives', 'big.qar'), '-C', tree, '.']);
  // Stored, so that neither reader inflates anything.
  execFileSync('python3', ['-c', `
import os, sys, zipfile
tree, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    for folder in sorted(os.listdir(tree)):
        for name in sorted(os.listdir(os.path.join(tree, folder))):
            z.write(os.path.join(tree, folder, name), folder + "/" + name)
`, tree, join(root, 'archives', 'big.zip')]);
  rmSync(tree, { recursive: true, force: true });
}

/** A page that opens a zip by ?url= with zip.js and reads ?member=, timing both steps. */
async function makeZipPage(root) {
  const folder = join(root, 'zip');
  mkdirSync(folder, { recursive: true });
  const source = join(work, 'zip-page.js');
  writeFileSync(source, `
import { configure, HttpReader, Uint8ArrayWriter, ZipReader } from '@zip.js/zip.js';
configure({ useWebWorkers: false });
const query = new URLSearchParams(location.search);
window.zipResult = (async () => {
  // Its fewest requests: ranges always (nginx names no Accept-Ranges on a 206), and the archive's
  // size learnt by the same request that fetches its end.
  const source = new HttpReader(query.get('url'), { forceRangeRequests: true, combineSizeEocd: true });
  const reader = new ZipReader(source);
  const entries = await reader.getEntries();
  const listed = performance.now();
  window.zipListed = { entries: entries.length, ms: listed };
  await new Promise((resolve) => { window.readMember = resolve; });
  const started = performance.now();
  const entry = entries.find((e) => e.filename === query.get('member'));
  const bytes = await entry.getData(new Uint8ArrayWriter());
  return { listMs: listed, readMs: performance.now() - started, bytes: bytes.length };
})();
window.zipResult.catch((error) => { window.zipError = String(error); });
`);
  await build({ entryPoints: [source], bundle: true, format: 'esm', target: 'es2022', minify: true,
    outfile: join(folder, 'zip-page.js'), logLevel: 'warning', nodePaths: [join(projectRoot, 'js', 'node_modules')] });
  writeFileSync(join(folder, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="zip-page.js"></script>');
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Counts the requests for `path` that nginx logged after `from` lines; the log is written as each
// reply ends, so a moment is left for the last one.
async function requestsSince(server, from, path) {
  await new Promise((resolve) => setTimeout(resolve, 100));
  const all = server.requests();
  return { count: all.length, of: all.slice(from).filter((r) => r.path === path).length };
}

// The first frame that shows member rows, in ms from the navigation's start.
const watchFirstRows = () => {
  const look = () => {
    if (document.querySelector('#list .row:not([hidden]) span')) window.firstRowsMs = performance.now();
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

async function qarRun(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(watchFirstRows);
    const before = server.requests().length;
    await page.goto(`${server.url}/viewer/?url=../archives/big.qar`);
    await page.waitForFunction(() => window.firstRowsMs !== undefined, null, { timeout: 60000 });
    const listMs = await page.evaluate(() => window.firstRowsMs);
    const summary = await page.locator('#summary').textContent();
    if (!summary.includes(`: ${FOLDERS * PER_FOLDER} members`)) {
      throw new Error(`the page says: ${summary}`);
    }
    const listed = await requestsSince(server, before, '/archives/big.qar');
    const name = memberName(largeIndex);
    await page.locator('#filter').fill(name);
    await page.waitForFunction((n) => document.querySelector('#list .row:not([hidden]) span')?.textContent === n, name);
    // From the click to the frame that shows the member's text.
    const memberMs = await page.evaluate(() => new Promise((resolve) => {
      const started = performance.now();
      document.querySelector('#list .row:not([hidden])').click();
      const look = () => {
        if (document.querySelector('#member-view pre') && document.querySelector('#member-note').textContent !== 'Reading…') {
          resolve(performance.now() - started);
        }
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    }));
    const read = await requestsSince(server, listed.count, '/archives/big.qar');
    return { listMs, listRequests: listed.of, memberMs, memberRequests: read.of };
  } finally {
    await context.close();
  }
}

async function zipRun(browser, server) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const before = server.requests().length;
    const member = memberName(largeIndex);
    await page.goto(`${server.url}/zip/?url=../archives/big.zip&member=${encodeURIComponent(member)}`);
    await page.waitForFunction(() => window.zipListed !== undefined || window.zipError !== undefined, null, { timeout: 120000 });
    const failed = await page.evaluate(() => window.zipError);
    if (failed !== undefined) throw new Error(`zip.js: ${failed}`);
    const listed = await requestsSince(server, before, '/archives/big.zip');
    const result = await page.evaluate(() => {
      window.readMember();
      return window.zipResult;
    });
    if (result.bytes !== LARGE) throw new Error(`zip.js read ${result.bytes} bytes of ${member}`);
    const read = await requestsSince(server, listed.count, '/archives/big.zip');
    return { listMs: result.listMs, listRequests: listed.of, memberMs: result.readMs, memberRequests: read.of };
  } finally {
    await context.close();
  }
}

async function readerSize() {
  const code = readFileSync(join(projectRoot, 'js', 'dist', 'qar.js'), 'utf8');
  const minified = await transform(code, { minify: true, format: 'esm', target: 'es2022' });
  return { minified: minified.code.length, gzipped: gzipSync(minified.code, { level: 9 }).length };
}

async function main() {
  const root = join(work, 'www');
  rmSync(root, { recursive: true, force: true });
  mkdirSync(join(root, 'archives'), { recursive: true });
  cpSync(join(projectRoot, 'js', 'dist', 'viewer'), join(root, 'viewer'), { recursive: true });
  makeArchives(root);
  await makeZipPage(root);
  const server = await serveFar(scope, root, ROUND_TRIP_MS);
  const browser = await launch(scope);
  const qar = [];
  const zip = [];
  // Side by side, alternating, each run in a fresh context (an empty cache).
  for (let run = 0; run < runs; ++run) {
    qar.push(await qarRun(browser, server));
    zip.push(await zipRun(browser, server));
  }
  const pick = (rows) => Object.fromEntries(Object.keys(rows[0]).map((key) => [key, median(rows.map((row) => row[key]))]));
  const q = pick(qar);
  const z = pick(zip);
  const size = await readerSize();
  const ms = (value) => `${value.toFixed(0)} ms`;
  const table = [
    `| browser (headless Chromium, ${ROUND_TRIP_MS} ms added to each round trip) | qar page | zip.js 2.25.1 by ranges, the same files as a stored zip | target |`,
    '|---|---|---|---|',
    `| open 100,000 members, first rows shown (from navigation) | ${ms(q.listMs)}, ${q.listRequests} requests | ${ms(z.listMs)}, ${z.listRequests} requests (listing only, nothing shown) | <= ${LIST_REQUESTS} requests, <= ${LIST_MS} ms |`,
    `| one member of 100 KiB after the listing | ${ms(q.memberMs)}, ${q.memberRequests} request | ${ms(z.memberMs)}, ${z.memberRequests} requests | ${MEMBER_REQUESTS} request, <= ${MEMBER_MS} ms |`,
    `| reader's size, minified and gzipped | ${(size.gzipped / 1024).toFixed(1)} KB (${(size.minified / 1024).toFixed(1)} KB minified) | | <= ${READER_GZIPPED_BYTES / 1024} KB |`,
  ].join('\n');
  const failures = [];
  if (q.listRequests > LIST_REQUESTS) failures.push(`browser: listing took ${q.listRequests} requests`);
  if (q.listMs > LIST_MS) failures.push(`browser: first rows after ${ms(q.listMs)}`);
  if (q.memberRequests > MEMBER_REQUESTS) failures.push(`browser: the member took ${q.memberRequests} requests`);
  if (q.memberMs > MEMBER_MS) failures.push(`browser: the member shown after ${ms(q.memberMs)}`);
  if (size.gzipped > READER_GZIPPED_BYTES) failures.push(`browser: the reader is ${size.gzipped} bytes gzipped`);
  process.stdout.write(`${JSON.stringify({ table, failures, qar, zip, size })}\n`);
}

try {
  await main();
} finally {
  await tearDown();
}
