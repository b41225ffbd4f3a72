// A site's own page on another port, as an administrator would set it up:
// its origin (with its port) listed in origins= of conf.ini. It is the
// README's minimal example as it stands, importing the client straight from
// Torvane (CORS), and the classic-script bundle for pages without modules.
// A page on a port that is not listed gets nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, screenshot } from '../lib/chromium.mjs';
import { ARTIFACTS, REPO, freePort, readmeExample, servePages, startTorvane } from '../lib/torvane.mjs';

const shots = path.join(ARTIFACTS, 'sample-app');
let torvane;
let listed;
let unlisted;
let browser;

before(async () => {
  const port = await freePort();
  torvane = await startTorvane({ conf: { origins: `http://127.0.0.1:${port}` } });
  const example = readmeExample(torvane.port);
  const classic = `<!doctype html><meta charset="utf-8"><title>Classic page</title><p id="out"></p>
<script src="${torvane.httpUrl}torvane.global.js"></script>
<script>
Torvane.connect({ url: ${JSON.stringify(torvane.wsUrl)} }).then(
  (client) => { document.getElementById('out').textContent = 'connected: ' + client.cameras.join(', ') + ' / ' + Torvane.VERSION; client.close(); },
  (error) => { document.getElementById('out').textContent = 'failed: ' + error.name; });
</script>`;
  // The site's own icon: a missing one would be a console error of its own.
  const icon = ['image/svg+xml', fs.readFileSync(path.join(REPO, 'web', 'favicon.svg'))];
  listed = await servePages({ '/': ['text/html; charset=utf-8', example], '/classic.html': ['text/html; charset=utf-8', classic], '/favicon.ico': icon }, { port });
  unlisted = await servePages({ '/': ['text/html; charset=utf-8', example], '/classic.html': ['text/html; charset=utf-8', classic] });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await listed?.close();
  await unlisted?.close();
  await torvane?.stop();
});

test('the README example, from a listed origin, previews and captures', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`http://127.0.0.1:${listed.port}/`);
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Connected:'), null, { timeout: 20000 });
  assert.equal(await page.textContent('#message'), 'Connected: Virtual Document Camera, Virtual Face Camera');
  await page.click('#capture');
  await page.waitForFunction(() => document.getElementById('photo').naturalWidth > 0, null, { timeout: 20000 });
  assert.equal(await page.textContent('#message'), 'Captured.');
  assert.equal(await page.evaluate(() => document.getElementById('photo').naturalWidth), 1920);
  // The status, read across origins: version, and that a page holds the camera.
  const status = await page.evaluate(async (url) => {
    const response = await fetch(url);
    return { body: await response.json(), version: response.headers.get('X-Torvane-Version') };
  }, `${torvane.httpUrl}status`);
  assert.deepEqual(status.body, { service: 'torvane', version: '1.0.0.1', inUse: true, camera: 'live' });
  assert.equal(status.version, '1.0.0.1');
  assert.deepEqual(errors, []);
  await screenshot(page, shots, '01-readme-example');
  await page.close();
});

test('the classic-script bundle connects from a page without modules', async () => {
  const page = await browser.context.newPage();
  await page.goto(`http://127.0.0.1:${listed.port}/classic.html`);
  await page.waitForFunction(() => document.getElementById('out').textContent !== '', null, { timeout: 20000 });
  assert.equal(await page.textContent('#out'), 'connected: Virtual Document Camera, Virtual Face Camera / 1.0.0.1');
  await page.close();
});

test('a page on a port that is not listed can read neither the client nor the status', async () => {
  const page = await browser.context.newPage();
  await page.goto(`http://127.0.0.1:${unlisted.port}/`);
  await page.waitForTimeout(1000);
  assert.equal(await page.textContent('#message'), '', 'the example never ran');
  const reads = await page.evaluate(async (base) => {
    const attempt = (url) => fetch(url).then(() => 'read', () => 'blocked');
    return { status: await attempt(`${base}status`), client: await attempt(`${base}torvane.js`) };
  }, torvane.httpUrl);
  assert.deepEqual(reads, { status: 'blocked', client: 'blocked' });
  assert.match(torvane.stdout(), /GET \/status HTTP\/1\.1" 403/);
  await screenshot(page, shots, '02-unlisted-port');
  await page.close();
});

test('a page on a port that is not listed cannot load the classic script to learn the version', async () => {
  const page = await browser.context.newPage();
  await page.goto(`http://127.0.0.1:${unlisted.port}/classic.html`);
  await page.waitForTimeout(1000);
  assert.equal(await page.evaluate(() => typeof window.Torvane), 'undefined');
  assert.equal(await page.textContent('#out'), '');
  assert.match(torvane.stderr(), /refused a load of \/torvane\.global\.js by a page of another site/);
  await page.close();
});
