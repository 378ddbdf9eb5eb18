// Builds the reader (dist/qar.js with its types) and the page (dist/viewer/: the reader bundled
// into viewer.js, with its HTML and CSS), after type-checking both.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = join(root, 'node_modules', 'typescript', 'bin', 'tsc');
execFileSync(process.execPath, [tsc, '-p', join(root, 'tsconfig.json')], { stdio: 'inherit' });
execFileSync(process.execPath, [tsc, '-p', join(root, 'viewer', 'tsconfig.json')], { stdio: 'inherit' });
const page = join(root, 'dist', 'viewer');
mkdirSync(page, { recursive: true });
await build({
  entryPoints: [join(root, 'viewer', 'viewer.ts')],
  bundle: true,
  format: 'esm',
  target: 'es2022',
  outfile: join(page, 'viewer.js'),
  logLevel: 'warning',
});
for (const file of ['index.html', 'viewer.css']) cpSync(join(root, 'viewer', file), join(page, file));
