// Starts the real program from a copy of the program directory, with its own
// conf.ini, free port, XDG_RUNTIME_DIR and TMPDIR, and serves test pages from
// a second loopback port.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = path.resolve(process.env.TORVANE_BUILD_DIR || path.join(REPO, 'build'));
export const PROGRAM_DIR = path.join(BUILD, 'bin');
export const ARTIFACTS = path.resolve(process.env.TORVANE_BROWSER_ARTIFACTS || path.join(BUILD, 'browser-artifacts'));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(predicate, { timeout = 10000, what = 'condition', interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function iniText(sections) {
  return Object.entries(sections)
    .map(([name, values]) => [`[${name}]`, ...Object.entries(values).map(([k, v]) => `${k}=${v}`)].join('\n'))
    .join('\n') + '\n';
}

/**
 * One running Torvane. conf: extra [info] values of conf.ini. devices: the
 * camera library's devices.ini as {section: {key: value}}, else the default
 * virtual devices of the program directory.
 */
export async function startTorvane({ conf = {}, devices = null } = {}) {
  if (!fs.existsSync(path.join(PROGRAM_DIR, 'torvane'))) {
    throw new Error(`no program in ${PROGRAM_DIR}: build first (scripts/build.sh)`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-browser-'));
  const dir = path.join(root, 'bin');
  fs.cpSync(PROGRAM_DIR, dir, { recursive: true, verbatimSymlinks: true });
  const tmp = path.join(root, 'tmp');
  const runtime = path.join(root, 'run');
  fs.mkdirSync(tmp, { mode: 0o700 });
  fs.mkdirSync(runtime, { mode: 0o700 });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'conf.ini'), iniText({ info: { port, ...conf } }));
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, TMPDIR: tmp };
  delete env.LUMARROW_DEVICES;
  delete env.LUMARROW_DOUBLE;
  if (devices) {
    fs.writeFileSync(path.join(root, 'devices.ini'), iniText(devices));
    env.LUMARROW_DEVICES = path.join(root, 'devices.ini');
  }
  let child;
  let exited = null;
  const launch = async () => {
    const out = fs.openSync(path.join(root, 'stdout.txt'), 'a');
    const err = fs.openSync(path.join(root, 'stderr.txt'), 'a');
    child = spawn(path.join(dir, 'torvane'), [], { cwd: root, env, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    exited = null;
    const mine = child;
    child.on('exit', (code, signal) => {
      if (mine === child) exited = { code, signal };
    });
    await waitFor(async () => {
      if (exited) throw new Error(`torvane ended (${JSON.stringify(exited)}): ${fs.readFileSync(path.join(root, 'stderr.txt'), 'utf8')}`);
      return listening(port);
    }, { timeout: 20000, what: 'torvane to listen' });
  };
  const end = async () => {
    if (exited) return exited;
    child.kill('SIGTERM');
    await waitFor(() => exited, { timeout: 20000, what: 'torvane to end' }).catch(() => child.kill('SIGKILL'));
    return exited;
  };
  await launch();
  return {
    root,
    dir,
    get pid() {
      return child.pid;
    },
    tmp,
    port,
    wsUrl: `ws://127.0.0.1:${port}/`,
    httpUrl: `http://127.0.0.1:${port}/`,
    stdout: () => fs.readFileSync(path.join(root, 'stdout.txt'), 'utf8'),
    stderr: () => fs.readFileSync(path.join(root, 'stderr.txt'), 'utf8'),
    /**
     * Ends the program and starts it again on the same port, as a restarted
     * service; with `devices`, on those devices from now on (a camera
     * unplugged while it was down, for instance).
     */
    async restart({ devices: changed } = {}) {
      await end();
      if (changed) {
        fs.writeFileSync(path.join(root, 'devices.ini'), iniText(changed));
        env.LUMARROW_DEVICES = path.join(root, 'devices.ini');
      }
      await launch();
    },
    async stop() {
      const result = await end();
      fs.rmSync(root, { recursive: true, force: true });
      return result;
    },
  };
}

/** A page server on a loopback port (a free one unless given): name -> [content type, body]. */
export async function servePages(pages, { port: wanted } = {}) {
  const port = wanted || (await freePort());
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://x').pathname;
    const page = pages[name];
    if (!page) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': page[0], 'Cache-Control': 'no-store' }).end(page[1]);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** The client module as Torvane serves it (its modules in one file), as any site would host it. */
export function clientSource() {
  return fs.readFileSync(path.join(PROGRAM_DIR, 'web', 'torvane.js'), 'utf8');
}

/** The README's minimal client page, for Torvane on `port`. */
export function readmeExample(port) {
  const readme = fs.readFileSync(path.join(REPO, 'README.md'), 'utf8');
  const block = readme.match(/<!-- client example:[^>]*-->\s*```html\n([\s\S]*?)```\s*<!-- end of client example -->/);
  if (!block) throw new Error('README.md has no client example');
  return `<!doctype html><meta charset="utf-8"><title>Sample app</title>\n${block[1].replaceAll('39830', String(port))}`;
}
