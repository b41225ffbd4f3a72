// The demo page's main path and the origin refusal in Debian's Firefox ESR,
// over WebDriver BiDi.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchFirefox, watchedPage } from '../lib/firefox.mjs';
import { pictureLooks } from '../lib/pictures.mjs';
import { probePage } from '../lib/probe-page.mjs';
import { ARTIFACTS, clientSource, servePages, startTorvane, waitFor } from '../lib/torvane.mjs';

const shots = path.join(ARTIFACTS, 'firefox');
let firefox;

async function shoot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

before(async () => {
  firefox = await launchFirefox();
});

after(async () => {
  await firefox?.close();
});

test('the demo: cameras, live video, a capture, the card, with a clean console', async () => {
  const torvane = await startTorvane();
  const errors = [];
  try {
    const page = await watchedPage(firefox.browser, errors);
    await page.goto(torvane.httpUrl);
    await page.waitForSelector('#status[data-state="open"]', { timeout: 20000 });
    const cameras = await page.$$eval('#cameras option', (options) => options.map((o) => o.textContent));
    assert.deepEqual(cameras, ['Virtual Document Camera', 'Virtual Face Camera']);
    await waitFor(() => page.evaluate(() => (window.torvanePainter?.painted ?? 0) >= 10), { timeout: 20000, what: '10 painted frames' });
    const lit = await page.evaluate(() => {
      const sample = document.createElement('canvas');
      sample.width = 32;
      sample.height = 18;
      const context = sample.getContext('2d');
      context.drawImage(document.getElementById('preview'), 0, 0, 32, 18);
      return Array.from(context.getImageData(0, 0, 32, 18).data).some((v, i) => i % 4 !== 3 && v > 16);
    });
    assert.ok(lit, 'the preview is not black');
    await shoot(page, '01-live-preview');

    await page.click('#capture');
    await page.waitForSelector('#captures img[data-width="1920"]', { timeout: 20000 });
    await page.click('#read-card');
    await page.waitForSelector('#card:not([hidden])', { timeout: 30000 });
    assert.match(await page.$eval('#card-number', (e) => e.textContent), /^\d{17}[\dX]$/);
    await page.click('#read-barcode');
    await page.waitForFunction(() => document.getElementById('barcode').textContent === 'TORVANE-0001', { timeout: 20000 });
    await shoot(page, '02-capture-and-card');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await torvane.stop();
  }
});

test('a page from an origin Torvane does not allow cannot connect', async () => {
  const torvane = await startTorvane({ conf: { origins: 'http://127.0.0.1:1' } });
  const pages = await servePages({
    '/': ['text/html; charset=utf-8', probePage(torvane.wsUrl)],
    '/torvane.js': ['text/javascript', clientSource()],
  });
  try {
    const page = await firefox.browser.newPage();
    await page.goto(`http://127.0.0.1:${pages.port}/`);
    await page.waitForSelector('#result[data-done="1"]', { timeout: 30000 });
    const result = JSON.parse(await page.$eval('#result', (e) => e.textContent));
    assert.equal(result.connected, false, JSON.stringify(result));
    assert.equal(result.name, 'TorvaneConnectionError');
    assert.match(result.message, /^Could not connect to Torvane at ws:\/\/127\.0\.0\.1:\d+\/\. Likely causes:/);
    assert.match(torvane.stdout(), / 403 /, 'Torvane refused the handshake with 403');
    await shoot(page, '03-origin-refused');
    await page.close();
  } finally {
    await pages.close();
    await torvane.stop();
  }
});

// The clerk's cases of tests/clerk.test.mjs that need no WebSocket route: a
// reply is held back inside the page (the client's receiving end wrapped).
test('the clerk\'s cases: no camera after a restart, the next customer, settings from elsewhere, portrait', async () => {
  const cameras = {
    cameras: { count: 2, real: 'off' },
    camera0: { name: 'Virtual Document Camera', source: 'document', width: 1280, height: 720, fps: 10 },
    camera1: { name: 'Virtual Face Camera', source: 'face', width: 1280, height: 720, fps: 10 },
    idcard: { present: 1 },
  };
  const torvane = await startTorvane({ devices: cameras });
  const errors = [];
  const overlay = (page) => page.$eval('#overlay', (e) => e.dataset.state);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    const page = await watchedPage(firefox.browser, errors);
    await page.goto(torvane.httpUrl);
    await page.waitForSelector('#status[data-state="open"]', { timeout: 20000 });
    await waitFor(async () => (await overlay(page)) === 'live', { timeout: 20000, what: 'live' });

    // "Next customer" while a card read runs: its card never lands.
    await page.evaluate(() => {
      const client = window.torvane;
      const receive = client._receive.bind(client);
      client._receive = (data) => (typeof data === 'string' && data.startsWith('@I@') ? setTimeout(() => receive(data), 2500) : receive(data));
    });
    await page.click('#read-card');
    await sleep(300);
    await page.click('#next-customer');
    await sleep(3500);
    assert.equal(await page.$eval('#card', (e) => e.hidden), true, 'the last customer\'s card stays away');
    assert.equal(await page.$eval('#note-idcard', (e) => e.textContent), '');

    // Another program turns the camera grey and sideways, then the page reloads.
    await page.evaluate(async (url) => {
      const other = new WebSocket(url);
      await new Promise((resolve) => { other.onopen = resolve; });
      other.send('{"func":"VideoColor","index":0,"flag":1}');
      other.send('{"func":"VideoRotate","index":0,"flag":2}');
      await new Promise((resolve) => setTimeout(resolve, 500));
      other.close();
    }, torvane.wsUrl);
    await page.reload();
    await page.waitForSelector('#status[data-state="open"]', { timeout: 20000 });
    await waitFor(async () => (await overlay(page)) === 'live', { timeout: 20000, what: 'live after reload' });
    const capture = await page.evaluate(pictureLooks, await page.evaluate(() => window.torvane.cap2Base64(0)));
    assert.ok(capture.spread > 12 && capture.landscape, `colour and upright as the panel says: ${JSON.stringify(capture)}`);

    // Portrait: letterboxed, not squashed.
    await page.click('#rotate-right');
    await page.waitForFunction(() => {
      const canvas = document.getElementById('preview');
      return canvas.width < canvas.height;
    }, { timeout: 20000 });
    assert.equal(await page.$eval('#preview', (e) => getComputedStyle(e).objectFit), 'contain');
    await shoot(page, '04-portrait');
    await page.click('#rotate-left');

    // Torvane back without a camera: "no camera", never "in use", the readers work.
    await torvane.restart({ devices: { ...cameras, cameras: { count: 0, real: 'off' } } });
    await waitFor(async () => (await overlay(page)) === 'nocamera', { timeout: 30000, what: 'no camera' });
    for (let waited = 0; waited < 10000; waited += 500) {
      assert.equal(await overlay(page), 'nocamera');
      await sleep(500);
    }
    assert.equal(await page.$eval('#read-card', (e) => e.disabled), false);
    await page.click('#read-card');
    await page.waitForSelector('#card:not([hidden])', { timeout: 30000 });
    await shoot(page, '05-no-camera');
    assert.deepEqual(errors.filter((e) => !/WebSocket|can.t establish a connection/i.test(e)), []);
    await page.close();
  } finally {
    await torvane.stop();
  }
});
