// What the reader's and the page's tests share: archives built for a test, a real nginx on
// 127.0.0.1 (stopped by the test's teardown, and by the kernel if the test process dies), the
// server's log for counting requests, and the project's programs.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { createServer, Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const projectRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const programs = process.env.QAR_BIN ?? join(projectRoot, 'build', 'bin');

/** A folder removed when the test ends. */
export function scratchFolder(t) {
  const folder = mkdtempSync(join(tmpdir(), 'qar-js-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

const le32 = (value) => {
  const bytes = Buffer.alloc(4);
  bytes.writeInt32LE(value);
  return bytes;
};

/** An archive of `members` ([name, bytes] pairs, names as strings or Buffers), in the order given. */
export function archiveOf(members) {
  const names = members.map(([name]) => Buffer.from(name));
  let offset = 4 + names.reduce((sum, name) => sum + 12 + name.length, 0);
  const parts = [le32(members.length)];
  members.forEach(([, data], k) => {
    parts.push(le32(names[k].length), names[k], le32(offset), le32(data.length));
    offset += data.length;
  });
  for (const [, data] of members) parts.push(Buffer.from(data));
  return Buffer.concat(parts);
}

/** The rows of the table of damaged archives that the library's tests read too. */
export function damagedArchives() {
  const text = readFileSync(join(projectRoot, 'tests', 'data', 'damaged-archives.txt'), 'utf8');
  return text
    .split('\n')
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map((line) => {
      const [label, hex, result, entry] = line.split('|').map((cell) => cell.trim());
      return { label, bytes: Buffer.from(hex, 'hex'), result, entry: Number(entry) };
    });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function nginxPath() {
  for (const path of ['/usr/sbin/nginx', '/usr/bin/nginx']) if (existsSync(path)) return path;
  throw new Error('no nginx: tools/install-dependencies installs it (nginx-light)');
}

async function waitForPort(port, child, what) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} ended at its start (exit ${child.exitCode})`);
    const open = await new Promise((resolve) => {
      const socket = new Socket();
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
      socket.connect(port, '127.0.0.1');
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`${what} did not listen on ${port} within 10 s`);
}

// Started under setpriv so that the kernel ends it with the test process, whatever ends that.
function startChild(command, args, what) {
  const child = spawn('setpriv', ['--pdeathsig', 'TERM', command, ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors += chunk;
  });
  child.errors = () => errors;
  child.on('error', (error) => {
    errors += `${what}: ${error.message}`;
  });
  return child;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await ended;
  clearTimeout(timer);
}

/**
 * Serves `root` with nginx on 127.0.0.1 until the test ends. Options: tls (a certificate made
 * now, in `certificate`), ranges (false: every reply is the whole file), cors (the headers a page
 * of another origin needs), extra (more lines for the server block).
 * Gives { url, certificate, requests() }: requests() parses the access log.
 */
export async function serve(t, root, { tls = false, ranges = true, cors = false, extra = '' } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'qar-js-nginx-'));
  mkdirSync(join(folder, 'temp'));
  const port = await freePort();
  let listen = `127.0.0.1:${port}`;
  let certificate;
  if (tls) {
    certificate = join(folder, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(folder, 'key.pem'),
      '-out', certificate, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
    { stdio: 'ignore' });
    listen += ` ssl; ssl_certificate ${certificate}; ssl_certificate_key ${join(folder, 'key.pem')}`;
  }
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((kind) => `  ${kind}_temp_path ${folder}/temp;\n`)
    .join('');
  const user = process.getuid() === 0 ? 'user root;\n' : '';
  const corsLines = cors
    ? '    add_header Access-Control-Allow-Origin * always;\n' +
      '    add_header Access-Control-Allow-Headers Range always;\n' +
      '    add_header Access-Control-Expose-Headers "Content-Range, ETag" always;\n'
    : '';
  writeFileSync(join(folder, 'nginx.conf'),
    `daemon off;\nworker_processes 1;\npid ${folder}/nginx.pid;\n${user}` +
    `error_log ${folder}/error.log;\nevents { worker_connections 64; }\n` +
    `http {\n  include /etc/nginx/mime.types;\n` +
    `  log_format counted '$request_method $uri $status "$http_range" $body_bytes_sent';\n` +
    `  access_log ${folder}/access.log counted;\n${temps}` +
    `  server {\n    listen ${listen};\n    root ${root};\n${ranges ? '' : '    max_ranges 0;\n'}${corsLines}${extra}  }\n}\n`);
  const child = startChild(nginxPath(), ['-c', join(folder, 'nginx.conf'), '-p', folder, '-e', join(folder, 'error.log')], 'nginx');
  t.after(async () => {
    await stopChild(child);
    rmSync(folder, { recursive: true, force: true });
  });
  await waitForPort(port, child, 'nginx');
  const requests = () => {
    const log = join(folder, 'access.log');
    if (!existsSync(log)) return [];
    return readFileSync(log, 'utf8')
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => {
        const [method, path, status, range, sent] = line.match(/^(\S+) (\S+) (\d+) "([^"]*)" (\d+)$/).slice(1);
        return { method, path, status: Number(status), range, sent: Number(sent) };
      });
  };
  return { url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`, certificate, requests };
}

/** For a benchmark: a scope whose `after` steps run in reverse order by `tearDown`, on failure too,
 * as a test's own `t.after` steps do. */
export function benchmarkScope() {
  const steps = [];
  return {
    scope: { after: (fn) => steps.push(fn) },
    tearDown: async () => {
      for (const fn of steps.reverse()) await fn();
    },
  };
}

/** nginx serving `root` behind tools/delay-proxy, which adds `roundTripMs` to each round trip:
 * the server, with the proxy's URL. Both stop with the test (or the benchmark's scope). */
export async function serveFar(t, root, roundTripMs) {
  const server = await serve(t, root);
  const port = await freePort();
  const proxy = startChild('python3', [join(projectRoot, 'tools', 'delay-proxy'), String(port),
    new URL(server.url).port, String(roundTripMs)], 'the delaying proxy');
  t.after(() => stopChild(proxy));
  await waitForPort(port, proxy, 'the delaying proxy');
  return { ...server, url: `http://127.0.0.1:${port}` };
}

/** Runs tests/http/misbehaving_server.py over `file` in `mode` until the test ends; its URL. */
export async function serveMisbehaving(t, file, mode) {
  const port = await freePort();
  const child = startChild('python3', [join(projectRoot, 'tests', 'http', 'misbehaving_server.py'), String(port), file, mode], 'the misbehaving server');
  t.after(() => stopChild(child));
  await waitForPort(port, child, 'the misbehaving server');
  return `http://127.0.0.1:${port}/a.qar`;
}

/**
 * A real S3 server (moto's, tests/s3/moto_fixture.py, signatures checked) with an empty private
 * bucket `bucket`, until the test ends: { endpoint, env (the key, for the project's programs),
 * requests() (each "METHOD PATH?QUERY RANGE" served since it started) }.
 */
export async function serveBucket(t, bucket) {
  const folder = scratchFolder(t);
  mkdirSync(join(folder, 'empty'));
  const port = await freePort();
  const ready = join(folder, 'ready');
  const child = startChild('python3', [join(projectRoot, 'tests', 's3', 'moto_fixture.py'), String(port), bucket,
    join(folder, 'empty'), ready], 'the S3 server');
  t.after(() => stopChild(child));
  // A hard limit: the server makes its user, key and bucket within seconds.
  const deadline = Date.now() + 60000;
  while (!existsSync(ready)) {
    if (child.exitCode !== null) throw new Error(`the S3 server ended at its start: ${child.errors()}`);
    if (Date.now() > deadline) throw new Error(`the S3 server was not ready within 60 s: ${child.errors()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const [keyId, secret] = readFileSync(ready, 'utf8').trim().split(' ');
  const endpoint = `http://127.0.0.1:${port}`;
  const env = { ...process.env, HOME: folder, AWS_ENDPOINT_URL: endpoint, AWS_ACCESS_KEY_ID: keyId, AWS_SECRET_ACCESS_KEY: secret };
  const requests = () => readFileSync(`${ready}.requests`, 'utf8').split('\n').filter((line) => line !== '');
  return { endpoint, env, requests };
}

/** Runs one of the project's programs; its exit code and output. */
export function runProgram(name, args, options = {}) {
  try {
    const stdout = execFileSync(join(programs, name), args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    return { status: 0, stdout };
  } catch (error) {
    if (error.status === undefined) throw error;
    return { status: error.status, stdout: error.stdout, stderr: error.stderr.toString() };
  }
}

export { stopChild, startChild, waitForPort };
