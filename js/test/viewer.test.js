// The page in Debian's Chromium, served by nginx beside the archives: the listing and its
// requests, the filter, text, image and hex members, hostile names shown as text, the errors a
// user meets, and a file dropped or chosen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, gradientPng } from './browser.js';
import { archiveOf, projectRoot, runProgram, scratchFolder, serve } from './support.js';

const limits = { timeout: 120000 };
const hostile = '<img src=x onerror=alert(1)>';

function siteTree(root) {
  const tree = join(root, 'tree');
  mkdirSync(join(tree, 'many'), { recursive: true });
  mkdirSync(join(tree, '<b onclick=alert(5)>bold'), { recursive: true });
  const files = {
    'notes.txt': 'Plain notes.\nSecond line, with é and αβγ.\n',
    'latin1.txt': Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]),
    'picture.png': gradientPng(64, 48),
    'drawing.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" onload="alert(2)">' +
      '<script>alert(3)</script><rect width="20" height="20" fill="teal"/></svg>',
    'data.bin': Buffer.from(Array.from({ length: 300 }, (_, k) => k & 255)),
    'broken.svg': '<svg xmlns="http://www.w3.org/2000/svg"><rect',
    'spoof\u202etxt.exe\u200b': 'a name that would read backwards',
    'x.constructor': 'not a picture',
    'x.__proto__': 'not a picture either',
    // Past the preview's 1 MiB, which ends inside an 'é'.
    'long.txt': `a${'é'.repeat(600000)}`,
    [hostile]: '<script>alert(4)</script> is only text here',
    '<b onclick=alert(5)>bold/inside.txt': 'inside a folder with markup in its name',
  };
  for (let k = 0; k < 4000; ++k) files[`many/file-${String(k).padStart(4, '0')}.txt`] = `file number ${k}\n`;
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(tree, name), bytes);
  return { tree, count: Object.keys(files).length };
}

async function setUp(t) {
  const root = scratchFolder(t);
  cpSync(join(projectRoot, 'js', 'dist', 'viewer'), join(root, 'viewer'), { recursive: true });
  mkdirSync(join(root, 'archives'));
  const { tree, count } = siteTree(root);
  const packed = runProgram('qar', ['pack', '-o', join(root, 'archives', 'site.qar'), '-C', tree, '.']);
  assert.equal(packed.status, 0, packed.stderr);
  writeFileSync(join(root, 'archives', 'damaged.qar'), Buffer.from('ffffffff', 'hex'));
  const server = await serve(t, root);
  const browser = await launch(t);
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  const archiveRequests = () => server.requests().filter((r) => r.path.startsWith('/archives/'));
  return { root, server, page, dialogs, count, archiveRequests };
}

const summary = (page) => page.locator('#summary').textContent();
const errorText = (page) => page.locator('#error').textContent();

test('the page lists an archive by ?url=, filters it and shows its members', limits, async (t) => {
  const { server, page, dialogs, count, archiveRequests } = await setUp(t);
  await page.goto(`${server.url}/viewer/?url=../archives/site.qar`);
  await page.waitForFunction((n) => document.querySelector('#summary').textContent.includes(`${n} members`), count);
  assert.match(await summary(page), /^\.\.\/archives\/site\.qar: 4012 members, 1\.4 MiB \(2 reads of the source so far\)$/);
  assert.equal(archiveRequests().length, 2);
  // The index passed the first read: one more request for the rest of it. Only the rows in view are in the document, whatever the count.
  const rows = await page.locator('#list .row:not([hidden])').count();
  assert.ok(rows > 10 && rows < 60, `${rows} rows in the document`);
  await page.locator('#list').evaluate((list) => {
    list.scrollTop = list.scrollHeight;
  });
  await page.waitForFunction(() => [...document.querySelectorAll('#list .row:not([hidden])')].some((row) => row.textContent.startsWith('picture.png')));

  // The tree, made after the first rows: the top's folders, their names as text.
  await page.locator('#tree li li > button').first().waitFor();
  const folders = await page.locator('#tree li li > button').allTextContents();
  assert.deepEqual(folders, ['<b onclick=alert(5)>bold/', 'many/']);
  assert.equal(await page.locator('#tree b').count(), 0);
  await page.locator('#tree button', { hasText: 'many/' }).click();
  assert.equal(await page.locator('#list').getAttribute('aria-rowcount'), '4000');
  await page.locator('#filter').fill('file-004');
  await page.waitForFunction(() => document.querySelector('#list').getAttribute('aria-rowcount') === '10');
  assert.equal(await page.locator('#list .row:not([hidden]) span:first-child').first().textContent(), 'file-0040.txt');
  await page.locator('#tree button', { hasText: '/ (all)' }).click();
  await page.locator('#filter').fill('');
  await page.waitForFunction(() => document.querySelector('#list').getAttribute('aria-rowcount') === '4012');

  const open = async (name, shown = name) => {
    await page.locator('#filter').fill(name);
    await page.waitForFunction((n) => document.querySelector('#list .row:not([hidden]) span')?.textContent === n, shown);
    await page.locator('#list .row:not([hidden])').first().click();
    await page.waitForFunction(() => document.querySelector('#member-note').textContent !== 'Reading…');
  };
  const before = archiveRequests().length;
  await open('notes.txt');
  assert.equal(await page.locator('#member-view pre').textContent(), 'Plain notes.\nSecond line, with é and αβγ.\n');
  // The member's request, and the trailer's beside it: its end, then the rest of its 80 KB of
  // records, once for the archive.
  assert.equal(archiveRequests().length, before + 3);
  assert.equal(await page.locator('#member-note').textContent(), 'Checksum ok.');
  await open('latin1.txt');
  assert.equal(await page.locator('#member-view pre').textContent(), 'café\n');
  await open('long.txt');
  const preview = await page.locator('#member-view pre').textContent();
  assert.equal(preview, `a${'é'.repeat(524287)}`);
  assert.match(await page.locator('#member-note').textContent(), /^The first 1\.0 MiB of 1\.1 MiB\.$/);
  await open('data.bin');
  assert.match(await page.locator('#member-view pre.hex').textContent(), /^00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  \.{16}\n/);
  await open('picture.png');
  await page.waitForFunction(() => document.querySelector('#member-view img')?.complete);
  assert.equal(await page.locator('#member-view img').evaluate((image) => image.naturalWidth), 64);
  // An SVG is drawn into a canvas from a data: URL: no URL of the page's origin holds its
  // scripts, whatever a tab opened on it would inherit.
  const blobTypes = [];
  await page.exposeFunction('noteBlobType', (type) => blobTypes.push(type));
  await page.evaluate(() => {
    const made = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      window.noteBlobType(blob.type);
      return made(blob);
    };
  });
  await open('drawing.svg');
  await page.locator('#member-view canvas').waitFor();
  assert.equal(await page.locator('#member-view canvas').getAttribute('data-width'), '20');
  assert.equal(await page.locator('#member-view img').count(), 0);
  assert.deepEqual(blobTypes, []);
  await open('broken.svg');
  assert.equal(await page.locator('#member-note').textContent(), 'The browser cannot draw this SVG.');
  // Names that turn the text around, or hide, show their code points.
  await open('spoof\u202etxt.exe\u200b', 'spoof[U+202E]txt.exe[U+200B]');
  assert.equal(await page.locator('#member-name').textContent(), 'spoof[U+202E]txt.exe[U+200B]');
  // ".constructor" and ".__proto__" are no image types.
  await open('x.constructor');
  assert.equal(await page.locator('#member-view pre').textContent(), 'not a picture');
  await open(hostile);
  assert.equal(await page.locator('#member-name').textContent(), hostile);
  assert.equal(await page.locator('#member-view pre').textContent(), '<script>alert(4)</script> is only text here');
  assert.equal(await page.locator('#list img, #member-name img, #member-view script').count(), 0);

  // A download is the member's bytes, under its own name.
  await open('notes.txt');
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#download').click()]);
  assert.equal(download.suggestedFilename(), 'notes.txt');

  // For the eye: the picture beside the whole listing.
  await open('picture.png');
  await page.locator('#filter').fill('');
  await page.waitForFunction(() => document.querySelector('#list').getAttribute('aria-rowcount') === '4012');
  await page.screenshot({ path: process.env.QAR_SCREENSHOT ?? join(projectRoot, 'js', 'dist', 'viewer.png') });
  assert.deepEqual(dialogs, [], 'nothing of the archive ran');
});

test('the page says plainly what went wrong', limits, async (t) => {
  const { root, server, page } = await setUp(t);
  const plain = await serve(t, root, { ranges: false, cors: true });
  const foreign = await serve(t, root);
  const cases = [
    [`${plain.url}/archives/site.qar`, /the server does not answer range requests \(it sent the whole file\)\. Serve the archive from a server that supports Range/],
    [`${foreign.url}/archives/site.qar`, /the server cannot be reached, or a server for another origin must send Access-Control-Allow-Origin and Access-Control-Expose-Headers: Content-Range, ETag/],
    ['../archives/none.qar', /^\.\.\/archives\/none\.qar: not found \(HTTP 404\)\.$/],
    ['../archives/damaged.qar', /^\.\.\/archives\/damaged\.qar is not a qar archive, or it is damaged: the member count is negative or larger than the file can hold\.$/],
    ['javascript:alert(1)', /^javascript:alert\(1\): only http and https addresses can be opened\.$/],
  ];
  for (const [address, message] of cases) {
    await page.goto(`${server.url}/viewer/?url=${encodeURIComponent(address)}`);
    await page.waitForFunction(() => !document.querySelector('#error').hidden);
    assert.match(await errorText(page), message, address);
  }
  // The server without ranges sent its head only: the body was not read.
  assert.ok(plain.requests().every((r) => r.path === '/archives/site.qar'));
});

test('a file dropped on the page or chosen is read in place', limits, async (t) => {
  const { server, page } = await setUp(t);
  await page.goto(`${server.url}/viewer/`);
  const bytes = archiveOf([['dropped.txt', 'from a drop'], ['second.txt', '2']]);
  await page.evaluate(async (base64) => {
    const file = new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'dropped.qar');
    const transfer = new DataTransfer();
    transfer.items.add(file);
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, bytes.toString('base64'));
  await page.waitForFunction(() => document.querySelector('#summary').textContent.startsWith('dropped.qar: 2 members'));
  await page.locator('#list .row', { hasText: 'dropped.txt' }).click();
  await page.waitForFunction(() => document.querySelector('#member-view pre')?.textContent === 'from a drop');

  await page.locator('#file').setInputFiles({ name: 'chosen.qar', mimeType: 'application/octet-stream', buffer: archiveOf([['x', 'y']]) });
  await page.waitForFunction(() => document.querySelector('#summary').textContent.startsWith('chosen.qar: 1 member,'));
});

test('the page works at a phone\'s width', limits, async (t) => {
  const { server, page } = await setUp(t);
  for (const width of [360, 390]) {
    await page.setViewportSize({ width, height: 740 });
    await page.goto(`${server.url}/viewer/?url=../archives/site.qar`);
    await page.waitForFunction(() => document.querySelector('#summary').textContent.includes('4012 members'));
    await page.locator('#tree li li > button').first().waitFor();
    const layout = await page.evaluate(() => ({
      scrollWidth: document.documentElement.scrollWidth,
      list: document.querySelector('#list').getBoundingClientRect(),
      tree: document.querySelector('#tree').getBoundingClientRect(),
    }));
    assert.ok(layout.scrollWidth <= width, `${layout.scrollWidth} px wide at ${width}`);
    assert.ok(layout.list.width >= width - 2 && layout.list.height >= 300, JSON.stringify(layout.list));
    assert.ok(layout.tree.height <= 0.25 * 740, JSON.stringify(layout.tree));
    // A member covers the list; closing it shows the list again.
    await page.locator('#filter').fill('notes.txt');
    await page.waitForFunction(() => document.querySelector('#list').getAttribute('aria-rowcount') === '1');
    await page.locator('#list .row:not([hidden])').first().click();
    await page.waitForFunction(() => document.querySelector('#member-view pre')?.textContent.startsWith('Plain notes.'));
    const member = await page.locator('#member').boundingBox();
    assert.deepEqual([member.x, member.y, member.width], [0, 0, width]);
    if (width === 390 && process.env.QAR_PHONE_SCREENSHOT) await page.screenshot({ path: process.env.QAR_PHONE_SCREENSHOT });
    await page.locator('#close-member').click();
    assert.equal(await page.locator('#member').isHidden(), true);
    assert.equal(await page.locator('#list .row:not([hidden])').first().isVisible(), true);
  }
});
