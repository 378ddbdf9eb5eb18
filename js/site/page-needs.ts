// What a page will ask for as soon as it is parsed: its style sheets, scripts, pictures and
// icons (never its links to other pages). The worker starts reading them as it serves the page,
// so that their reads overlap the browser's parse instead of following it.

// Tags whose address the parser fetches at once, by the attribute that holds it.
const fetchedAt: Record<string, string> = { script: 'src', img: 'src', link: 'href' };
// A link's kinds that the browser fetches while it parses.
const fetchedLinks = /(^|\s)(stylesheet|preload|modulepreload|icon)(\s|$)/i;
// Enough for the head and the first screen of any page; a page's tail is read as it comes.
const scannedMost = 256 * 1024;
const namesMost = 64;

// The path under `scope` that `url` names, decoded, or undefined for another place or a path
// that is no UTF-8.
export function pathUnder(url: URL, scope: URL): string | undefined {
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return undefined;
  try {
    return url.pathname.slice(scope.pathname.length).split('/').map(decodeURIComponent).join('/');
  } catch {
    return undefined;
  }
}

export function pageNeeds(html: string, pageUrl: string, scope: URL): string[] {
  const names = new Set<string>();
  const tags = /<(script|img|link)\b([^>]*)>/gi;
  const text = html.slice(0, scannedMost);
  for (let tag = tags.exec(text); tag !== null && names.size < namesMost; tag = tags.exec(text)) {
    const attributes = new Map<string, string>();
    const attribute = /([a-z-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/gi;
    for (let a = attribute.exec(tag[2]!); a !== null; a = attribute.exec(tag[2]!)) {
      attributes.set(a[1]!.toLowerCase(), (a[2] ?? a[3] ?? a[4] ?? '').replace(/&amp;/g, '&'));
    }
    const kind = tag[1]!.toLowerCase();
    if (kind === 'link' && !fetchedLinks.test(attributes.get('rel') ?? '')) continue;
    const address = attributes.get(fetchedAt[kind]!);
    if (address === undefined || address === '') continue;
    let url: URL;
    try {
      url = new URL(address, pageUrl);
    } catch {
      continue;
    }
    const path = pathUnder(url, scope);
    if (path !== undefined && path !== '' && !path.endsWith('/')) names.add(path);
  }
  return [...names];
}
