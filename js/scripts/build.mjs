// Builds the reader (dist/qar.js with its types), the page (dist/viewer/: the reader bundled
// into viewer.js, with its HTML and CSS) and the site's two files (dist/site/: the service
// worker with the reader in it, minified, and the loader page), after type-checking them.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = join(root, 'node_modules', 'typescript', 'bin', 'tsc');
for (const project of ['tsconfig.json', 'viewer/tsconfig.json', 'site/tsconfig.json']) {
  execFileSync(process.execPath, [tsc, '-p', join(root, project)], { stdio: 'inherit' });
}

// Bundles `entry` (with the reader) into dist/`folder`/`output`, and copies `files` of the
// entry's folder beside it.
async function bundle(entry, folder, output, files, options) {
  const into = join(root, 'dist', folder);
  mkdirSync(into, { recursive: true });
  await build({
    entryPoints: [join(root, entry)],
    bundle: true,
    target: 'es2022',
    outfile: join(into, output),
    logLevel: 'warning',
    ...options,
  });
  for (const file of files) cpSync(join(root, dirname(entry), file), join(into, file));
}

await bundle('viewer/viewer.ts', 'viewer', 'viewer.js', ['index.html', 'viewer.css'], { format: 'esm' });
// (A classic script: a worker registered without { type: 'module' } runs in every browser that
// has workers.)
await bundle('site/qar-sw.ts', 'site', 'qar-sw.js', ['index.html'], { format: 'iife', minify: true });
