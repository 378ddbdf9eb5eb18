// The archive viewer: opens an archive by ?url= or from a dropped or chosen file, shows its
// folders and members, and one member as text, image or hex. Everything in an archive is
// untrusted: names and bytes reach the document only as text nodes or as blob: images, never
// as markup, and no member is ever run.
import { open, QarError, type Archive, type Entry } from '../src/qar.js';

const rowHeight = 26;
const textPreview = 1024 * 1024;
const hexPreview = 64 * 1024;
const imageLimit = 64 * 1024 * 1024;
// A Map, not an object: a name ending in ".constructor" or ".__proto__" is no image.
const imageTypes = new Map<string, string>([
  ['png', 'image/png'],
  ['jpg', 'image/jpeg'],
  ['jpeg', 'image/jpeg'],
  ['gif', 'image/gif'],
  ['webp', 'image/webp'],
]);
// An SVG is a document that may hold scripts. It is never given a URL of the page's origin
// (a blob: opened in a tab of its own would run them there, as browsers differ in what policy
// such a tab inherits): it is drawn from a data: URL, whose origin is no one's, into a canvas.
const svgLimit = 8 * 1024 * 1024;
const largestSide = 4096;

// Names as a person can read them safely: characters that are invisible or that turn the text
// around (U+202E shows "a\u202eevil.txt" as "atxt.live") are shown as their code points.
export function visibleName(name: string): string {
  return name.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, (c) => `[U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}]`);
}

function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

const view = {
  form: element<HTMLFormElement>('open-form'),
  url: element<HTMLInputElement>('url'),
  file: element<HTMLInputElement>('file'),
  error: element<HTMLParagraphElement>('error'),
  summary: element<HTMLParagraphElement>('summary'),
  tree: element<HTMLElement>('tree'),
  filter: element<HTMLInputElement>('filter'),
  list: element<HTMLDivElement>('list'),
  spacer: element<HTMLDivElement>('spacer'),
  member: element<HTMLElement>('member'),
  memberName: element<HTMLHeadingElement>('member-name'),
  memberSize: element<HTMLSpanElement>('member-size'),
  memberNote: element<HTMLParagraphElement>('member-note'),
  memberView: element<HTMLDivElement>('member-view'),
  download: element<HTMLButtonElement>('download'),
  closeMember: element<HTMLButtonElement>('close-member'),
  dropHint: element<HTMLDivElement>('drop-hint'),
};

interface State {
  archive: Archive | null;
  label: string;
  folder: string;
  shown: ArrayLike<number>; // the list's rows: the indexes of the folder's members that pass the filter
  selected: Entry | null;
  objectUrls: string[];
  opening: number; // the latest open: an older one that ends later is dropped
  cut: number; // members cut short by the end of the file
  order: Uint32Array | null; // the entries in name order, where the index is not
}

const state: State = { archive: null, label: '', folder: '', shown: [], selected: null, objectUrls: [], opening: 0, cut: 0, order: null };

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// What went wrong, said for the person looking at the page.
function describe(error: unknown, label: string): string {
  if (error instanceof QarError) {
    if (error.code === 'SOURCE') {
      switch (error.reason) {
        case 'no-ranges':
          return `${label}: the server does not answer range requests (it sent the whole file). ` +
            'Serve the archive from a server that supports Range, as nginx and most static servers do.';
        case 'network':
          return `${label}: ${error.message}.`;
        case 'hidden-headers':
          return `${label}: ${error.message}.`;
        case 'status':
          return error.status === 404 ? `${label}: not found (HTTP 404).` : `${label}: the server answered ${error.message}.`;
        default:
          return `${label}: ${error.message}.`;
      }
    }
    if (error.code === 'NOT_FOUND' || error.code === 'SHORT_FILE') return `${label}: ${error.message}.`;
    if (error.code === 'CHECKSUM' || error.code === 'DAMAGED_TRAILER') {
      return `${label}: ${error.message}: the archive is damaged.`;
    }
    const where = error.entry >= 0 ? ` at index entry ${error.entry + 1}` : '';
    return `${label} is not a qar archive, or it is damaged${where}: ${error.message}.`;
  }
  return `${label}: ${error instanceof Error ? error.message : String(error)}`;
}

function showError(text: string | null): void {
  view.error.hidden = text === null;
  view.error.textContent = text ?? '';
}

function releaseObjectUrls(): void {
  for (const url of state.objectUrls) URL.revokeObjectURL(url);
  state.objectUrls = [];
}

async function openSource(source: string | File, given: string): Promise<void> {
  const label = visibleName(given);
  const opening = ++state.opening;
  showError(null);
  view.summary.textContent = `Opening ${label}…`;
  let archive: Archive;
  try {
    archive = await open(source);
  } catch (error) {
    if (opening !== state.opening) return;
    view.summary.textContent = '';
    showError(describe(error, label));
    return;
  }
  if (opening !== state.opening) return;
  state.archive = archive;
  state.cut = archive.cutCount;
  state.order = archive.sorted ? null : archive.nameOrder();
  state.label = label;
  state.folder = '';
  state.selected = null;
  view.member.hidden = true;
  releaseObjectUrls();
  view.filter.disabled = false;
  view.filter.value = '';
  document.title = `${label} - qar viewer`;
  summarize();
  view.tree.replaceChildren();
  refilter();
  // The tree looks at every name: it is made after the first rows are on the screen.
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (state.archive === archive) buildTree();
    }),
  );
}

function summarize(): void {
  const archive = state.archive;
  if (archive === null) return;
  const cut = state.cut;
  const size = Number.isFinite(archive.size) ? `, ${formatSize(archive.size)}` : '';
  const cutNote = cut > 0 ? `; ${cut} cut short by the end of the file` : '';
  view.summary.textContent =
    `${state.label}: ${archive.count} member${archive.count === 1 ? '' : 's'}${size}${cutNote} ` +
    `(${archive.reads} read${archive.reads === 1 ? '' : 's'} of the source so far)`;
}

// ---------------------------------------------------------------------------------------------
// The folder tree: each level is made when it is opened, so a tree of many folders costs only
// what is shown.

function buildTree(): void {
  view.tree.replaceChildren();
  const top = document.createElement('ul');
  top.append(treeItem('', '/ (all)'));
  view.tree.append(top);
}

function treeItem(path: string, label: string): HTMLLIElement {
  const archive = state.archive!;
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = visibleName(label);
  button.dataset.path = path;
  button.setAttribute('aria-current', String(path === state.folder));
  const folders = archive.folder(path)?.folders ?? [];
  let children: HTMLUListElement | null = null;
  if (folders.length > 0) button.setAttribute('aria-expanded', 'false');
  const expand = (): void => {
    if (folders.length === 0) return;
    if (children === null) {
      children = document.createElement('ul');
      for (const name of folders) children.append(treeItem(path === '' ? name : `${path}/${name}`, `${name}/`));
      item.append(children);
      button.setAttribute('aria-expanded', 'true');
    } else if (path !== '') {
      const expanded = children.hidden;
      children.hidden = !expanded;
      button.setAttribute('aria-expanded', String(expanded));
    }
  };
  button.addEventListener('click', () => {
    state.folder = path;
    for (const other of view.tree.querySelectorAll('button')) {
      other.setAttribute('aria-current', String(other === button));
    }
    expand();
    refilter();
  });
  item.append(button);
  // The top stands open.
  if (path === '') expand();
  return item;
}

function refilter(): void {
  const archive = state.archive;
  if (archive === null) return;
  const prefix = state.folder === '' ? '' : `${state.folder}/`;
  const wanted = view.filter.value.toLowerCase();
  // The folder's members in name order, each once.
  const order = state.order;
  let shown: ArrayLike<number>;
  if (prefix === '' && wanted === '') {
    // Every member: no name is looked at, so a large archive shows at once.
    shown = order ?? archive.nameOrder();
  } else {
    const kept: number[] = [];
    for (let k = 0; k < archive.count; ++k) {
      const index = order === null ? k : order[k]!;
      const name = archive.entry(index).name;
      if (!name.startsWith(prefix)) continue;
      if (wanted !== '' && !name.toLowerCase().includes(wanted)) continue;
      kept.push(index);
    }
    shown = kept;
  }
  state.shown = shown;
  view.spacer.style.height = `${shown.length * rowHeight}px`;
  view.list.scrollTop = 0;
  renderRows();
  view.list.setAttribute('aria-rowcount', String(shown.length));
}

const rowPool: HTMLDivElement[] = [];
let renderQueued = false;

function renderRows(): void {
  renderQueued = false;
  const first = Math.max(0, Math.floor(view.list.scrollTop / rowHeight) - 5);
  const visible = Math.ceil(view.list.clientHeight / rowHeight) + 10;
  const last = Math.min(state.shown.length, first + visible);
  const needed = last - first;
  while (rowPool.length < needed) {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'listitem');
    row.append(document.createElement('span'), document.createElement('span'));
    view.list.append(row);
    rowPool.push(row);
  }
  const archive = state.archive;
  rowPool.forEach((row, k) => {
    const index = state.shown[first + k];
    if (k >= needed || index === undefined || archive === null) {
      row.hidden = true;
      return;
    }
    const entry = archive.entry(index);
    row.hidden = false;
    row.style.top = `${(first + k) * rowHeight}px`;
    row.dataset.index = String(entry.index);
    const [name, size] = row.children as unknown as [HTMLSpanElement, HTMLSpanElement];
    const prefixLength = state.folder === '' ? 0 : state.folder.length + 1;
    // Text nodes only: a name is never markup.
    name.textContent = visibleName(entry.name.slice(prefixLength));
    name.title = visibleName(entry.name);
    size.textContent = entry.cut ? `${formatSize(entry.length)} (cut)` : formatSize(entry.length);
    row.setAttribute('aria-selected', String(state.selected?.index === entry.index));
  });
}

view.list.addEventListener('scroll', () => {
  if (!renderQueued) {
    renderQueued = true;
    requestAnimationFrame(renderRows);
  }
});
new ResizeObserver(() => renderRows()).observe(view.list);

view.list.addEventListener('click', (event) => {
  const row = (event.target as HTMLElement).closest<HTMLDivElement>('.row');
  if (row?.dataset.index !== undefined && state.archive !== null) {
    void showMember(state.archive.entry(Number(row.dataset.index)));
  }
});

view.list.addEventListener('keydown', (event) => {
  const archive = state.archive;
  if (archive === null || state.shown.length === 0 || !['ArrowDown', 'ArrowUp', 'Enter'].includes(event.key)) return;
  event.preventDefault();
  const at = state.selected === null ? -1 : Array.prototype.indexOf.call(state.shown, state.selected.index);
  const next = event.key === 'ArrowDown' ? Math.min(at + 1, state.shown.length - 1) : event.key === 'ArrowUp' ? Math.max(at - 1, 0) : Math.max(at, 0);
  const entry = archive.entry(state.shown[next]!);
  const top = next * rowHeight;
  if (top < view.list.scrollTop) view.list.scrollTop = top;
  else if (top + rowHeight > view.list.scrollTop + view.list.clientHeight) view.list.scrollTop = top + rowHeight - view.list.clientHeight;
  void showMember(entry);
});

let filterTimer: ReturnType<typeof setTimeout> | undefined;
view.filter.addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(refilter, 80);
});

// ---------------------------------------------------------------------------------------------
// One member.

function extensionOf(name: string): string {
  const base = name.slice(name.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return dot <= 0 ? '' : base.slice(dot + 1).toLowerCase();
}

// Text when the bytes read as UTF-8 (or, failing that, as Latin-1 without control bytes).
function asText(bytes: Uint8Array, whole: boolean): string | null {
  const strict = new TextDecoder('utf-8', { fatal: true });
  try {
    // A preview cut short may end inside a character: the decoder's stream mode holds it back.
    const text = strict.decode(bytes, { stream: !whole });
    if (!/[\u0000-\u0008\u000e-\u001f]/.test(text.slice(0, 4096))) return text;
    return null;
  } catch {
    const sample = bytes.subarray(0, 4096);
    let control = 0;
    for (const byte of sample) if (byte < 9 || (byte > 13 && byte < 32) || byte === 127) control += 1;
    if (control > 0) return null;
    return new TextDecoder('windows-1252').decode(bytes);
  }
}

function hexDump(bytes: Uint8Array): string {
  const lines: string[] = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = Array.from(row, (byte) => byte.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (byte) => (byte >= 32 && byte < 127 ? String.fromCharCode(byte) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  return lines.join('\n');
}

// The first `limit` bytes of a member, with one request: the rest of its reply is cancelled.
async function prefixOf(archive: Archive, entry: Entry, limit: number): Promise<Uint8Array> {
  if (entry.length <= limit) return archive.read(entry);
  const reader = archive.stream(entry).getReader();
  const bytes = new Uint8Array(limit);
  let filled = 0;
  while (filled < limit) {
    const { done, value } = await reader.read();
    if (done) break;
    const take = Math.min(value.length, limit - filled);
    bytes.set(value.subarray(0, take), filled);
    filled += take;
  }
  await reader.cancel();
  return bytes.subarray(0, filled);
}

// A member's note, with "Checksum ok." where its bytes were read whole and matched the
// checksum its archive records (a mismatch is an error, shown as one).
function checkNote(archive: Archive, entry: Entry, note: string): string {
  if (!archive.checked(entry)) return note;
  return note === '' ? 'Checksum ok.' : `${note} Checksum ok.`;
}

async function showMember(entry: Entry): Promise<void> {
  const archive = state.archive;
  if (archive === null) return;
  state.selected = entry;
  renderRows();
  releaseObjectUrls();
  view.member.hidden = false;
  const shownName = visibleName(entry.name);
  view.memberName.textContent = shownName;
  view.memberName.title = shownName;
  view.memberSize.textContent = formatSize(entry.length);
  view.memberNote.textContent = 'Reading…';
  view.memberView.replaceChildren();
  const showing = (): boolean => state.selected === entry && state.archive === archive;
  try {
    const extension = extensionOf(entry.name);
    if (extension === 'svg' && entry.length <= svgLimit) {
      const canvas = await drawnSvg(await archive.read(entry));
      if (!showing()) return;
      view.memberNote.textContent = canvas === null ? 'The browser cannot draw this SVG.' : checkNote(archive, entry, '');
      view.memberView.replaceChildren(...(canvas === null ? [] : [canvas]));
      summarize();
      return;
    }
    const type = imageTypes.get(extension);
    if (type !== undefined && entry.length <= imageLimit) {
      const image = document.createElement('img');
      const url = URL.createObjectURL(await archive.blob(entry, type));
      if (!showing()) return URL.revokeObjectURL(url);
      state.objectUrls.push(url);
      image.alt = shownName;
      image.src = url;
      image.addEventListener('error', () => {
        view.memberNote.textContent = 'The browser cannot show this image.';
      });
      view.memberNote.textContent = checkNote(archive, entry, '');
      view.memberView.replaceChildren(image);
      summarize();
      return;
    }
    const bytes = await prefixOf(archive, entry, textPreview);
    if (!showing()) return;
    const text = asText(bytes, bytes.length === entry.length);
    const pre = document.createElement('pre');
    let note = '';
    if (text !== null) {
      pre.textContent = text;
      if (bytes.length < entry.length) note = `The first ${formatSize(bytes.length)} of ${formatSize(entry.length)}.`;
    } else {
      const shown = bytes.subarray(0, hexPreview);
      pre.className = 'hex';
      pre.textContent = hexDump(shown);
      if (shown.length < entry.length) note = `The first ${formatSize(shown.length)} of ${formatSize(entry.length)}, in hex.`;
    }
    view.memberNote.textContent = checkNote(archive, entry, note);
    view.memberView.replaceChildren(pre);
    summarize();
  } catch (error) {
    if (!showing()) return;
    view.memberNote.textContent = '';
    showError(describe(error, shownName));
  }
}

// An SVG's picture in a canvas, at its own size (within bounds), or null when the browser cannot
// draw it. Only pixels reach the page.
async function drawnSvg(bytes: Uint8Array): Promise<HTMLCanvasElement | null> {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  const image = new Image();
  image.src = `data:image/svg+xml;base64,${btoa(binary)}`;
  try {
    await image.decode();
  } catch {
    return null;
  }
  let width = image.naturalWidth || 300;
  let height = image.naturalHeight || 150;
  const scale = Math.min(1, largestSide / Math.max(width, height));
  width = Math.max(1, Math.round(width * scale));
  height = Math.max(1, Math.round(height * scale));
  const ratio = Math.min(window.devicePixelRatio || 1, 2);
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  canvas.style.width = `${width}px`;
  canvas.dataset.width = String(width);
  canvas.setAttribute('role', 'img');
  const context = canvas.getContext('2d');
  if (context === null) return null;
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvas;
}

// On a narrow screen the member covers the list: closing it goes back.
view.closeMember.addEventListener('click', () => {
  state.selected = null;
  view.member.hidden = true;
  releaseObjectUrls();
  renderRows();
});

view.download.addEventListener('click', async () => {
  const archive = state.archive;
  const entry = state.selected;
  if (archive === null || entry === null) return;
  try {
    // Served as plain bytes, whatever the name says, so the browser saves it and runs nothing.
    const url = URL.createObjectURL(await archive.blob(entry, 'application/octet-stream'));
    const link = document.createElement('a');
    link.href = url;
    link.download = entry.name.slice(entry.name.lastIndexOf('/') + 1) || 'member';
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (error) {
    showError(describe(error, visibleName(entry.name)));
  }
});

// ---------------------------------------------------------------------------------------------
// Opening: the form, the file chooser, a drop anywhere on the page, and ?url=.

// An address typed or given in ?url=, relative to the page; only http and https are fetched.
function openAddress(given: string): void {
  let address: URL;
  try {
    address = new URL(given, location.href);
  } catch {
    showError(`${given}: not a URL.`);
    return;
  }
  if (address.protocol !== 'http:' && address.protocol !== 'https:') {
    showError(`${given}: only http and https addresses can be opened.`);
    return;
  }
  void openSource(address.href, given);
}

view.form.addEventListener('submit', (event) => {
  event.preventDefault();
  const given = view.url.value.trim();
  if (given === '') return;
  history.replaceState(null, '', `?url=${encodeURIComponent(given)}`);
  openAddress(given);
});

view.file.addEventListener('change', () => {
  const file = view.file.files?.[0];
  if (file !== undefined) void openSource(file, file.name);
});

let dragDepth = 0;
document.addEventListener('dragenter', (event) => {
  if (!event.dataTransfer?.types.includes('Files')) return;
  dragDepth += 1;
  view.dropHint.hidden = false;
});
document.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) view.dropHint.hidden = true;
});
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  dragDepth = 0;
  view.dropHint.hidden = true;
  const file = event.dataTransfer?.files[0];
  if (file !== undefined) void openSource(file, file.name);
});

const given = new URLSearchParams(location.search).get('url');
if (given !== null && given !== '') {
  view.url.value = given;
  openAddress(given);
}
