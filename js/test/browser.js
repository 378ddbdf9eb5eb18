// Debian's Chromium driven by playwright-core, closed by the test's teardown; and the files that
// the page's tests and benchmark put in archives.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.QAR_CHROMIUM ?? '/usr/bin/chromium';

// Without the background services, which this machine's closed network refuses.
const flags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launch(t) {
  if (!existsSync(chromiumPath)) {
    throw new Error(`no Chromium at ${chromiumPath}: tools/install-dependencies browser installs it`);
  }
  const browser = await chromium.launch({ executablePath: chromiumPath, args: flags, timeout: 30000 });
  t.after(() => browser.close());
  return browser;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

/** A width x height PNG of a colour gradient. */
export function gradientPng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      rows.set([(x * 255) / width, (y * 255) / height, 160], at);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A small site: a front page with a style sheet, a script and a picture, a folder with its own
// index, names a URL must escape, a 404 page, and some hundreds of pages besides.
export function writeSite(folder, heading, pages = 300) {
  const files = {
    'index.html': '<!doctype html><html><head><meta charset="utf-8"><title>Front</title>' +
      '<link rel="stylesheet" href="css/site.css"><script src="js/app.js" defer></script></head>' +
      `<body><h1>${heading}</h1><p id="script">no script</p><img id="picture" src="img/g.png" width="128" height="96">` +
      '<p><a id="guide" href="guide/">the guide</a> <a id="odd" href="odd%20name%3F%23.html">odd</a></p></body></html>',
    'css/site.css': 'body { font-family: sans-serif; background: #f4f0e8; } h1 { color: rgb(150, 30, 30); }',
    'js/app.js': "document.getElementById('script').textContent = 'the script ran'; document.body.dataset.ranAt = Date.now();",
    'img/g.png': gradientPng(128, 96),
    'guide/index.html': '<!doctype html><meta charset="utf-8"><title>Guide</title><h1>Guide</h1>',
    'odd name?#.html': '<!doctype html><meta charset="utf-8"><title>Odd</title><p>odd page</p>',
    '404.html': '<!doctype html><meta charset="utf-8"><title>Missing</title><p>No such page here.</p>',
    'data/big.bin': Buffer.from(Array.from({ length: 1 << 20 }, (_, k) => (k * 7) & 255)),
  };
  for (let k = 0; k < pages; ++k) files[`pages/p${k}.html`] = `<!doctype html><title>Page ${k}</title><p>page ${k}</p>`;
  for (const [name, bytes] of Object.entries(files)) {
    mkdirSync(join(folder, name, '..'), { recursive: true });
    writeFileSync(join(folder, name), bytes);
  }
}
