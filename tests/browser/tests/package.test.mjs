// web/ as an npm package: `npm ci` then `npm pack` in a fresh copy of web/
// (the bundle made by the esbuild the package pins, never one on PATH) give a
// tarball with the client, its worker, its types, the classic-script bundle
// and its types, README, licence and changelog; a sample app installs it and
// its TypeScript compiles with `tsc --strict` (the pinned TypeScript), with
// the ws package's WebSocket for Node.js. No browser.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { REPO } from '../lib/torvane.mjs';

const run = promisify(execFile);

// A folder whose esbuild fails: first on PATH, it stands for "no esbuild
// installed", so a bundle can only come from the package's own.
function failingEsbuild(work) {
  const folder = path.join(work, 'no-global-esbuild');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'esbuild'), '#!/bin/sh\necho "a global esbuild was used" >&2\nexit 127\n', { mode: 0o755 });
  return folder;
}
const here = path.join(REPO, 'tests', 'browser');
const tsc = path.join(here, 'node_modules', 'typescript', 'bin', 'tsc');

test('the package\'s version is the project\'s, and the client says the same', () => {
  const cmake = fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8');
  const version = cmake.match(/project\(Torvane VERSION ([\d.]+)/)[1];
  const pkg = JSON.parse(fs.readFileSync(path.join(REPO, 'web', 'package.json'), 'utf8'));
  assert.equal(pkg.version, version.split('.').slice(0, 3).join('.'));
  const client = fs.readFileSync(path.join(REPO, 'web', 'torvane-commands.js'), 'utf8');
  assert.equal(client.match(/^export const VERSION = '([^']+)';$/m)[1], version);
  const types = fs.readFileSync(path.join(REPO, 'web', 'torvane.d.ts'), 'utf8');
  assert.match(types, new RegExp(`the Torvane it comes with \\("${version.replace(/\./g, '\\.')}"\\)`));
  const lock = JSON.parse(fs.readFileSync(path.join(REPO, 'web', 'package-lock.json'), 'utf8'));
  assert.deepEqual([lock.version, lock.packages[''].version], [pkg.version, pkg.version]);
});

test('npm pack gives a package that a sample app installs and type-checks under --strict', async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-package-'));
  try {
    const web = path.join(work, 'web');
    fs.cpSync(path.join(REPO, 'web'), web, {
      recursive: true,
      filter: (source) => !/\.tgz$|torvane\.global\.js$|node_modules/.test(source),
    });
    // No esbuild on PATH: only the pinned dev dependency may make the bundle.
    const PATH = `${failingEsbuild(work)}:${process.env.PATH}`;
    const env = { ...process.env, npm_config_update_notifier: 'false', PATH };
    delete env.ESBUILD;
    const npm = { cwd: web, env };
    await run('npm', ['ci', '--ignore-scripts', '--prefer-offline', '--no-audit', '--no-fund'], npm);
    const { stdout } = await run('npm', ['pack', '--json', '--silent'], npm);
    const [packed] = JSON.parse(stdout.slice(stdout.indexOf('[')));
    const files = packed.files.map((f) => f.path).sort();
    assert.deepEqual(files, [
      'CHANGELOG.md', 'LICENSE', 'README.md', 'package.json', 'torvane-client.js', 'torvane-commands.js',
      'torvane-decoder.js', 'torvane-errors.js', 'torvane-painter.js', 'torvane-protocol.js', 'torvane.d.ts',
      'torvane.global.d.ts', 'torvane.global.js', 'torvane.js',
    ]);
    assert.equal(packed.name, 'torvane');
    const manifest = JSON.parse(fs.readFileSync(path.join(web, 'package.json'), 'utf8'));
    assert.deepEqual(manifest.sideEffects, ['./torvane.global.js']);
    assert.match(manifest.devDependencies.esbuild, /^\d+\.\d+\.\d+$/, 'esbuild pinned to one version');
    assert.ok(manifest.license && manifest.repository && manifest.repository.url);

    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'sample-app', private: true, type: 'module' }));
    await run('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund', path.join(web, packed.filename)], { cwd: app });
    fs.copyFileSync(path.join(here, 'typed-sample', 'app.ts'), path.join(app, 'app.ts'));
    // The site's own dependency for Node.js: the ws package and its types.
    for (const name of ['ws', '@types', 'undici-types']) {
      fs.cpSync(path.join(here, 'node_modules', name), path.join(app, 'node_modules', name), { recursive: true });
    }
    const args = ['--strict', '--noEmit', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--lib', 'es2022,dom', 'app.ts'];
    const result = await run(process.execPath, [tsc, ...args], { cwd: app }).then(() => ({ code: 0, stdout: '' }), (e) => e);
    assert.equal(result.code, 0, result.stdout);

    // The bundle defines window.Torvane with the module's exports.
    const bundle = fs.readFileSync(path.join(app, 'node_modules', 'torvane', 'torvane.global.js'), 'utf8');
    const sandbox = { window: {}, document: undefined };
    new Function('window', `${bundle}\nwindow.Torvane = Torvane;`)(sandbox.window);
    assert.equal(typeof sandbox.window.Torvane.connect, 'function');
    const client = fs.readFileSync(path.join(REPO, 'web', 'torvane-commands.js'), 'utf8');
    assert.equal(sandbox.window.Torvane.VERSION, client.match(/^export const VERSION = '([^']+)';$/m)[1]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
