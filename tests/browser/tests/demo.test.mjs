// The demo page, served by Torvane, on the default virtual devices.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, screenshot } from '../lib/chromium.mjs';
import { ARTIFACTS, startTorvane, waitFor } from '../lib/torvane.mjs';

let torvane;
let browser;
let page;
const shots = path.join(ARTIFACTS, 'demo');

// A small sample of the preview canvas, as numbers.
function previewSample() {
  const source = document.getElementById('preview');
  const sample = document.createElement('canvas');
  sample.width = 64;
  sample.height = 36;
  const context = sample.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, 0, 64, 36);
  return Array.from(context.getImageData(0, 0, 64, 36).data);
}

function painted() {
  return Number(document.getElementById('frames').dataset.painted || 0);
}

async function expectLiveVideo(label) {
  const start = await page.evaluate(painted);
  await waitFor(async () => (await page.evaluate(painted)) >= start + 10, { timeout: 20000, what: `${label}: 10 painted frames` });
  const first = await page.evaluate(previewSample);
  assert.ok(first.some((v, i) => i % 4 !== 3 && v > 16), `${label}: the preview is not black`);
  const changed = await waitFor(async () => {
    const now = await page.evaluate(previewSample);
    return now.some((v, i) => Math.abs(v - first[i]) > 8);
  }, { timeout: 10000, what: `${label}: preview pixels to change` });
  assert.ok(changed);
}

before(async () => {
  torvane = await startTorvane();
  browser = await launch();
  page = await browser.context.newPage();
  page.on('pageerror', (error) => console.log('page error:', error.message));
  await page.goto(torvane.httpUrl);
});

after(async () => {
  await browser?.close();
  await torvane?.stop();
});

test('the page lists the cameras and paints live frames', async () => {
  await page.waitForSelector('#status[data-state="open"]');
  const cameras = await page.$$eval('#cameras option', (options) => options.map((o) => o.textContent));
  assert.deepEqual(cameras, ['Virtual Document Camera', 'Virtual Face Camera']);
  assert.equal(await page.isHidden('#banner'), true);
  await expectLiveVideo('first load');
  await screenshot(page, shots, '01-live-preview');
});

test('the client paints live frames into an <img> too', async () => {
  const size = await page.evaluate(async () => {
    const img = document.createElement('img');
    document.body.append(img);
    const painter = window.torvane.paintPreview(img);
    const started = Date.now();
    while (painter.painted < 5 && Date.now() - started < 15000) await new Promise((r) => setTimeout(r, 50));
    const result = { painted: painter.painted, width: img.naturalWidth, height: img.naturalHeight, blob: img.src.startsWith('blob:') };
    painter.stop();
    img.remove();
    return result;
  });
  assert.ok(size.painted >= 5, JSON.stringify(size));
  assert.deepEqual([size.width, size.height, size.blob], [1920, 1080, true]);
});

test('a canvas decodes in the worker, in the page without one, and when the worker cannot load', async () => {
  const results = await page.evaluate(async () => {
    const RealWorker = window.Worker;
    const paint = async (options) => {
      const canvas = document.createElement('canvas');
      canvas.style.width = '320px';
      canvas.style.height = '180px';
      document.body.append(canvas);
      const painter = window.torvane.paintPreview(canvas, options);
      const started = Date.now();
      while (painter.painted < 5 && Date.now() - started < 15000) await new Promise((r) => setTimeout(r, 50));
      const result = { painted: painter.painted, failed: painter.failed, inWorker: painter.workerDecoded, width: painter.width };
      painter.stop();
      canvas.remove();
      return result;
    };
    const worker = await paint({});
    const page = await paint({ worker: false });
    // A worker whose script is not there: its 'error' sends the frames back to the page.
    window.Worker = class extends RealWorker {
      constructor(url, options) {
        super(new URL('/no-such-decoder.js', location.href), options);
      }
    };
    const missing = await paint({});
    // No module workers at all.
    window.Worker = class {
      constructor() {
        throw new TypeError('module workers are not supported');
      }
    };
    const none = await paint({});
    window.Worker = RealWorker;
    return { worker, page, missing, none };
  });
  assert.ok(results.worker.painted >= 5 && results.worker.inWorker >= 5, JSON.stringify(results));
  for (const name of ['page', 'missing', 'none']) {
    assert.ok(results[name].painted >= 5, `${name}: ${JSON.stringify(results)}`);
    assert.equal(results[name].inWorker, 0, name);
  }
  for (const result of Object.values(results)) {
    assert.equal(result.failed, 0);
    assert.equal(result.width, 1920);
  }
});

test('a capture shows as a 1920x1080 thumbnail', async () => {
  await page.click('#capture');
  const size = await page.waitForFunction(() => {
    const img = document.querySelector('#captures img[data-width]');
    return img && `${img.dataset.width}x${img.dataset.height}`;
  }, null, { timeout: 20000 });
  assert.equal(await size.jsonValue(), '1920x1080');
  await screenshot(page, shots, '02-capture');
});

test('the barcode of the document camera reads TORVANE-0001', async () => {
  await page.click('#read-barcode');
  await page.waitForFunction(() => document.getElementById('barcode').textContent !== '', null, { timeout: 20000 });
  assert.equal(await page.textContent('#barcode'), 'TORVANE-0001');
});

test('the identity card is drawn with its photo and both sides', async () => {
  await page.click('#read-card');
  await page.waitForSelector('#card:not([hidden])', { timeout: 30000 });
  const card = await page.evaluate(() => ({
    name: document.getElementById('card-name').textContent,
    number: document.getElementById('card-number').textContent,
    dept: document.getElementById('card-dept').textContent,
    photo: document.getElementById('card-photo').naturalWidth,
    front: document.querySelector('.idcard.front').getBoundingClientRect().width,
    back: document.querySelector('.idcard.back').getBoundingClientRect().width,
  }));
  assert.ok(card.name.length > 0, 'a name');
  assert.match(card.number, /^\d{17}[\dX]$/);
  assert.ok(card.dept.length > 0, 'an issuing authority');
  assert.ok(card.photo > 0, 'the photo decoded');
  assert.ok(card.front > 200 && card.back > 200, 'both sides shown');
  await screenshot(page, shots, '03-identity-card');
});

test('the face camera matches the card holder (ret 0)', async () => {
  await page.selectOption('#cameras', '1');
  await page.click('#compare');
  await page.waitForSelector('#face-result[data-ret]', { timeout: 60000 });
  assert.equal(await page.getAttribute('#face-result', 'data-ret'), '0');
  assert.ok(Number(await page.getAttribute('#face-result', 'data-score')) >= 700);
  await expectLiveVideo('face camera');
  await screenshot(page, shots, '04-face-comparison');
});

test('two captures to files make a PDF at the path shown', async () => {
  await page.selectOption('#cameras', '0');
  await page.fill('#folder', torvane.tmp);
  for (let i = 0; i < 2; i++) {
    const before = await page.$$eval('#captures figure', (f) => f.length);
    await page.click('#capture-file');
    await page.waitForFunction((n) => document.querySelectorAll('#captures img[data-width]').length > n, before, { timeout: 20000 });
  }
  await page.click('#make-pdf');
  const pdf = await (await page.waitForFunction(() => document.getElementById('pdf-path').dataset.path, null, { timeout: 10000 })).jsonValue();
  assert.ok(pdf.startsWith(torvane.tmp + '/'));
  assert.ok((await page.textContent('#pdf-path')).includes(pdf), 'the path is shown');
  await waitFor(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 1000, { timeout: 30000, what: 'the PDF' });
  const head = fs.readFileSync(pdf).subarray(0, 5).toString('latin1');
  assert.equal(head, '%PDF-');
  await screenshot(page, shots, '05-pdf');
});

test('after a reload the page works again', async () => {
  await page.reload();
  await page.waitForSelector('#status[data-state="open"]');
  await expectLiveVideo('after reload');
  const before = await page.$$eval('#captures figure', (f) => f.length);
  assert.equal(before, 0);
  await page.click('#capture');
  await page.waitForSelector('#captures img[data-width="1920"]', { timeout: 20000 });
  await screenshot(page, shots, '06-after-reload');
});

test('a Chinese browser gets Chinese labels, and the page it silenced recovers', async () => {
  const zh = await browser.context.browser()?.newContext?.({ locale: 'zh-CN' });
  const other = zh ? null : await launch({ locale: 'zh-CN' });
  const context = zh || other.context;
  try {
    const zhPage = await context.newPage();
    await zhPage.goto(torvane.httpUrl);
    await zhPage.waitForSelector('#status[data-state="open"]');
    assert.equal(await zhPage.textContent('#capture'), '拍照');
    assert.equal(await zhPage.getAttribute('html', 'lang'), 'zh-CN');
    await screenshot(zhPage, shots, '07-zh-CN');
    await zhPage.close();
  } finally {
    if (zh) await zh.close();
    if (other) await other.close();
  }
  // The Chinese page took over; the English one becomes active again on its
  // next call.
  await page.click('#capture');
  await waitFor(async () => (await page.$$eval('#captures img[data-width]', (i) => i.length)) >= 2, { timeout: 40000, what: 'a capture after another page left' });
});

test('without Torvane the page shows the banner with the likely causes', async () => {
  const { freePort, servePages, REPO } = await import('../lib/torvane.mjs');
  const web = (name) => fs.readFileSync(path.join(REPO, 'web', name), 'utf8');
  const pages = await servePages({
    '/': ['text/html; charset=utf-8', web('demo.html')],
    '/demo.js': ['text/javascript', web('demo.js')],
    '/demo.css': ['text/css', web('demo.css')],
    '/torvane.js': ['text/javascript', web('torvane.js')],
  });
  const nobody = await freePort();
  const lonely = await browser.context.newPage();
  try {
    await lonely.goto(`http://127.0.0.1:${pages.port}/?ws=ws://127.0.0.1:${nobody}/`);
    await lonely.waitForSelector('#banner:not([hidden])', { timeout: 20000 });
    assert.equal(await lonely.getAttribute('#status', 'data-state'), 'closed');
    assert.match(await lonely.textContent('#banner'), /Torvane is not reachable\./);
    assert.match(await lonely.textContent('#banner-detail'), new RegExp(`Could not connect to Torvane at ws://127\\.0\\.0\\.1:${nobody}/.*not running.*origins=.*local-network`));
    await screenshot(lonely, shots, '08-unreachable');
  } finally {
    await lonely.close();
    await pages.close();
  }
});
