// The reader against a real nginx (ranges on and off, TLS, a replaced file, a 404), a server that
// misbehaves on purpose, Blobs and read functions; the damaged archives of the library's table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, renameSync, utimesSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { open, QarError } from '../dist/qar.js';
import { archiveOf, damagedArchives, scratchFolder, serve, serveMisbehaving, runProgram } from './support.js';

const limits = { timeout: 30000 };

async function failure(promise) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof QarError, `not a QarError: ${error}`);
    return error;
  }
  assert.fail('it succeeded');
}

// A tree packed by `qar pack`: folders, an empty file, a member of 100 KiB, and enough names
// for an index of about 300 KiB, past the first read.
function packedTree(t, root, { many = 0 } = {}) {
  const tree = join(root, 'tree');
  mkdirSync(join(tree, 'docs', 'deep'), { recursive: true });
  const files = new Map([
    ['README.txt', Buffer.from('hello\n')],
    ['docs/a.txt', Buffer.from('alpha')],
    ['docs/deep/b.bin', Buffer.from([0, 1, 2, 255])],
    ['empty', Buffer.alloc(0)],
    ['big.bin', Buffer.from(Array.from({ length: 100 * 1024 }, (_, k) => (k * 7) & 255))],
  ]);
  if (many > 0) mkdirSync(join(tree, 'many'));
  for (let k = 0; k < many; ++k) {
    files.set(`many/member-with-a-rather-long-name-${String(k).padStart(6, '0')}.txt`, Buffer.from(`member ${k}`));
  }
  for (const [name, bytes] of files) writeFileSync(join(tree, name), bytes);
  const archive = join(root, 'tree.qar');
  const run = runProgram('qar', ['pack', '-o', archive, '-C', tree, '.']);
  assert.equal(run.status, 0, run.stderr);
  return { archive, files };
}

test('a URL: the index in one request, or two past the first read; a request per member', limits, async (t) => {
  const root = scratchFolder(t);
  const small = packedTree(t, join(root, 'small'));
  const large = packedTree(t, join(root, 'large'), { many: 6000 });
  const server = await serve(t, root);

  const archive = await open(`${server.url}/small/tree.qar`);
  assert.equal(server.requests().length, 1);
  assert.equal(archive.count, small.files.size);
  assert.deepEqual(archive.names(), [...small.files.keys()].sort());
  // Members inside the first reply cost nothing more; the others one request each. The first
  // read asks for the trailer's end (the checksums) too, once.
  assert.deepEqual(await archive.read('README.txt'), new Uint8Array(small.files.get('README.txt')));
  assert.equal(server.requests().length, 2);
  assert.ok(archive.checked('README.txt'));
  const big = small.files.get('big.bin');
  assert.deepEqual(await archive.read('big.bin'), new Uint8Array(big));
  assert.equal(server.requests().length, 3);
  // Reads of one member at once share its request, and each gets its own bytes.
  const [one, two] = await Promise.all([archive.read('big.bin'), archive.read('big.bin')]);
  assert.equal(server.requests().length, 4);
  one[0] = 99;
  assert.equal(two[0], big[0]);
  assert.equal(archive.reads, 4);

  const opened = await open(new URL(`${server.url}/large/tree.qar`));
  const sizeOfIndex = archive.size;
  assert.ok(sizeOfIndex > 0);
  const asked = server.requests().slice(4);
  assert.deepEqual(asked.map((r) => [r.status, r.range]), [
    [206, 'bytes=0-65535'],
    [206, `bytes=65536-${opened.entry(0).offset - 1}`],
  ]);
  // The second reply is parsed piece by piece as it arrives: every entry whole, wherever the
  // pieces end.
  assert.deepEqual(opened.names(), [...large.files.keys()].sort());
  assert.ok(opened.entries().every((entry) => entry.length === large.files.get(entry.name).length));
  const name = 'many/member-with-a-rather-long-name-004321.txt';
  assert.equal(new TextDecoder().decode(await opened.read(name)), 'member 4321');
  // The member's, and the trailer's two beside it (6,000 records are over the 64 KiB of the
  // first read of the end).
  assert.equal(server.requests().length, 9);
});

test('the end asked beside the first read: trailer and last members cost no request, unless it is not the file\'s end', limits, async (t) => {
  const root = scratchFolder(t);
  const { files } = packedTree(t, root);
  const server = await serve(t, root);
  // The suffix request's reply changed on its way, the others as the server sent them.
  const onEnd = (change) => async (input, init) => (init.headers.Range.startsWith('bytes=-') ? change(await fetch(input, init)) : fetch(input, init));
  const headersOf = (reply, changes) => ({ 'Content-Range': reply.headers.get('Content-Range'), ETag: reply.headers.get('ETag'), ...changes });
  const cases = [
    ['the end', undefined, 0],
    ['another validator', onEnd((r) => new Response(r.body, { status: 206, headers: headersOf(r, { ETag: '"other"' }) })), 2],
    ['not a range', onEnd((r) => new Response(r.body, { status: 200, headers: { ETag: r.headers.get('ETag') } })), 2],
    ['another range', onEnd((r) => new Response(r.body, { status: 206, headers: headersOf(r, { 'Content-Range': r.headers.get('Content-Range').replace(/^bytes \d+/, 'bytes 1') }) })), 2],
    ['a request that failed', (input, init) => (init.headers.Range.startsWith('bytes=-') ? Promise.reject(new TypeError('refused')) : fetch(input, init)), 2],
  ];
  for (const [label, fetchFunction, more] of cases) {
    const archive = await open(`${server.url}/tree.qar`, { firstRead: 1024, firstReadEnd: true, fetch: fetchFunction });
    assert.equal(archive.reads, 2, label);
    // The trailer and a member after the 100 KiB one: from the end's bytes, or each a request.
    assert.equal(await archive.checksums(), 'found', label);
    assert.deepEqual(await archive.read('docs/a.txt'), new Uint8Array(files.get('docs/a.txt')), label);
    assert.ok(archive.checked('docs/a.txt'), label);
    assert.equal(archive.reads, 2 + more, label);
    assert.deepEqual(await archive.read('big.bin'), new Uint8Array(files.get('big.bin')), label);
  }
});

test('checksums: a changed byte fails the read and the stream, check: false reads it', limits, async (t) => {
  const root = scratchFolder(t);
  const { archive: path, files } = packedTree(t, root);
  const bytes = readFileSync(path);
  const sound = await open(new Blob([bytes]));
  assert.equal(await sound.checksums(), 'found');
  const entry = sound.find('big.bin');
  const changed = Buffer.from(bytes);
  changed[entry.offset + 5000] ^= 0x10;
  for (const [label, archive] of [['URL', null], ['Blob', await open(new Blob([changed]))]]) {
    let opened = archive;
    if (opened === null) {
      mkdirSync(join(root, 'www'), { recursive: true });
      writeFileSync(join(root, 'www', 'changed.qar'), changed);
      const server = await serve(t, join(root, 'www'));
      opened = await open(`${server.url}/changed.qar`);
    }
    const error = await failure(opened.read('big.bin'));
    assert.equal(error.code, 'CHECKSUM', label);
    assert.equal(error.message, 'the bytes do not match their checksum');
    assert.ok(!opened.checked('big.bin'));
    const streamed = await failure((async () => {
      for await (const chunk of opened.stream('big.bin')) assert.ok(chunk.length > 0);
    })());
    assert.equal(streamed.code, 'CHECKSUM', label);
    // A part is not checked: its bytes come as they are, the changed one too.
    const part = [];
    for await (const piece of opened.stream('big.bin', { start: 4990, end: 5010 })) part.push(piece);
    assert.deepEqual(Buffer.concat(part), changed.subarray(entry.offset + 4990, entry.offset + 5010), label);
    // The other members still read, checked.
    assert.deepEqual(await opened.read('docs/a.txt'), new Uint8Array(files.get('docs/a.txt')));
    assert.ok(opened.checked('docs/a.txt'));
  }
  const unchecked = await open(new Blob([changed]), { check: false });
  assert.deepEqual(await unchecked.read('big.bin'), new Uint8Array(changed.subarray(entry.offset, entry.offset + entry.length)));
  // The trailer damaged: every checked read says so; an archive without one reads as before.
  const trailerHit = Buffer.from(bytes);
  trailerHit[trailerHit.length - 60] ^= 1;
  const damaged = await open(new Blob([trailerHit]));
  assert.equal(await damaged.checksums(), 'damaged');
  assert.equal((await failure(damaged.read('docs/a.txt'))).code, 'DAMAGED_TRAILER');
  const plain = await open(new Blob([archiveOf([['x', Buffer.from('plain')]])]));
  assert.equal(await plain.checksums(), 'none');
  assert.deepEqual(await plain.read('x'), new Uint8Array(Buffer.from('plain')));
  assert.equal(plain.reads, 1);
});

test('look-ups, folders, streams and blobs', limits, async (t) => {
  const root = scratchFolder(t);
  const { archive: path, files } = packedTree(t, root);
  const archive = await open(new Blob([readFileSync(path)]));
  assert.ok(archive.sorted);
  assert.ok(archive.has('docs/deep/b.bin'));
  assert.ok(archive.has(new TextEncoder().encode('empty')));
  assert.ok(!archive.has('docs'));
  assert.equal(archive.find('nothing'), undefined);
  assert.deepEqual(archive.folder(''), {
    folders: ['docs'],
    files: ['README.txt', 'big.bin', 'empty'].map((name) => archive.find(name)),
  });
  assert.deepEqual(archive.folder('docs').folders, ['deep']);
  assert.deepEqual(archive.folder('docs/deep').files.map((e) => e.name), ['docs/deep/b.bin']);
  assert.equal(archive.folder('missing'), undefined);
  assert.deepEqual(await archive.read('empty'), new Uint8Array(0));

  const chunks = [];
  for await (const chunk of archive.stream('big.bin')) chunks.push(chunk);
  assert.deepEqual(Buffer.concat(chunks), files.get('big.bin'));
  // Parts of a member: just those bytes, in one read of the source each.
  const big = files.get('big.bin');
  const collect = async (stream) => {
    const pieces = [];
    for await (const piece of stream) pieces.push(piece);
    return Buffer.concat(pieces);
  };
  for (const [start, end] of [[0, 1], [1000, 2000], [big.length - 10, undefined], [undefined, 5], [7, 7], [0, big.length]]) {
    const before = archive.reads;
    const part = await collect(archive.stream('big.bin', { start, end }));
    assert.deepEqual(part, big.subarray(start ?? 0, end ?? big.length), `${start}-${end}`);
    assert.ok(archive.reads - before <= 1);
  }
  for (const part of [{ start: -1 }, { end: big.length + 1 }, { start: 5, end: 4 }, { start: 0.5 }]) {
    assert.throws(() => archive.stream('big.bin', part), RangeError);
  }
  const blob = await archive.blob('docs/a.txt', 'text/plain');
  assert.equal(blob.type, 'text/plain');
  assert.equal(await blob.text(), 'alpha');

  const missing = await failure(archive.read('nothing'));
  assert.equal(missing.code, 'NOT_FOUND');
  assert.equal(missing.message, 'no member of that name');
});

test('names are bytes: the first of equal names, any order, names that are not UTF-8', limits, async () => {
  const notUtf8 = Buffer.from([0x66, 0xff, 0x2e, 0x74]);
  const bytes = archiveOf([
    ['same', 'second in name order'],
    ['b', 'B'],
    [notUtf8, 'raw'],
    ['same', 'later'],
    ['a', 'A'],
    ['é', 'e acute'],
  ]);
  for (const source of [new Blob([bytes]), async (offset, length) => bytes.subarray(offset, offset + length)]) {
    const archive = await open(source);
    assert.ok(!archive.sorted);
    assert.equal(archive.find('same').index, 0);
    assert.equal(new TextDecoder().decode(await archive.read('same')), 'second in name order');
    assert.equal(archive.entry(2).name, 'f\ufffd.t');
    assert.deepEqual(archive.entry(2).nameBytes, new Uint8Array(notUtf8));
    assert.equal(new TextDecoder().decode(await archive.read(notUtf8)), 'raw');
    assert.equal(new TextDecoder().decode(await archive.read(archive.entry(2))), 'raw');
    assert.equal(new TextDecoder().decode(await archive.read('é')), 'e acute');
    assert.deepEqual(archive.folder('').files.map((e) => e.index), [4, 1, 2, 0, 3, 5]);
    assert.deepEqual([...archive.nameOrder()], [4, 1, 2, 0, 3, 5]);
  }
});

test('the damaged archives of the library table, from a Blob, a read function and a server', limits, async (t) => {
  const root = scratchFolder(t);
  const rows = damagedArchives();
  rows.forEach((row, k) => writeFileSync(join(root, `${k}.qar`), row.bytes));
  const server = await serve(t, root);
  for (const [k, row] of rows.entries()) {
    const sources = {
      blob: new Blob([row.bytes]),
      function: [async (offset, length) => row.bytes.subarray(offset, offset + length), { size: row.bytes.length }],
      url: `${server.url}/${k}.qar`,
    };
    for (const [kind, given] of Object.entries(sources)) {
      const [source, options] = Array.isArray(given) ? given : [given, {}];
      const label = `${row.label} (${kind})`;
      if (row.result === 'OK') {
        const archive = await open(source, options);
        assert.equal(archive.count, row.bytes.length >= 4 ? row.bytes.readInt32LE(0) : 0, label);
        continue;
      }
      const error = await failure(open(source, options));
      assert.equal(error.code, row.result, `${label}: ${error.message}`);
      assert.equal(error.entry, row.entry, label);
    }
  }
  // Past the first read, where a server's reply is parsed as it arrives: a damaged entry and an
  // index cut short are found at the same entry from every source.
  const members = Array.from({ length: 5000 }, (_, k) => [`m${String(k).padStart(5, '0')}`, 'x']);
  const damaged = archiveOf(members);
  damaged.writeInt32LE(-1, 4 + 4000 * 18);
  const cut = archiveOf(members).subarray(0, 4 + 4500 * 18 + 7);
  for (const [name, bytes, code, entry] of [['damaged.qar', damaged, 'BAD_NAME_LENGTH', 4000], ['cut.qar', cut, 'TRUNCATED', 4500]]) {
    writeFileSync(join(root, name), bytes);
    for (const source of [new Blob([bytes]), `${server.url}/${name}`]) {
      const error = await failure(open(source));
      assert.deepEqual([error.code, error.entry], [code, entry], name);
    }
  }
});

test('a member cut by the end of the file', limits, async (t) => {
  // The empty member's offset lies past the cut end too: it lacks nothing.
  const bytes = archiveOf([['a', 'xyz'], ['b', 'tail'], ['c', '']]).subarray(0, -2);
  const root = scratchFolder(t);
  writeFileSync(join(root, 'cut.qar'), bytes);
  const server = await serve(t, root);
  for (const source of [new Blob([bytes]), `${server.url}/cut.qar`]) {
    const archive = await open(source);
    assert.deepEqual(archive.entries().map((e) => e.cut), [false, true, false]);
    assert.equal(archive.cutCount, 1);
    assert.deepEqual(await archive.read('c'), new Uint8Array(0));
    assert.equal((await failure(archive.read('b'))).code, 'SHORT_FILE');
    // A stream gives the bytes there are, then the failure.
    const reader = archive.stream('b').getReader();
    assert.equal(new TextDecoder().decode((await reader.read()).value), 'ta');
    await assert.rejects(reader.read(), (error) => error.code === 'SHORT_FILE');
  }
});

test('a server without ranges, a missing archive, and a replaced one', limits, async (t) => {
  const root = scratchFolder(t);
  const members = Array.from({ length: 4 }, (_, k) => [`m${k}`, Buffer.alloc(300 * 1024, 97 + k)]);
  writeFileSync(join(root, 'a.qar'), archiveOf(members));
  const plain = await serve(t, root, { ranges: false });
  const refused = await failure(open(`${plain.url}/a.qar`));
  assert.equal(refused.reason, 'no-ranges');
  assert.equal(refused.message, 'the server does not answer range requests (it sent the whole file)');
  // The whole file was not read: the reply's body was cancelled at its head. nginx logs the
  // request once it sees the connection closed, which may come after the reader has failed.
  for (let waited = 0; plain.requests().length === 0 && waited < 5000; waited += 50) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(plain.requests().length, 1);

  const server = await serve(t, root);
  const missing = await failure(open(`${server.url}/none.qar`));
  assert.equal(missing.code, 'SOURCE');
  assert.equal(missing.status, 404);
  assert.equal(missing.message, 'HTTP 404 Not Found');

  const archive = await open(`${server.url}/a.qar`);
  assert.deepEqual(await archive.read('m1'), new Uint8Array(members[1][1]));
  const other = join(root, 'other.qar');
  writeFileSync(other, archiveOf(members.map(([name, data]) => [name, Buffer.from(data).fill(122)])));
  utimesSync(other, new Date(), new Date(Date.now() + 5000));
  renameSync(other, join(root, 'a.qar'));
  const replaced = await failure(archive.read('m2'));
  assert.equal(replaced.reason, 'replaced');
  assert.equal(replaced.message, 'the archive changed on the server since it was opened');
});

test('replies that are not what was asked', limits, async (t) => {
  const root = scratchFolder(t);
  const file = join(root, 'a.qar');
  writeFileSync(file, archiveOf([['a', Buffer.alloc(200 * 1024, 1)]]));
  const cases = [
    ['wrong', 'bad-reply', /^the server sent bytes 18-\d+, not the range asked \(17-\d+\)$/],
    ['bare', 'no-validator', /^the server sends neither ETag nor Last-Modified/],
    ['replaced', 'replaced', /^the archive changed on the server since it was opened$/],
    ['cut', 'bad-reply', /^the reply ended after \d+ of \d+ bytes$|^the reply broke off/],
  ];
  for (const [mode, reason, message] of cases) {
    const url = await serveMisbehaving(t, file, mode);
    const archive = await open(url, { firstRead: 64 * 1024 });
    const error = await failure(archive.read('a'));
    assert.match(error.message, message, mode);
    if (mode !== 'cut') assert.equal(error.reason, reason, mode);
  }
  // A server that claims an index of almost 2 GiB and sends 1 MiB of it: memory follows the
  // bytes received, not the length claimed.
  const claimed = join(root, 'claimed.qar');
  const head = Buffer.alloc(17);
  head.writeInt32LE(100000000, 0);
  head.writeInt32LE(1, 4);
  head.write('a', 8);
  head.writeInt32LE(2 ** 31 - 100, 9);
  writeFileSync(claimed, head);
  let most = 0;
  const watch = setInterval(() => {
    most = Math.max(most, process.memoryUsage().arrayBuffers);
  }, 1);
  const broken = await failure(open(await serveMisbehaving(t, claimed, 'claims')));
  clearInterval(watch);
  assert.match(broken.message, /^the reply (ended|broke off) after \d+ of 2147\d{6} bytes/);
  assert.ok(most < 256 * 1024 * 1024, `${most} bytes of array buffers`);
  const stalled = await open(await serveMisbehaving(t, file, 'stall'), { stallTimeout: 500 });
  const error = await failure(stalled.read('a'));
  assert.equal(error.message, 'the server sent nothing for 0.5 s');
});

test('over TLS, with the certificate trusted as a browser would trust it', limits, async (t) => {
  const root = scratchFolder(t);
  writeFileSync(join(root, 'a.qar'), archiveOf([['a', 'over tls']]));
  const server = await serve(t, root, { tls: true });
  // Node's fetch trusts extra certificates only from its start: the read runs in a child.
  const script = `import { open } from ${JSON.stringify(new URL('../dist/qar.js', import.meta.url).href)};
    const archive = await open(${JSON.stringify(`${server.url}/a.qar`)});
    process.stdout.write(new TextDecoder().decode(await archive.read('a')));`;
  const run = (env) =>
    execFileSync(process.execPath, ['--input-type=module', '-e', script], {
      env: { ...process.env, ...env },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 20000,
    });
  assert.equal(run({ NODE_EXTRA_CA_CERTS: server.certificate }), 'over tls');
  // Without it, the certificate is refused and said so.
  assert.throws(() => run({ NODE_EXTRA_CA_CERTS: '' }), /the request failed .*: the server cannot be reached/);
});

test('a read function: its size given or learnt, its misreads refused', limits, async () => {
  const bytes = archiveOf([['a', 'xy'], ['b', 'z']]);
  const reads = [];
  const archive = await open(async (offset, length) => {
    reads.push([offset, length]);
    return bytes.subarray(offset, offset + length);
  });
  assert.equal(archive.size, bytes.length);
  assert.deepEqual(reads, [[0, 65536]]);
  assert.equal(new TextDecoder().decode(await archive.read('b')), 'z');
  const greedy = await failure(open(async () => new Uint8Array(70000), { size: 70000 }));
  assert.equal(greedy.message, 'the read function gave more than the 65536 bytes asked');
  const short = await failure(open(async () => bytes.subarray(0, 10), { size: bytes.length }));
  assert.equal(short.reason, 'read-function');
  await assert.rejects(open(42), TypeError);

  // Its size unknown, nothing an archive claims makes the function asked for more than 16 MiB at
  // once: 70,000 bytes claiming 15,000,000 members whose data starts at 2,000,000,000, and a
  // member claiming 100,000,000 bytes.
  const claims = new Uint8Array(70000);
  const view = new DataView(claims.buffer);
  view.setInt32(0, 15000000, true);
  view.setInt32(4, 1, true);
  claims[8] = 0x61;
  view.setInt32(9, 2000000000, true);
  const asked = [];
  const claiming = async (offset, length) => {
    asked.push(length);
    return claims.subarray(offset, offset + length);
  };
  const cut = await failure(open(claiming));
  assert.equal(cut.code, 'TRUNCATED');
  assert.ok(Math.max(...asked) <= 16 * 1024 * 1024, `asked for ${Math.max(...asked)} bytes`);
  const large = archiveOf([['big', 'x'.repeat(100000)]]);
  const largeView = new DataView(large.buffer, large.byteOffset);
  largeView.setInt32(4 + 4 + 3 + 4, 100000000, true);
  asked.length = 0;
  const unknown = await open(async (offset, length) => {
    asked.push(length);
    return large.subarray(offset, offset + length);
  });
  const member = unknown.entry(0);
  assert.equal(member.length, 100000000);
  // (Cut short, found only when read: an error, never fewer bytes.)
  await assert.rejects(unknown.read(member), (error) => error.code === 'SHORT_FILE');
  assert.ok(Math.max(...asked) <= 16 * 1024 * 1024, `asked for ${Math.max(...asked)} bytes`);
});
