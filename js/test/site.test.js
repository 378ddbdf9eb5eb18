// A whole web site served from one archive by the service worker, in Debian's Chromium: nginx
// serves the archive with the loader page and the worker beside it, and the same site as files
// in another folder, to compare with. Pages look the same (screenshots), links, styles, scripts
// and images work, members answer ranges and HEAD, a reload sends no member request, a replaced
// archive is picked up, and a damaged archive or a missing member gives a clear page. Then the
// same worker over a documentation tree that a Debian package ships, and over a site deployed
// into an S3 bucket (moto's) in three uploads.
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, renameSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, writeSite } from './browser.js';
import { archiveOf, projectRoot, runProgram, scratchFolder, serve, serveBucket } from './support.js';

const limits = { timeout: 120000 };

function pack(tree, archive) {
  const packed = runProgram('qar', ['pack', '-o', archive, '-C', tree, '.']);
  assert.equal(packed.status, 0, packed.stderr);
}

async function setUp(t) {
  const root = scratchFolder(t);
  writeSite(join(root, 'files'), 'Hello from the site');
  mkdirSync(join(root, 'site'));
  cpSync(join(projectRoot, 'js', 'dist', 'site'), join(root, 'site'), { recursive: true });
  pack(join(root, 'files'), join(root, 'site', 'site.qar'));
  const server = await serve(t, root);
  const browser = await launch(t);
  const context = await browser.newContext({ viewport: { width: 800, height: 500 } });
  const page = await context.newPage();
  return { root, server, context, page };
}

// The server's requests since the `since`th, but for the browser's checks of whether the
// worker's script changed, which it makes when it starts a worker as it sees fit.
function requestsSince(server, since) {
  return server.requests().slice(since).filter((r) => !r.path.endsWith('/qar-sw.js'));
}

// Opens the site's folder: the loader starts the worker and loads the front page through it.
async function firstVisit(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => document.title === 'Front', null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
}

test('pages served from the archive look and work as the same site served as files', limits, async (t) => {
  const { server, page } = await setUp(t);
  await firstVisit(page, `${server.url}/site/`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('h1')).color), 'rgb(150, 30, 30)');
  assert.equal(await page.evaluate(() => document.getElementById('picture').naturalWidth), 128);
  const fromArchive = await page.screenshot();
  const asFiles = await page.context().newPage();
  await asFiles.goto(`${server.url}/files/index.html`);
  await asFiles.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
  assert.ok(fromArchive.equals(await asFiles.screenshot()), 'the two screenshots differ');

  await page.click('#guide');
  await page.waitForFunction(() => document.title === 'Guide');
  await page.goBack();
  await page.click('#odd');
  await page.waitForFunction(() => document.title === 'Odd');
  assert.equal(await page.textContent('p'), 'odd page');

  const answers = await page.evaluate(async () => {
    const got = async (path, init) => {
      const response = await fetch(path, init);
      const bytes = new Uint8Array(await response.arrayBuffer());
      return {
        status: response.status,
        type: response.headers.get('Content-Type'),
        length: response.headers.get('Content-Length'),
        range: response.headers.get('Content-Range'),
        url: response.url,
        first: Array.from(bytes.slice(0, 3)),
        size: bytes.length,
      };
    };
    return {
      range: await got('data/big.bin', { headers: { Range: 'bytes=1000-1999' } }),
      suffix: await got('data/big.bin', { headers: { Range: 'bytes=-10' } }),
      beyond: await got('data/big.bin', { headers: { Range: 'bytes=2000000-' } }),
      head: await got('css/site.css', { method: 'HEAD' }),
      missing: await got('no/such/page.html'),
      folder: await got('guide'),
    };
  });
  assert.deepEqual(answers.range, {
    status: 206, type: 'application/octet-stream', length: '1000', range: 'bytes 1000-1999/1048576',
    url: `${server.url}/site/data/big.bin`, first: [(1000 * 7) & 255, (1001 * 7) & 255, (1002 * 7) & 255], size: 1000,
  });
  assert.equal(answers.suffix.range, 'bytes 1048566-1048575/1048576');
  assert.equal(answers.beyond.status, 416);
  assert.equal(answers.head.status, 200);
  assert.equal(answers.head.type, 'text/css; charset=utf-8');
  assert.equal(answers.head.size, 0);
  assert.equal(answers.missing.status, 404);
  assert.equal(answers.missing.type, 'text/html; charset=utf-8');
  assert.equal(answers.folder.url, `${server.url}/site/guide/`);
  assert.equal(answers.folder.status, 200);
});

test('a reload sends no member request; a replaced archive is served whole, never mixed', limits, async (t) => {
  const { root, server, page } = await setUp(t);
  await firstVisit(page, `${server.url}/site/`);
  const before = server.requests().length;
  await page.reload();
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
  const reload = server.requests().slice(before);
  // One question to the server: is the archive the same? Everything else was kept.
  assert.deepEqual(reload.map((r) => `${r.method} ${r.path} ${r.status}`), ['HEAD /site/site.qar 200']);

  writeSite(join(root, 'next'), 'The site, replaced');
  pack(join(root, 'next'), join(root, 'site', 'next.qar'));
  renameSync(join(root, 'site', 'next.qar'), join(root, 'site', 'site.qar'));
  await page.reload();
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'The site, replaced');
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
});

// Stops the site's worker, as the browser does after some idle seconds.
async function stopWorker(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('ServiceWorker.enable');
  await session.send('ServiceWorker.stopAllWorkers');
  await session.detach();
}

test('a worker started again opens the archive from what it kept; a replaced one still shows', limits, async (t) => {
  const { root, server, page } = await setUp(t);
  await firstVisit(page, `${server.url}/site/`);
  // (A browser may send a navigation to the server while it starts the worker: only the
  // archive's requests are the worker's.)
  const archiveRequests = (since) => server.requests().slice(since).filter((r) => r.path === '/site/site.qar')
    .map((r) => `${r.method} ${r.status} ${r.range}`);
  await stopWorker(page);
  let before = server.requests().length;
  await page.goto(`${server.url}/site/pages/p5.html`);
  await page.waitForFunction(() => document.title === 'Page 5');
  // The index came from the cache: the page's read (which carries the navigation's check) and
  // the trailer's beside it, neither from the archive's start.
  const restarted = archiveRequests(before);
  assert.equal(restarted.length, 2, restarted.join('\n'));
  assert.ok(restarted.every((r) => r.startsWith('GET 206 bytes=') && !r.startsWith('GET 206 bytes=0-')), restarted.join('\n'));

  writeSite(join(root, 'next'), 'The site, replaced');
  writeFileSync(join(root, 'next', 'pages', 'p6.html'), '<!doctype html><title>Page 6, replaced</title>');
  pack(join(root, 'next'), join(root, 'site', 'next.qar'));
  renameSync(join(root, 'site', 'next.qar'), join(root, 'site', 'site.qar'));
  await stopWorker(page);
  before = server.requests().length;
  await page.goto(`${server.url}/site/pages/p6.html`);
  await page.waitForFunction(() => document.title === 'Page 6, replaced');
  // The old index's read failed on the new archive, which was then opened from its start.
  assert.ok(archiveRequests(before).includes('GET 206 bytes=0-262143'), archiveRequests(before).join('\n'));
  // A kept page, by a worker started again: one question, nothing read.
  await page.goto(`${server.url}/site/`);
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
  await stopWorker(page);
  before = server.requests().length;
  await page.reload();
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
  assert.equal(await page.textContent('h1'), 'The site, replaced');
  assert.deepEqual(archiveRequests(before), ['HEAD 200 -']);
});

test('with nothing kept, the front page costs the index beside the archive\'s end, the page and each member it needs, once', limits, async (t) => {
  const { root, server, page } = await setUp(t);
  const site = join(root, 'site', 'site.qar');
  // The site as it is, whose front page, script and picture lie in the archive's last 64 KiB;
  // and with a member that sorts last and pushes them out of it.
  const cases = [
    { tail: 0, reads: ['bytes=-65536', 'bytes=0-262143'] },
    { tail: 128 * 1024, reads: 5 },
  ];
  for (const { tail, reads: expected } of cases) {
    if (tail > 0) {
      writeFileSync(join(root, 'files', 'zz-last.bin'), Buffer.alloc(tail, 7));
      pack(join(root, 'files'), `${site}.new`);
      renameSync(`${site}.new`, site);
    }
    await firstVisit(page, `${server.url}/site/`);
    await page.evaluate(async () => {
      for (const name of await caches.keys()) await caches.delete(name);
    });
    await stopWorker(page);
    const before = server.requests().length;
    await page.goto(`${server.url}/site/`);
    await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran');
    const reads = server.requests().slice(before).filter((r) => r.path === '/site/site.qar').map((r) => r.range);
    if (Array.isArray(expected)) {
      assert.deepEqual([...reads].sort(), expected, `tail ${tail}`);
      continue;
    }
    // The index's first read beside the archive's end (the trailer); the page; its script and
    // picture (its style sheet lies in the first read) read as the worker served the page, the
    // page's own requests sharing them; nothing for the pages it links to.
    assert.equal(reads.length, expected, reads.join('\n'));
    assert.equal(new Set(reads).size, expected, reads.join('\n'));
    assert.ok(reads.includes('bytes=0-262143') && reads.includes('bytes=-65536'), reads.join('\n'));
  }
});

test('a large member streams from the archive: a range costs its own bytes, the whole comes whole', limits, async (t) => {
  const { root, server, page } = await setUp(t);
  // Over what the worker keeps whole: 9 MiB, each 4-byte word its own offset.
  const video = Buffer.alloc(9 << 20);
  for (let at = 0; at < video.length; at += 4) video.writeUInt32LE(at, at);
  const files = join(root, 'files');
  writeFileSync(join(files, 'film.webm'), video);
  pack(files, join(root, 'site', 'site.qar'));
  await firstVisit(page, `${server.url}/site/`);
  const before = server.requests().length;
  const got = await page.evaluate(async () => {
    const ask = async (init) => {
      const response = await fetch('film.webm', init);
      const bytes = new Uint8Array(await response.arrayBuffer());
      return { status: response.status, length: response.headers.get('Content-Length'), range: response.headers.get('Content-Range'), type: response.headers.get('Content-Type'), bytes: Array.from(bytes.slice(0, 8)), size: bytes.length };
    };
    return {
      seek: await ask({ headers: { Range: 'bytes=8000000-8000999' } }),
      tail: await ask({ headers: { Range: 'bytes=9437180-' } }),
      head: await ask({ method: 'HEAD' }),
      whole: await ask(),
    };
  });
  const word = (at) => Array.from(video.subarray(at, at + 8));
  assert.deepEqual(got.seek, { status: 206, length: '1000', range: 'bytes 8000000-8000999/9437184', type: 'video/webm', bytes: word(8000000), size: 1000 });
  assert.deepEqual(got.tail, { status: 206, length: '4', range: 'bytes 9437180-9437183/9437184', type: 'video/webm', bytes: word(9437180).slice(0, 4), size: 4 });
  assert.deepEqual({ ...got.head, bytes: [] }, { status: 200, length: '9437184', range: null, type: 'video/webm', bytes: [], size: 0 });
  assert.deepEqual({ ...got.whole, bytes: [] }, { status: 200, length: '9437184', range: null, type: 'video/webm', bytes: [], size: video.length });
  // Each read asked the server for just its bytes; the HEAD asked nothing.
  assert.deepEqual(requestsSince(server, before).map((r) => [r.method, r.status, r.sent]), [
    ['GET', 206, 1000], ['GET', 206, 4], ['GET', 206, video.length],
  ]);
  const whole = await page.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch('film.webm')).arrayBuffer());
    let sum = 0;
    for (let k = 0; k < bytes.length; k += 4096) sum = (sum * 31 + bytes[k]) >>> 0;
    return sum;
  });
  let sum = 0;
  for (let k = 0; k < video.length; k += 4096) sum = (sum * 31 + video[k]) >>> 0;
  assert.equal(whole, sum);
});

test('another archive, a missing page of its own; the archive and other folders pass untouched', limits, async (t) => {
  const { root, server, page } = await setUp(t);
  cpSync(join(projectRoot, 'js', 'dist', 'site'), join(root, 'other'), { recursive: true });
  writeFileSync(join(root, 'files', 'gone.html'), '<!doctype html><title>Gone</title><p>not here, sorry</p>');
  pack(join(root, 'files'), join(root, 'other', 'odd+name.qar'));
  await firstVisit(page, `${server.url}/other/?archive=odd%2Bname.qar&missing=gone.html`);
  const before = server.requests().length;
  const got = await page.evaluate(async () => {
    const ask = async (path, init) => {
      const response = await fetch(path, init);
      return [response.status, await response.text()];
    };
    return {
      missing: await ask('no/such/page.html'),
      outside: await ask('/files/css/site.css'),
      archive: await ask('odd+name.qar', { headers: { Range: 'bytes=0-3' } }),
    };
  });
  assert.deepEqual(got.missing, [404, '<!doctype html><title>Gone</title><p>not here, sorry</p>']);
  assert.equal(got.outside[0], 200);
  assert.equal(got.archive[0], 206);
  // The missing page came from the archive (read with its end when the worker opened it, or a
  // range of its own); the other two went to the server as asked.
  const asked = requestsSince(server, before).map((r) => `${r.method} ${r.path} ${r.range}`);
  const member = /^GET \/other\/odd\+name\.qar bytes=[1-9]\d*-\d+$/;
  assert.deepEqual(asked.filter((r) => !member.test(r)), ['GET /files/css/site.css -', 'GET /other/odd+name.qar bytes=0-3']);
});

// Names that a URL parser would fold into another (a `?` or `#` in them, dot segments behind an
// escaped slash, `%`) and non-ASCII ones, each served with its own bytes by the worker that read
// it and again by a worker started afresh, whose answers come from the Cache API.
const unusualNames = [
  ['a?#x.txt', 'a?#y.txt'],
  ['b.txt', 'd/../b.txt', 'd/./b.txt', './b.txt'],
  ['100%.txt', '100%25.txt'],
  ['caf\u00e9/\u00fcber \u65e5\u672c.txt'],
  ['big.bin'],
];

test('every member comes with its own bytes, whatever its name, read or kept', limits, async (t) => {
  const root = scratchFolder(t);
  mkdirSync(join(root, 'site'));
  cpSync(join(projectRoot, 'js', 'dist', 'site'), join(root, 'site'), { recursive: true });
  const bytesOf = (name) => (name === 'big.bin'
    ? Buffer.from(Array.from({ length: 1536 * 1024 }, (_, k) => (k * 13 + (k >> 10)) & 255))
    : Buffer.from(`the bytes of ${name}\n`));
  const names = ['index.html', ...unusualNames.flat()];
  const members = names.map((name) => [name, name === 'index.html' ? Buffer.from('<!doctype html><title>Front</title>') : bytesOf(name)])
    .sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const archive = join(root, 'site', 'site.qar');
  writeFileSync(archive, archiveOf(members));
  assert.equal(runProgram('qar', ['seal', archive]).status, 0);
  const server = await serve(t, root);
  const browser = await launch(t);
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${server.url}/site/`);
  await page.waitForFunction(() => document.title === 'Front', null, { timeout: 30000 });
  // Each name's path: every segment escaped, so that `/` inside a dot segment's name is `%2F`.
  const pathOf = (name) => (name.startsWith('.') || name.includes('/.') ? encodeURIComponent(name) : name.split('/').map(encodeURIComponent).join('/'));
  const fetchAll = () => page.evaluate(async (paths) => {
    const got = {};
    for (const path of paths) {
      const response = await fetch(path);
      got[path] = [response.status, Array.from(new Uint8Array(await response.arrayBuffer()))];
    }
    return got;
  }, names.slice(1).map(pathOf));
  const check = (round, got) => {
    for (const name of names.slice(1)) {
      const [status, bytes] = got[pathOf(name)];
      assert.equal(status, 200, `${round}: ${name}`);
      assert.ok(Buffer.from(bytes).equals(bytesOf(name)), `${round}: ${name}: other bytes`);
    }
  };
  check('read', await fetchAll());
  // Every member kept under a key of its own, beside the index's read.
  await page.waitForFunction(async (count) => {
    let kept = 0;
    for (const name of await caches.keys()) kept += (await (await caches.open(name)).keys()).length;
    return kept === count;
  }, names.length + 1, { timeout: 10000 });
  await stopWorker(page);
  const before = server.requests().length;
  check('kept', await fetchAll());
  // All of it from the Cache API, the index too: nothing asked of the archive.
  const reads = requestsSince(server, before);
  assert.deepEqual(reads.map((r) => `${r.method} ${r.path} ${r.range}`), []);
});

test('a damaged archive and a browser without the worker get plain words', limits, async (t) => {
  const { root, server, context } = await setUp(t);
  mkdirSync(join(root, 'bad'));
  cpSync(join(projectRoot, 'js', 'dist', 'site'), join(root, 'bad'), { recursive: true });
  writeFileSync(join(root, 'bad', 'site.qar'), Buffer.from('ffffffff', 'hex'));
  const page = await context.newPage();
  await page.goto(`${server.url}/bad/`);
  await page.waitForFunction(() => document.title === '502', null, { timeout: 30000 });
  assert.match(await page.textContent('p'), /^The site's archive could not be read: /);

  const browser = context.browser();
  const without = await browser.newContext();
  t.after(() => without.close());
  // (As in a browser that has none: no navigator.serviceWorker at all.)
  await without.addInitScript(() => {
    delete Navigator.prototype.serviceWorker;
  });
  const plain = await without.newPage();
  await plain.goto(`${server.url}/site/`);
  await plain.waitForFunction(() => document.getElementById('status')?.textContent.startsWith('This site is served'));
});

// A real documentation tree that a Debian package ships as HTML: some 2,300 files of pages,
// style sheets, scripts, fonts and pictures (links to Debian's shared scripts followed).
const docs = process.env.QAR_SITE_DOCS ?? '/usr/share/doc/python-dask-doc/html';

test('a documentation tree of a Debian package: pages look the same, links and search work', { timeout: 300000 }, async (t) => {
  const root = scratchFolder(t);
  mkdirSync(join(root, 'site'));
  cpSync(join(projectRoot, 'js', 'dist', 'site'), join(root, 'site'), { recursive: true });
  pack(docs, join(root, 'site', 'site.qar'));
  symlinkSync(docs, join(root, 'files'));
  const server = await serve(t, root);
  const browser = await launch(t);
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  const settled = async (p) => {
    await p.waitForLoadState('networkidle');
    await p.evaluate(() => document.fonts.ready);
  };
  await page.goto(`${server.url}/site/`);
  await page.waitForFunction(() => document.title.startsWith('Dask'), null, { timeout: 30000 });
  const asFiles = await context.newPage();
  const pages = ['', '10-minutes-to-dask.html', 'array.html', 'generated/dask.array.Array.html', 'dataframe-api.html'];
  for (const path of pages) {
    if (path !== '') await page.goto(`${server.url}/site/${path}`);
    await asFiles.goto(`${server.url}/files/${path}`);
    await settled(page);
    await settled(asFiles);
    assert.equal(await page.title(), await asFiles.title(), path);
    assert.ok((await page.screenshot()).equals(await asFiles.screenshot()), `${path || 'the front page'}: the screenshots differ`);
  }

  // A link followed; the search page's scripts read the search index and list the same pages.
  await page.goto(`${server.url}/site/`);
  await page.click('a.reference.internal[href="install.html"]');
  await page.waitForURL(`${server.url}/site/install.html`);
  assert.equal(await page.title(), 'Dask Installation — Dask documentation');
  const found = async (p, base) => {
    await p.goto(`${base}/search.html?q=dataframe`);
    await p.waitForFunction(() => document.querySelector('#search-results .search-summary')?.textContent.startsWith('Search finished'), null, { timeout: 60000 });
    return p.$$eval('#search-results li a', (links) => links.map((a) => a.getAttribute('href')));
  };
  const hits = await found(page, `${server.url}/site`);
  assert.ok(hits.length > 10);
  assert.deepEqual(hits, await found(asFiles, `${server.url}/files`));

  // Visited pages come again without a member read: one question about the archive.
  const before = server.requests().length;
  await page.goto(`${server.url}/site/array.html`);
  await settled(page);
  assert.deepEqual(server.requests().slice(before).map((r) => `${r.method} ${r.path}`), ['HEAD /site/site.qar']);
});

// Puts files into the bucket with boto3 as a deployer's own tool would, with their types; and
// lets anyone read the bucket's objects, as a site's bucket does.
const deployer = `
import boto3, json, os, sys
bucket, prefix, files = sys.argv[1], sys.argv[2], sys.argv[3:]
s3 = boto3.client("s3", region_name="us-east-1")
s3.put_bucket_policy(Bucket=bucket, Policy=json.dumps({"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": f"arn:aws:s3:::{bucket}/*"}]}))
types = {".html": "text/html; charset=utf-8", ".js": "text/javascript"}
for path in files:
    with open(path, "rb") as f:
        s3.put_object(Bucket=bucket, Key=prefix + os.path.basename(path), Body=f.read(),
                      ContentType=types[os.path.splitext(path)[1]])
print("\\n".join(o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"]))
`;

test('a site of 3,000 files deployed to an S3 bucket in three uploads, served from it', limits, async (t) => {
  const root = scratchFolder(t);
  writeSite(join(root, 'files'), 'Hello from the bucket', 3000);
  const bucket = await serveBucket(t, 'web');
  const packed = runProgram('qar', ['pack', '-o', 's3://web/docs/site.qar', '-C', join(root, 'files'), '.'], { env: bucket.env });
  assert.equal(packed.status, 0, packed.stderr);
  const site = join(projectRoot, 'js', 'dist', 'site');
  const keys = execFileSync('python3', ['-c', deployer, 'web', 'docs/', join(site, 'index.html'), join(site, 'qar-sw.js')],
    { env: bucket.env, encoding: 'utf8' });
  assert.deepEqual(keys.trim().split('\n'), ['docs/index.html', 'docs/qar-sw.js', 'docs/site.qar']);
  const writes = bucket.requests().filter((r) => /^(PUT|POST) \/web\/docs\//.test(r));
  assert.deepEqual(writes.map((r) => r.split(' ')[1]), ['/web/docs/site.qar', '/web/docs/index.html', '/web/docs/qar-sw.js']);

  const browser = await launch(t);
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${bucket.endpoint}/web/docs/index.html`);
  await page.waitForFunction(() => document.getElementById('script')?.textContent === 'the script ran', null, { timeout: 30000 });
  assert.equal(await page.textContent('h1'), 'Hello from the bucket');
  await page.goto(`${bucket.endpoint}/web/docs/pages/p2999.html`);
  await page.waitForFunction(() => document.title === 'Page 2999');
  const range = await page.evaluate(async () => {
    const response = await fetch('../data/big.bin', { headers: { Range: 'bytes=5-9' } });
    return [response.status, Array.from(new Uint8Array(await response.arrayBuffer()))];
  });
  assert.deepEqual(range, [206, [35, 42, 49, 56, 63]]);
});
