// Reads a qar archive in place: the index once, with as few reads of the source as its layout
// allows, then each member with one read of its own bytes. A source is a URL (range requests),
// a Blob or File (slices, nothing uploaded), or a caller's read function. Everything an archive
// or a server says is checked before it is used: nothing is sized from an archive's numbers
// beyond the bytes actually received.

/** Reads `length` bytes at `offset`; fewer only where the archive ends. */
export type ReadFunction = (offset: number, length: number) => Promise<Uint8Array>;

export type Source = string | URL | Blob | ReadFunction;

export interface OpenOptions {
  /** The archive's size in bytes, for a read function (else learnt from a short read). */
  size?: number;
  /** Headers sent with every request to a URL (an Authorization, say). */
  headers?: Record<string, string>;
  /** The fetch to use for URLs; the global one by default. */
  fetch?: typeof fetch;
  /** Bytes asked by the first read: an index within them costs no second read. */
  firstRead?: number;
  /**
   * For a URL: whether the archive's last 64 KiB (where a trailer lies) are asked for beside the
   * first read, so that the first check costs no round trip of its own (one request more).
   */
  firstReadEnd?: boolean;
  /** Milliseconds a server may send nothing before its request fails: 30 s by default. */
  stallTimeout?: number;
  /**
   * Whether members read whole (`read`, `stream`) are checked against the CRC-32C that the
   * archive's trailer records: true by default. An archive without a trailer reads unchecked.
   */
  check?: boolean;
}

/**
 * What failed. The archive's faults carry the library's codes and texts; `entry` names the
 * index entry (from 0) where one is at fault. 'SOURCE' is the server, the network or the read
 * function, with `reason` saying which of its failures it is.
 */
export type ErrorCode =
  | 'TRUNCATED'
  | 'BAD_COUNT'
  | 'BAD_NAME_LENGTH'
  | 'BAD_FIELD'
  | 'NOT_FOUND'
  | 'SHORT_FILE'
  | 'CHECKSUM'
  | 'DAMAGED_TRAILER'
  | 'SOURCE';

export type SourceReason =
  | 'network'
  | 'status'
  | 'no-ranges'
  | 'hidden-headers'
  | 'bad-reply'
  | 'no-validator'
  | 'replaced'
  | 'read-function';

export class QarError extends Error {
  readonly code: ErrorCode;
  readonly entry: number;
  readonly reason: SourceReason | undefined;
  readonly status: number | undefined;
  constructor(code: ErrorCode, message: string, details: { entry?: number; reason?: SourceReason; status?: number | undefined } = {}) {
    super(message);
    this.name = 'QarError';
    this.code = code;
    this.entry = details.entry ?? -1;
    this.reason = details.reason;
    this.status = details.status;
  }
}

const texts: Record<Exclude<ErrorCode, 'SOURCE'>, string> = {
  TRUNCATED: 'the archive ends inside its index',
  BAD_COUNT: 'the member count is negative or larger than the file can hold',
  BAD_NAME_LENGTH: 'a name length is negative',
  BAD_FIELD: 'an offset or length is negative',
  NOT_FOUND: 'no member of that name',
  SHORT_FILE: 'the file ends before the member does',
  CHECKSUM: 'the bytes do not match their checksum',
  DAMAGED_TRAILER: "the archive's checksums are damaged",
};

function fault(code: Exclude<ErrorCode, 'SOURCE'>, entry = -1): QarError {
  return new QarError(code, texts[code], { entry });
}

function sourceFault(reason: SourceReason, message: string, status?: number): QarError {
  return new QarError('SOURCE', message, { reason, status });
}

export interface Entry {
  /** Position in the index, from 0. */
  readonly index: number;
  /** The name as UTF-8 text, for display; undecodable bytes show as U+FFFD. */
  readonly name: string;
  /** The name's bytes as the archive holds them: what look-ups compare. */
  readonly nameBytes: Uint8Array;
  readonly offset: number;
  readonly length: number;
  /** The member's data runs past the end of the archive: reading it ends in SHORT_FILE. */
  readonly cut: boolean;
}

export interface Folder {
  /** The folders directly inside, by name. */
  readonly folders: string[];
  /** The members directly inside, in name order; their `name` is the whole name. Made anew on each reading. */
  readonly files: Entry[];
}

// ---------------------------------------------------------------------------------------------
// Sources: each reads a range exactly, or fails saying why.

interface RangeSource {
  /** The archive's size; Infinity while a read function's size is unknown. */
  size: number;
  /** Reads made so far (requests, for a URL). */
  reads: number;
  /** The first read: up to `length` bytes from 0; it learns the size. */
  first(length: number): Promise<Uint8Array>;
  /** Exactly `length` bytes at `offset`, which lie inside the archive. */
  read(offset: number, length: number): Promise<Uint8Array>;
  /** The same bytes as a stream, delivered as they arrive. */
  stream(offset: number, length: number): ReadableStream<Uint8Array>;
  blob?(offset: number, length: number, type: string): Blob;
}

// A reply's Content-Range of bytes: first, last and the file's size.
const contentRange = /^bytes (\d+)-(\d+)\/(\d+)$/;

const exposeHint =
  'a server for another origin must send Access-Control-Allow-Origin and ' +
  'Access-Control-Expose-Headers: Content-Range, ETag';

class UrlSource implements RangeSource {
  size = -1;
  reads = 0;
  private etag: string | null = null;
  private modified: string | null = null;
  private readonly url: string;
  private readonly fetchFunction: typeof fetch;
  private readonly headers: Record<string, string>;
  private readonly stallTimeout: number;
  private readonly askEnd: boolean;
  // The archive's last bytes, asked for beside the first read; null where they were not asked,
  // or could not be used.
  private end: Promise<{ start: number; bytes: Uint8Array } | null> | null = null;

  constructor(url: string, options: OpenOptions) {
    this.url = url;
    this.headers = options.headers ?? {};
    this.stallTimeout = options.stallTimeout ?? 30000;
    this.askEnd = options.firstReadEnd === true;
    const chosen = options.fetch ?? globalThis.fetch;
    if (typeof chosen !== 'function') throw sourceFault('network', 'this platform has no fetch');
    this.fetchFunction = chosen.bind(globalThis);
  }

  async first(length: number): Promise<Uint8Array> {
    const asking = this.ask(0, length);
    const suffix = this.askEnd ? this.ask(0, 0, `bytes=-${trailerRead}`) : null;
    const dropSuffix = (): void => void suffix?.then(discard, () => undefined);
    suffix?.catch(() => undefined);
    let reply: Response;
    let expected: number;
    try {
      reply = await asking;
      // An empty file has no range: servers answer 416, or the whole (empty) file. Either way
      // the index's reading then names what is missing.
      const empty = reply.status === 200 && reply.headers.get('Content-Length') === '0';
      if (reply.status === 416 || empty) {
        dropSuffix();
        const total = /^bytes \*\/(\d+)$/.exec(reply.headers.get('Content-Range') ?? '');
        await discard(reply);
        if (!empty && (total === null || Number(total[1]) !== 0)) throw badReply('a reply of 416 to a range from 0');
        this.size = 0;
        return new Uint8Array(0);
      }
      expected = this.checkHead(reply, 0, length);
    } catch (error) {
      dropSuffix();
      throw error;
    }
    if (suffix !== null) {
      this.end = this.takeEnd(suffix);
      this.end.catch(() => undefined);
    }
    return takeBody(reply, expected);
  }

  async read(offset: number, length: number): Promise<Uint8Array> {
    if (this.end !== null && offset + length > this.size - trailerRead) {
      const end = await this.end.catch(() => null);
      if (end !== null && offset >= end.start && offset + length <= end.start + end.bytes.length) {
        return end.bytes.slice(offset - end.start, offset - end.start + length);
      }
    }
    const reply = await this.ask(offset, length);
    return takeBody(reply, this.checkHead(reply, offset, length));
  }

  // The reply to the suffix request, once the first reply set the size and the validator: kept
  // only where it is the file's end, of that size and validator (a file replaced between the two
  // requests, or a server that refuses suffix ranges, and it is dropped).
  private async takeEnd(suffix: Promise<Response>): Promise<{ start: number; bytes: Uint8Array } | null> {
    const reply = await suffix;
    const parts = contentRange.exec(reply.headers.get('Content-Range') ?? '');
    const start = Math.max(0, this.size - trailerRead);
    if (reply.status !== 206 || parts === null || !this.sameValidator(reply) || Number(parts[3]) !== this.size ||
        Number(parts[1]) !== start || Number(parts[2]) !== this.size - 1) {
      await discard(reply);
      return null;
    }
    return { start, bytes: await takeBody(reply, this.size - start) };
  }

  // Whether a later reply carries the first reply's validator (never, where it had none).
  private sameValidator(reply: Response): boolean {
    if (this.etag !== null) return reply.headers.get('ETag') === this.etag;
    return this.modified !== null && reply.headers.get('Last-Modified') === this.modified;
  }

  stream(offset: number, length: number): ReadableStream<Uint8Array> {
    let body: ReadableStreamDefaultReader<Uint8Array> | null = null;
    let left = length;
    return new ReadableStream<Uint8Array>({
      pull: async (controller) => {
        if (body === null) {
          const reply = await this.ask(offset, length);
          this.checkHead(reply, offset, length);
          if (reply.body === null) throw badReply('a reply without a body');
          body = reply.body.getReader();
        }
        const { done, value } = await nextPiece(body, length - left, length);
        if (done) {
          if (left > 0) throw sourceFault('bad-reply', `the reply ended after ${length - left} of ${length} bytes`);
          controller.close();
          return;
        }
        if (value.length > left) {
          await body.cancel();
          throw sourceFault('bad-reply', 'the server sent more bytes than the range asked');
        }
        left -= value.length;
        controller.enqueue(value);
        if (left === 0) {
          await body.cancel();
          controller.close();
        }
      },
      cancel: async () => {
        if (body !== null) await body.cancel();
      },
    });
  }

  // Sends the request; the reply comes with its body watched, so that a server that stops
  // sending fails the read after the stall timeout instead of holding it forever.
  private async ask(offset: number, length: number, range = `bytes=${offset}-${offset + length - 1}`): Promise<Response> {
    this.reads += 1;
    const headers = { ...this.headers, Range: range };
    const abort = new AbortController();
    const seconds = this.stallTimeout / 1000;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stalled = false;
    const watch = (): void => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        stalled = true;
        abort.abort();
      }, this.stallTimeout);
    };
    const stallFault = (): QarError => sourceFault('network', `the server sent nothing for ${seconds} s`);
    watch();
    let reply: Response;
    try {
      reply = await this.fetchFunction(this.url, { headers, signal: abort.signal });
    } catch (error) {
      clearTimeout(timer);
      if (stalled) throw stallFault();
      // A browser gives one TypeError for an unreachable server and for a CORS refusal alike.
      const detail = error instanceof Error ? `${error.message}` : String(error);
      throw sourceFault('network', `the request failed (${detail}): the server cannot be reached, or ${exposeHint}`);
    }
    if (reply.body === null) {
      clearTimeout(timer);
      return reply;
    }
    const inner = reply.body.getReader();
    const watched = new ReadableStream<Uint8Array>({
      async pull(controller) {
        watch();
        try {
          const { done, value } = await inner.read();
          if (done) {
            clearTimeout(timer);
            controller.close();
          } else {
            controller.enqueue(value);
          }
        } catch (error) {
          clearTimeout(timer);
          controller.error(stalled ? stallFault() : error);
        }
      },
      cancel(reason) {
        clearTimeout(timer);
        return inner.cancel(reason);
      },
    });
    clearTimeout(timer);
    return new Response(watched, { status: reply.status, statusText: reply.statusText, headers: reply.headers });
  }

  // The bytes the reply must hold, once its head is seen to be the range asked of the archive
  // opened. The first reply sets the size and the validator; every later one must repeat them.
  private checkHead(reply: Response, offset: number, length: number): number {
    if (reply.status === 200) {
      void discard(reply);
      throw sourceFault('no-ranges', 'the server does not answer range requests (it sent the whole file)', 200);
    }
    if (reply.status !== 206) {
      void discard(reply);
      const text = reply.statusText !== '' ? ` ${reply.statusText}` : '';
      throw sourceFault('status', `HTTP ${reply.status}${text}`, reply.status);
    }
    const range = reply.headers.get('Content-Range');
    if (range === null) {
      void discard(reply);
      throw sourceFault('hidden-headers', `the reply's Content-Range cannot be read: ${exposeHint}`, 206);
    }
    const parts = contentRange.exec(range);
    const first = parts === null ? -1 : Number(parts[1]);
    const last = parts === null ? -1 : Number(parts[2]);
    const total = parts === null ? -1 : Number(parts[3]);
    if (parts === null || last < first || total <= last) {
      void discard(reply);
      throw badReply('a reply without a valid Content-Range');
    }
    if (this.size < 0) {
      this.size = total;
      this.etag = reply.headers.get('ETag');
      this.modified = reply.headers.get('Last-Modified');
    } else {
      if (this.etag === null && this.modified === null) {
        void discard(reply);
        throw sourceFault(
          'no-validator',
          'the server sends neither ETag nor Last-Modified, so only the first read can be trusted',
          206,
        );
      }
      if (total !== this.size || !this.sameValidator(reply)) {
        void discard(reply);
        throw sourceFault('replaced', 'the archive changed on the server since it was opened', 206);
      }
    }
    const expectedLast = Math.min(offset + length, total) - 1;
    if (first !== offset || last !== expectedLast) {
      void discard(reply);
      throw badReply(`the server sent bytes ${first}-${last}, not the range asked (${offset}-${expectedLast})`);
    }
    return last - first + 1;
  }
}

function badReply(message: string): QarError {
  return sourceFault('bad-reply', message, 206);
}

async function discard(reply: Response): Promise<void> {
  try {
    await reply.body?.cancel();
  } catch {
    // The body is not wanted: its failure is not the reader's.
  }
}

// The next piece of a reply's body; a connection that breaks is named with how far it got.
async function nextPiece(body: ReadableStreamDefaultReader<Uint8Array>, received: number, expected: number): Promise<ReadableStreamReadResult<Uint8Array>> {
  try {
    return await body.read();
  } catch (error) {
    if (error instanceof QarError) throw error;
    const detail = error instanceof Error ? error.message : String(error);
    throw sourceFault('network', `the reply broke off after ${received} of ${expected} bytes (${detail})`);
  }
}

// The reply's body into one array of `expected` bytes; a body longer than it is refused as soon
// as it passes it. The pieces are kept as they arrive and joined at the end, so that memory
// follows the bytes received, never the length a server or an archive claims.
async function takeBody(reply: Response, expected: number): Promise<Uint8Array> {
  if (reply.body === null) {
    if (expected === 0) return new Uint8Array(0);
    throw badReply('a reply without a body');
  }
  const body = reply.body.getReader();
  const pieces: Uint8Array[] = [];
  let filled = 0;
  for (;;) {
    const piece = await nextPiece(body, filled, expected);
    if (piece.done) break;
    if (piece.value.length > expected - filled) {
      await body.cancel();
      throw badReply('the server sent more bytes than the range asked');
    }
    pieces.push(piece.value);
    filled += piece.value.length;
  }
  if (filled !== expected) {
    throw sourceFault('bad-reply', `the reply ended after ${filled} of ${expected} bytes`);
  }
  if (pieces.length === 1) return pieces[0]!;
  const bytes = new Uint8Array(expected);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.length;
  }
  return bytes;
}

class BlobSource implements RangeSource {
  reads = 0;
  readonly size: number;
  private readonly source: Blob;
  constructor(source: Blob) {
    this.source = source;
    this.size = source.size;
  }
  first(length: number): Promise<Uint8Array> {
    return this.read(0, Math.min(length, this.size));
  }
  async read(offset: number, length: number): Promise<Uint8Array> {
    this.reads += 1;
    const bytes = new Uint8Array(await this.source.slice(offset, offset + length).arrayBuffer());
    // A picked file changed on disk since: the browser reads fewer bytes or refuses.
    if (bytes.length !== length) throw sourceFault('read-function', 'the file changed since it was opened');
    return bytes;
  }
  stream(offset: number, length: number): ReadableStream<Uint8Array> {
    this.reads += 1;
    return this.source.slice(offset, offset + length).stream() as ReadableStream<Uint8Array>;
  }
  blob(offset: number, length: number, type: string): Blob {
    return this.source.slice(offset, offset + length, type);
  }
}

// What a read function whose archive's size is unknown is asked for at most at once.
const unknownSizePiece = 16 * 1024 * 1024;

class FunctionSource implements RangeSource {
  reads = 0;
  size: number;
  private readonly readFunction: ReadFunction;
  constructor(readFunction: ReadFunction, size: number | undefined) {
    this.readFunction = readFunction;
    this.size = size ?? Infinity;
  }
  async first(length: number): Promise<Uint8Array> {
    const asked = Math.min(length, this.size);
    const bytes = await this.call(0, asked);
    if (this.size === Infinity) {
      if (bytes.length < asked) this.size = bytes.length;
    } else if (bytes.length !== asked) {
      throw sourceFault('read-function', `the read function gave ${bytes.length} bytes at 0, not ${asked}`);
    }
    return bytes;
  }
  async read(offset: number, length: number): Promise<Uint8Array> {
    // While the size is unknown, nothing bounds what an entry claims: the function is asked in
    // pieces, so that an archive that ends soon is found to end before much is asked or held.
    if (this.size === Infinity && length > unknownSizePiece) return this.readInPieces(offset, length);
    const bytes = await this.call(offset, length);
    if (bytes.length !== length) {
      // Where the size is not given, a short read is where the archive ends.
      if (this.size === Infinity && bytes.length < length) {
        this.size = offset + bytes.length;
        return bytes;
      }
      throw sourceFault('read-function', `the read function gave ${bytes.length} bytes at ${offset}, not ${length}`);
    }
    return bytes;
  }
  private async readInPieces(offset: number, length: number): Promise<Uint8Array> {
    const pieces: Uint8Array[] = [];
    let got = 0;
    while (got < length) {
      const asked = Math.min(unknownSizePiece, length - got);
      const bytes = await this.read(offset + got, asked);
      pieces.push(bytes);
      got += bytes.length;
      if (bytes.length < asked) break;
    }
    if (pieces.length === 1) return pieces[0]!;
    const whole = new Uint8Array(got);
    let at = 0;
    for (const piece of pieces) {
      whole.set(piece, at);
      at += piece.length;
    }
    return whole;
  }
  stream(offset: number, length: number): ReadableStream<Uint8Array> {
    const piece = 1 << 20;
    let at = offset;
    const end = offset + length;
    return new ReadableStream<Uint8Array>({
      pull: async (controller) => {
        const bytes = await this.read(at, Math.min(piece, end - at));
        at += bytes.length;
        controller.enqueue(bytes);
        if (at >= end) controller.close();
      },
    });
  }
  private async call(offset: number, length: number): Promise<Uint8Array> {
    this.reads += 1;
    const bytes: unknown = await this.readFunction(offset, length);
    if (!(bytes instanceof Uint8Array)) throw sourceFault('read-function', 'the read function gave no Uint8Array');
    if (bytes.length > length) throw sourceFault('read-function', `the read function gave more than the ${length} bytes asked`);
    return bytes;
  }
}

// ---------------------------------------------------------------------------------------------
// The index, read front to back through a window of the source.

const defaultFirstRead = 64 * 1024;
const fixedEntrySize = 12;
// A read ahead for the index asks at most this much more than the entries left need at 256
// bytes each, so that a hostile first offset cannot make it fetch a whole file for a short index.
const readAheadFloor = 16 * 1024 * 1024;

function i32(bytes: Uint8Array, at: number): number {
  return (bytes[at]! | (bytes[at + 1]! << 8) | (bytes[at + 2]! << 16) | (bytes[at + 3]! << 24));
}

/** Compares names as unsigned bytes, a prefix first (the archive's order). */
export function compareNames(a: Uint8Array, b: Uint8Array): number {
  return compareRanges(a, 0, a.length, b, 0, b.length);
}

// The same on a[aStart, aEnd) and b[bStart, bEnd), without a view of either.
function compareRanges(a: Uint8Array, aStart: number, aEnd: number, b: Uint8Array, bStart: number, bEnd: number): number {
  const shorter = Math.min(aEnd - aStart, bEnd - bStart);
  for (let k = 0; k < shorter; ++k) {
    const difference = a[aStart + k]! - b[bStart + k]!;
    if (difference !== 0) return difference;
  }
  return aEnd - aStart - (bEnd - bStart);
}

// The index's bytes as they are parsed: the part not parsed yet, at archive position `start`.
// From a server, the bytes ahead come as one request whose pieces are parsed as they arrive;
// from other sources, as one read. Parsed bytes are dropped, so the window holds about a piece.
class IndexWindow {
  bytes: Uint8Array;
  start = 0; // archive position of bytes[0]
  private space: Uint8Array | null = null; // the window's own room: the first read is never written
  private ahead = defaultFirstRead;
  private arriving: ReadableStreamDefaultReader<Uint8Array> | null = null;
  constructor(
    private readonly source: RangeSource,
    first: Uint8Array,
  ) {
    this.bytes = first;
  }
  get end(): number {
    return this.start + this.bytes.length;
  }
  // Makes [at, at + need) held as far as the file allows, reading on from the window's end;
  // `until` is where the index is expected to end (the first member's offset), `entriesLeft`
  // bounds the read ahead.
  async hold(at: number, need: number, until: number, entriesLeft: number): Promise<void> {
    while (at + need > this.end) {
      if (this.arriving === null) {
        let want = at + need - this.end;
        if (until > this.end) {
          want = Math.max(want, Math.min(until - this.end, readAheadFloor + 256 * entriesLeft));
        } else {
          this.ahead = Math.min(this.ahead * 2, readAheadFloor);
          want = Math.max(want, this.ahead);
        }
        if (this.source.size === Infinity) {
          // (A read function's archive of unknown size: a claimed count or name bounds nothing,
          // so the index is read on in pieces that grow, and a short one says where it ends.)
          this.ahead = Math.min(this.ahead * 2, readAheadFloor);
          want = Math.min(want, this.ahead);
        }
        want = Math.min(want, this.source.size - this.end);
        if (want <= 0) return;
        if (!(this.source instanceof UrlSource)) {
          this.append(at, await this.source.read(this.end, want));
          continue;
        }
        this.arriving = this.source.stream(this.end, want).getReader();
      }
      // The stream checks the reply's length: its end is the range's end.
      const { done, value } = await this.arriving.read();
      if (done) this.arriving = null;
      else this.append(at, value);
    }
  }
  // Drops the bytes before `at` and puts `more` after the rest.
  private append(at: number, more: Uint8Array): void {
    const kept = this.bytes.subarray(at - this.start);
    const total = kept.length + more.length;
    if (this.space === null || total > this.space.length) {
      const room = new Uint8Array(Math.max(total, this.space === null ? 0 : this.space.length * 2));
      room.set(kept, 0);
      this.space = room;
    } else if (kept.length > 0) {
      this.space.copyWithin(0, kept.byteOffset - this.space.byteOffset, kept.byteOffset - this.space.byteOffset + kept.length);
    }
    this.space.set(more, kept.length);
    this.bytes = this.space.subarray(0, total);
    this.start = at;
  }
  // Ends a request still arriving (a read ahead past the index, or a fault found midway).
  async close(): Promise<void> {
    if (this.arriving !== null) {
      const arriving = this.arriving;
      this.arriving = null;
      await arriving.cancel().catch(() => undefined);
    }
  }
}

interface IndexTable {
  count: number;
  names: Uint8Array;
  nameStart: Float64Array; // count + 1 starts: name k is names[nameStart[k], nameStart[k + 1])
  offsets: Int32Array;
  lengths: Int32Array;
  sorted: boolean;
}

function grown<T extends Float64Array | Int32Array>(array: T, size: number, make: (n: number) => T): T {
  if (size <= array.length) return array;
  const bigger = make(Math.max(size, array.length * 2));
  bigger.set(array);
  return bigger;
}

// The index as it is parsed: columns grown as entries arrive, never sized from the count alone.
interface IndexParse {
  count: number;
  entry: number; // the next entry to parse
  at: number; // its archive position
  until: number; // the first member's offset, where the index is expected to end; -1 unknown
  names: Uint8Array;
  namesUsed: number;
  nameStart: Float64Array;
  offsets: Int32Array;
  lengths: Int32Array;
  room: number;
  sorted: boolean;
  previousStart: number;
}

// Parses the entries that the window holds whole; gives the bytes that the next entry needs
// from its start when the window ends first, or 0 when every entry is parsed. Kept apart from
// the reads, so that an index read in one request is parsed in one plain loop.
function parseHeld(p: IndexParse, bytes: Uint8Array, windowStart: number, fileSize: number): number {
  const windowEnd = windowStart + bytes.length;
  for (; p.entry < p.count; ++p.entry) {
    const at = p.at;
    if (at + 4 > windowEnd) return 4;
    const base = at - windowStart;
    const nameLength = i32(bytes, base);
    if (nameLength < 0) throw fault('BAD_NAME_LENGTH', p.entry);
    // The name and the two fields after it must lie inside the file.
    if (nameLength > fileSize - at - 4 - 8) throw fault('TRUNCATED', p.entry);
    if (at + fixedEntrySize + nameLength > windowEnd) return fixedEntrySize + nameLength;
    const offset = i32(bytes, base + 4 + nameLength);
    const length = i32(bytes, base + 8 + nameLength);
    if (offset < 0 || length < 0) throw fault('BAD_FIELD', p.entry);
    p.at = at + fixedEntrySize + nameLength;
    if (p.entry === 0 && offset > p.at) p.until = offset;
    if (p.entry >= p.room) {
      p.room = Math.min(p.count, p.room * 2);
      p.nameStart = grown(p.nameStart, p.room + 1, (n) => new Float64Array(n));
      p.offsets = grown(p.offsets, p.room, (n) => new Int32Array(n));
      p.lengths = grown(p.lengths, p.room, (n) => new Int32Array(n));
    }
    let names = p.names;
    const used = p.namesUsed;
    if (used + nameLength > names.length) {
      const bigger = new Uint8Array(Math.max(names.length * 2, used + nameLength));
      bigger.set(names.subarray(0, used));
      names = p.names = bigger;
    }
    // A short name is copied byte by byte: cheaper than a view and a set() per entry.
    if (nameLength <= 64) {
      for (let k = 0; k < nameLength; ++k) names[used + k] = bytes[base + 4 + k]!;
    } else {
      names.set(bytes.subarray(base + 4, base + 4 + nameLength), used);
    }
    if (p.sorted && p.previousStart >= 0 &&
        compareRanges(names, p.previousStart, used, names, used, used + nameLength) > 0) {
      p.sorted = false;
    }
    p.nameStart[p.entry] = used;
    p.previousStart = used;
    p.namesUsed = used + nameLength;
    p.offsets[p.entry] = offset;
    p.lengths[p.entry] = length;
  }
  return 0;
}

async function readIndex(
  source: RangeSource,
  firstRead: number,
): Promise<{ table: IndexTable; head: Uint8Array; dataStart: number }> {
  const head = await source.first(firstRead);
  const window = new IndexWindow(source, head);
  // Reads are bounded by the file: past it the archive is cut inside its index.
  const hold = async (at: number, need: number, until: number, left: number): Promise<void> => {
    if (at + need > source.size) throw fault('TRUNCATED', -1);
    await window.hold(at, need, until, left);
    if (at + need > window.end) throw fault('TRUNCATED', -1);
  };
  await hold(0, 4, -1, 0);
  const claimed = i32(window.bytes, 0 - window.start);
  if (claimed < 0 || claimed > Math.floor((source.size - 4) / fixedEntrySize)) throw fault('BAD_COUNT');
  const count = claimed;
  const room = Math.min(count, 4096);
  const p: IndexParse = {
    count,
    entry: 0,
    at: 4,
    until: -1,
    names: new Uint8Array(Math.min(64 * 1024, Math.max(head.length, 16))),
    namesUsed: 0,
    nameStart: new Float64Array(room + 1),
    offsets: new Int32Array(room),
    lengths: new Int32Array(room),
    room,
    sorted: true,
    previousStart: -1,
  };
  try {
    for (;;) {
      const need = parseHeld(p, window.bytes, window.start, source.size);
      if (need === 0) break;
      try {
        await hold(p.at, need, p.until, count - p.entry);
      } catch (error) {
        throw error instanceof QarError && error.code === 'TRUNCATED' ? fault('TRUNCATED', p.entry) : error;
      }
    }
  } finally {
    await window.close();
  }
  p.nameStart[count] = p.namesUsed;
  const table: IndexTable = {
    count,
    names: p.names.subarray(0, p.namesUsed),
    nameStart: p.nameStart.subarray(0, count + 1),
    offsets: p.offsets.subarray(0, count),
    lengths: p.lengths.subarray(0, count),
    sorted: p.sorted,
  };
  return { table, head, dataStart: p.at };
}

// ---------------------------------------------------------------------------------------------
// The archive.

// ---------------------------------------------------------------------------------------------
// Checksums: the trailer after the last member's data (qar(5)), CRC-32C by a table.

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? (c >>> 1) ^ 0x82f63b78 : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

/** Extends the CRC-32C `crc` (0 to start) over `bytes`. */
export function crc32c(bytes: Uint8Array, crc = 0): number {
  let c = ~crc >>> 0;
  for (let k = 0; k < bytes.length; ++k) c = crcTable[(c ^ bytes[k]!) & 0xff]! ^ (c >>> 8);
  return ~c >>> 0;
}

const trailerEndSize = 52;
const trailerEntrySize = 20;
const trailerRead = 64 * 1024;

/** What the archive's trailer is: none (the plain format), found and sound, of a later version, or damaged. */
export type ChecksumState = 'none' | 'found' | 'newer' | 'damaged';

interface Checks {
  state: ChecksumState;
  crcs: DataView | null; // the entries' records, for a sound trailer
}

function u32(bytes: Uint8Array, at: number): number {
  return (bytes[at]! | (bytes[at + 1]! << 8) | (bytes[at + 2]! << 16) | (bytes[at + 3]! << 24)) >>> 0;
}

// The CRC-32C of the count and the index as their bytes were, from the parsed fields.
function indexCrc(t: IndexTable): number {
  const field = new Uint8Array(4);
  const view = new DataView(field.buffer);
  const put = (value: number, crc: number): number => {
    view.setInt32(0, value, true);
    return crc32c(field, crc);
  };
  let crc = put(t.count, 0);
  for (let k = 0; k < t.count; ++k) {
    const name = t.names.subarray(t.nameStart[k]!, t.nameStart[k + 1]!);
    crc = crc32c(name, put(name.length, crc));
    crc = put(t.lengths[k]!, put(t.offsets[k]!, crc));
  }
  return crc;
}

// Reads and checks the trailer: one read of the archive's end (two for a trailer over 64 KiB),
// none where the last member ends at the end of the archive or the first read holds the end.
async function readChecks(t: IndexTable, source: RangeSource, head: Uint8Array, dataStart: number): Promise<Checks> {
  const none: Checks = { state: 'none', crcs: null };
  let dataEnd = dataStart;
  for (let k = 0; k < t.count; ++k) {
    if (t.lengths[k]! > 0) dataEnd = Math.max(dataEnd, t.offsets[k]! + t.lengths[k]!);
  }
  const size = source.size;
  if (!Number.isFinite(size) || size - dataEnd < trailerEndSize) return none;
  const tailSize = Math.min(trailerRead, size - dataEnd);
  let tail = size <= head.length ? head.subarray(size - tailSize, size) : await source.read(size - tailSize, tailSize);
  const end = tail.subarray(tail.length - trailerEndSize);
  if (String.fromCharCode(...end.subarray(44)) !== 'QARTRAIL') return none;
  if ((end[40]! | (end[41]! << 8)) !== 1) return { state: 'newer', crcs: null };
  const [count, , folderBytes, , , mapBytes] = [0, 4, 8, 12, 16, 20].map((at) => u32(end, at)) as number[];
  const length = u32(end, 32) + u32(end, 36) * 2 ** 32;
  const damaged: Checks = { state: 'damaged', crcs: null };
  if (length !== count! * trailerEntrySize + folderBytes! + mapBytes! + trailerEndSize || length > size - dataEnd) return damaged;
  if (length > tail.length) {
    const before = await source.read(size - length, length - tail.length);
    const whole = new Uint8Array(length);
    whole.set(before);
    whole.set(tail, before.length);
    tail = whole;
  }
  const trailer = tail.subarray(tail.length - length);
  if (crc32c(trailer.subarray(0, length - trailerEndSize + 28)) !== u32(end, 28) || count !== t.count) return damaged;
  if (indexCrc(t) !== u32(end, 24)) return damaged;
  return { state: 'found', crcs: new DataView(trailer.buffer, trailer.byteOffset, count! * trailerEntrySize) };
}

const utf8 = new TextDecoder('utf-8');
// One character per byte: an ASCII name is a piece of the index's names decoded this way once.
const singleByte = new TextDecoder('latin1');
const encoder = new TextEncoder();

// An entry as the archive gives it: fixed fields, and the name's bytes copied on each asking,
// so that no caller can change the index's own.
class IndexEntry implements Entry {
  readonly index: number;
  readonly name: string;
  readonly offset: number;
  readonly length: number;
  readonly cut: boolean;
  readonly #names: Uint8Array;
  readonly #start: number;
  readonly #end: number;
  constructor(index: number, name: string, names: Uint8Array, start: number, end: number, offset: number, length: number, cut: boolean) {
    this.index = index;
    this.name = name;
    this.offset = offset;
    this.length = length;
    this.cut = cut;
    this.#names = names;
    this.#start = start;
    this.#end = end;
    Object.freeze(this);
  }
  get nameBytes(): Uint8Array {
    return this.#names.slice(this.#start, this.#end);
  }
}

export type MemberName = string | Uint8Array | Entry;

// A folder of the names' tree: the folders inside (sorted when first asked for), and the
// indexes of its members in name order.
interface TreeFolder {
  folders: Set<string>;
  files: number[];
  sorted: string[] | undefined;
}

export class Archive {
  private readonly table: IndexTable;
  private readonly source: RangeSource;
  private readonly head: Uint8Array;
  private decoded: (Entry | undefined)[];
  private asciiNames: string | undefined;
  private byName: Uint32Array | null = null;
  private folders: Map<string, TreeFolder> | null = null;
  private cuts = -1;
  private readonly inFlight = new Map<string, { reading: Promise<Uint8Array>; shared: boolean }>();
  private readonly check: boolean;
  private readonly dataStart: number;
  private checks: Promise<Checks> | null = null;
  private readonly checkedOk = new Set<number>();

  /** @internal */
  constructor(table: IndexTable, source: RangeSource, head: Uint8Array, check = true, dataStart = 0) {
    this.table = table;
    this.source = source;
    this.head = head;
    this.decoded = new Array<Entry | undefined>(table.count);
    this.check = check;
    this.dataStart = dataStart;
  }

  /**
   * What the archive's trailer is ('found': members read whole are checked against their
   * CRC-32C), read once when first asked (a read of the archive's last 64 KiB at most).
   */
  async checksums(): Promise<ChecksumState> {
    return (await this.trailerChecks()).state;
  }

  /** Whether a read of the member whole found its bytes matching their checksum. */
  checked(member: MemberName): boolean {
    return this.checkedOk.has(this.member(member).index);
  }

  private trailerChecks(): Promise<Checks> {
    if (this.checks === null) {
      this.checks = readChecks(this.table, this.source, this.head, this.dataStart);
      // (A failed read is tried again by the next caller.)
      this.checks.catch(() => {
        this.checks = null;
      });
    }
    return this.checks;
  }

  // Checks a member's CRC-32C against the trailer's record: a QarError when it does not match.
  private async verify(entry: Entry, crc: number): Promise<void> {
    if (!this.check) return;
    const checks = await this.trailerChecks();
    if (checks.state === 'damaged') throw fault('DAMAGED_TRAILER', entry.index);
    if (checks.crcs === null) return;
    if (checks.crcs.getUint32(entry.index * trailerEntrySize, true) !== crc) throw fault('CHECKSUM', entry.index);
    this.checkedOk.add(entry.index);
  }

  /** The number of members. */
  get count(): number {
    return this.table.count;
  }
  /** The archive's size in bytes (Infinity for a read function whose size is unknown). */
  get size(): number {
    return this.source.size;
  }
  /** Whether the index stands in name order (an archive that qar wrote always does). */
  get sorted(): boolean {
    return this.table.sorted;
  }
  /** The reads of the source so far: requests, for a URL. */
  get reads(): number {
    return this.source.reads;
  }

  /** The members whose data runs past the end of the archive (see `Entry.cut`). */
  get cutCount(): number {
    if (this.cuts < 0) {
      const t = this.table;
      let cuts = 0;
      for (let k = 0; k < t.count; ++k) {
        if (t.lengths[k]! > 0 && t.offsets[k]! + t.lengths[k]! > this.source.size) cuts += 1;
      }
      this.cuts = cuts;
    }
    return this.cuts;
  }

  /** Entry `index` (from 0), in index order. */
  entry(index: number): Entry {
    if (!Number.isInteger(index) || index < 0 || index >= this.table.count) {
      throw new RangeError(`no entry ${index}: the archive has ${this.table.count}`);
    }
    let entry = this.decoded[index];
    if (entry === undefined) {
      const t = this.table;
      const start = t.nameStart[index]!;
      const end = t.nameStart[index + 1]!;
      const offset = t.offsets[index]!;
      const length = t.lengths[index]!;
      // An empty member lacks nothing, wherever its offset points.
      const cut = length > 0 && offset + length > this.source.size;
      entry = new IndexEntry(index, this.nameText(start, end), t.names, start, end, offset, length, cut);
      this.decoded[index] = entry;
    }
    return entry;
  }

  // The name in names[start, end) as text: UTF-8, undecodable bytes as U+FFFD.
  private nameText(start: number, end: number): string {
    const names = this.table.names;
    for (let k = start; k < end; ++k) {
      if (names[k]! >= 0x80) return utf8.decode(names.subarray(start, end));
    }
    this.asciiNames ??= singleByte.decode(names);
    return this.asciiNames.slice(start, end);
  }

  /** Every entry, in index order. */
  entries(): Entry[] {
    const all = new Array<Entry>(this.table.count);
    for (let k = 0; k < all.length; ++k) all[k] = this.entry(k);
    return all;
  }

  /** Every name, in index order. */
  names(): string[] {
    return this.entries().map((entry) => entry.name);
  }

  /** The first entry of that name, whatever the index's order; undefined when none has it. */
  find(name: string | Uint8Array): Entry | undefined {
    const wanted = typeof name === 'string' ? encoder.encode(name) : name;
    const order = this.order();
    const t = this.table;
    const nameAt = (k: number): Uint8Array => {
      const index = order === null ? k : order[k]!;
      return t.names.subarray(t.nameStart[index]!, t.nameStart[index + 1]!);
    };
    let low = 0;
    let high = t.count;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (compareNames(nameAt(middle), wanted) < 0) low = middle + 1;
      else high = middle;
    }
    if (low < t.count && compareNames(nameAt(low), wanted) === 0) {
      return this.entry(order === null ? low : order[low]!);
    }
    return undefined;
  }

  has(name: string | Uint8Array): boolean {
    return this.find(name) !== undefined;
  }

  /** A member's bytes, with one read of the source (none where the first read held them). */
  async read(member: MemberName): Promise<Uint8Array> {
    const entry = this.member(member);
    if (!this.check) return this.readUnchecked(entry);
    // The trailer's read goes beside the member's: its check costs no round trip of its own.
    const trailer = this.trailerChecks();
    trailer.catch(() => undefined);
    const bytes = await this.readUnchecked(entry);
    await this.verify(entry, crc32c(bytes));
    return bytes;
  }

  private async readUnchecked(entry: Entry): Promise<Uint8Array> {
    if (entry.cut) throw fault('SHORT_FILE', entry.index);
    if (entry.length === 0) return new Uint8Array(0);
    const end = entry.offset + entry.length;
    if (end <= this.head.length) return this.head.slice(entry.offset, end);
    // Reads of the same bytes at once share one request; each caller but the first gets a copy.
    const key = `${entry.offset}:${entry.length}`;
    const under = this.inFlight.get(key);
    if (under !== undefined) {
      under.shared = true;
      return (await under.reading).slice();
    }
    const reading = { reading: this.source.read(entry.offset, entry.length), shared: false };
    this.inFlight.set(key, reading);
    try {
      const bytes = await reading.reading;
      // (A read function of unknown size learns where the archive ends only now.)
      if (bytes.length !== entry.length) throw fault('SHORT_FILE', entry.index);
      return reading.shared ? bytes.slice() : bytes;
    } finally {
      this.inFlight.delete(key);
    }
  }

  /**
   * A member's bytes as they arrive: the bytes that exist, then an error for a cut member; with
   * checks, an error after the last bytes when they do not match their checksum. `part` asks for
   * bytes [start, end) of the member alone (a seek in a video, say), with one read of just those
   * bytes; a part is not checked, since a checksum covers its member whole.
   */
  stream(member: MemberName, part?: { start?: number; end?: number }): ReadableStream<Uint8Array> {
    const entry = this.member(member);
    if (part !== undefined) {
      const start = part.start ?? 0;
      const end = part.end ?? entry.length;
      if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 0 || end < start || end > entry.length) {
        throw new RangeError(`a part of a member of ${entry.length} bytes runs from 0 to its length`);
      }
      if (start > 0 || end < entry.length) {
        const offset = entry.offset + start;
        const cut = entry.cut && offset + (end - start) > this.source.size;
        const { index, name, nameBytes } = entry;
        return this.streamUnchecked({ index, name, nameBytes, offset, length: end - start, cut });
      }
    }
    const inner = this.streamUnchecked(entry);
    if (!this.check || entry.cut) return inner;
    const reader = inner.getReader();
    let crc = 0;
    return new ReadableStream<Uint8Array>({
      pull: async (controller) => {
        const { done, value } = await reader.read();
        if (!done) {
          crc = crc32c(value, crc);
          controller.enqueue(value);
          return;
        }
        try {
          await this.verify(entry, crc);
          controller.close();
        } catch (error) {
          controller.error(error);
        }
      },
      cancel: (reason) => reader.cancel(reason),
    });
  }

  private streamUnchecked(entry: Entry): ReadableStream<Uint8Array> {
    const available = entry.length === 0 ? 0 : this.available(entry);
    if (available === 0 || entry.offset + available <= this.head.length) {
      let bytes: Uint8Array | null = this.head.slice(entry.offset, entry.offset + available);
      return new ReadableStream<Uint8Array>({
        pull(controller) {
          if (bytes !== null && bytes.length > 0) {
            controller.enqueue(bytes);
            bytes = null;
          } else if (entry.cut) {
            controller.error(fault('SHORT_FILE', entry.index));
          } else {
            controller.close();
          }
        },
      });
    }
    const inner = this.source.stream(entry.offset, available);
    if (!entry.cut) return inner;
    const reader = inner.getReader();
    return new ReadableStream<Uint8Array>({
      async pull(controller) {
        const { done, value } = await reader.read();
        if (done) controller.error(fault('SHORT_FILE', entry.index));
        else controller.enqueue(value);
      },
      cancel: (reason) => reader.cancel(reason),
    });
  }

  /** A member as a Blob of that type: a slice, without a copy, for a Blob source. */
  async blob(member: MemberName, type = ''): Promise<Blob> {
    const entry = this.member(member);
    if (this.source.blob !== undefined && !entry.cut) {
      return this.source.blob(entry.offset, entry.length, type);
    }
    const bytes = await this.read(entry);
    return new Blob([bytes as Uint8Array<ArrayBuffer>], { type });
  }

  /**
   * A folder of the tree that names with '/' make: '' is the top. A name's last part is a file;
   * the parts before it are folders. Undefined for a folder that no name makes.
   */
  folder(path = ''): Folder | undefined {
    const found = this.tree().get(path);
    if (found === undefined) return undefined;
    found.sorted ??= [...found.folders]
      .map((name) => ({ name, bytes: encoder.encode(name) }))
      .sort((a, b) => compareNames(a.bytes, b.bytes))
      .map(({ name }) => name);
    const files = found.files;
    const entry = (index: number): Entry => this.entry(index);
    return {
      folders: found.sorted.slice(),
      // Made when asked for: a caller that walks the folders alone makes no entry.
      get files(): Entry[] {
        return files.map(entry);
      },
    };
  }

  private tree(): Map<string, TreeFolder> {
    if (this.folders !== null) return this.folders;
    const folders = new Map<string, TreeFolder>();
    const folderOf = (path: string): TreeFolder => {
      let found = folders.get(path);
      if (found === undefined) {
        found = { folders: new Set(), files: [], sorted: undefined };
        folders.set(path, found);
      }
      return found;
    };
    folderOf('');
    const order = this.order();
    const t = this.table;
    for (let k = 0; k < t.count; ++k) {
      const index = order === null ? k : order[k]!;
      const name = this.decoded[index]?.name ?? this.nameText(t.nameStart[index]!, t.nameStart[index + 1]!);
      const slash = name.lastIndexOf('/');
      const parent = slash < 0 ? '' : name.slice(0, slash);
      folderOf(parent).files.push(index);
      // Each folder above, once, up to one already known.
      let path = parent;
      while (path !== '') {
        const cut = path.lastIndexOf('/');
        const above = cut < 0 ? '' : path.slice(0, cut);
        const own = folderOf(above);
        const part = path.slice(cut + 1);
        if (own.folders.has(part)) break;
        own.folders.add(part);
        path = above;
      }
    }
    this.folders = folders;
    return folders;
  }

  /** Every entry's index, in name order (equal names in index order): a new array each time. */
  nameOrder(): Uint32Array {
    const order = this.order();
    return order === null ? Uint32Array.from({ length: this.table.count }, (_, k) => k) : order.slice();
  }

  // The entries' order by name (equal names in index order); null where the index is sorted.
  private order(): Uint32Array | null {
    if (this.table.sorted) return null;
    if (this.byName === null) {
      const t = this.table;
      const order = Array.from({ length: t.count }, (_, k) => k);
      const nameOf = (k: number): Uint8Array => t.names.subarray(t.nameStart[k]!, t.nameStart[k + 1]!);
      order.sort((a, b) => compareNames(nameOf(a), nameOf(b)) || a - b);
      this.byName = Uint32Array.from(order);
    }
    return this.byName;
  }

  private member(member: MemberName): Entry {
    if (typeof member === 'object' && !(member instanceof Uint8Array)) {
      // An entry of this archive, by its index; another archive's entry is looked up by name.
      const own = member.index < this.table.count ? this.entry(member.index) : undefined;
      if (own !== undefined && own.offset === member.offset && compareNames(own.nameBytes, member.nameBytes) === 0) {
        return own;
      }
      member = member.nameBytes;
    }
    const found = this.find(member);
    if (found === undefined) throw fault('NOT_FOUND');
    return found;
  }

  // The member's bytes that lie inside the archive.
  private available(entry: Entry): number {
    return Math.max(0, Math.min(entry.offset + entry.length, this.source.size) - entry.offset);
  }
}

/**
 * Opens an archive: a URL (string or URL) read by range requests, a Blob or File, or a read
 * function. The index is read at once; members are read when asked.
 */
export async function open(source: Source, options: OpenOptions = {}): Promise<Archive> {
  let ranges: RangeSource;
  if (typeof source === 'string' || source instanceof URL) {
    ranges = new UrlSource(String(source), options);
  } else if (typeof Blob !== 'undefined' && source instanceof Blob) {
    ranges = new BlobSource(source);
  } else if (typeof source === 'function') {
    ranges = new FunctionSource(source, options.size);
  } else {
    throw new TypeError('a source is a URL, a Blob or a read function');
  }
  const firstRead = options.firstRead ?? defaultFirstRead;
  if (!Number.isInteger(firstRead) || firstRead < 16) throw new RangeError('firstRead is a whole number of bytes, 16 or more');
  const { table, head, dataStart } = await readIndex(ranges, firstRead);
  return new Archive(table, ranges, head, options.check ?? true, dataStart);
}
