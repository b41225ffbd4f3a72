// The demo page, served by Torvane, on the default virtual devices.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, screenshot } from '../lib/chromium.mjs';
import { pictureLooks } from '../lib/pictures.mjs';
import { ARTIFACTS, startTorvane, waitFor } from '../lib/torvane.mjs';

let torvane;
let browser;
let page;
const shots = path.join(ARTIFACTS, 'demo');
// Everything the page writes to the console as an error, and its uncaught
// exceptions: a clerk's page keeps a clean console.
const consoleErrors = [];

function watchConsole(target, name) {
  target.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(`${name}: ${message.text()}`);
  });
  target.on('pageerror', (error) => consoleErrors.push(`${name}: ${error.message}`));
}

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
  return window.torvanePainter ? window.torvanePainter.painted : 0;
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
  watchConsole(page, 'demo');
  await page.goto(torvane.httpUrl);
});

after(async () => {
  await browser?.close();
  await torvane?.stop();
});

test('the page lists the cameras and paints live frames, with a clean console and its icon', async () => {
  await page.waitForSelector('#status[data-state="open"]');
  const cameras = await page.$$eval('#cameras option', (options) => options.map((o) => o.textContent));
  assert.deepEqual(cameras, ['Virtual Document Camera', 'Virtual Face Camera']);
  assert.equal(await page.inputValue('#face-camera'), '1', 'the face camera is chosen for comparisons');
  assert.equal(await page.isHidden('#banner'), true);
  await expectLiveVideo('first load');
  await page.waitForSelector('#overlay[hidden]', { state: 'attached' });
  assert.equal(await page.isHidden('#frames'), true, 'no developer counters');
  const icon = await page.evaluate(async () => (await fetch(document.querySelector('link[rel=icon]').href)).status);
  assert.equal(icon, 200);
  assert.deepEqual(consoleErrors, []);
  await screenshot(page, shots, '01-live-preview');
});

test('primary buttons stay readable under the mouse', async () => {
  await page.hover('#capture');
  const colours = await page.evaluate(() => {
    const style = getComputedStyle(document.getElementById('capture'));
    return { text: style.color, background: style.backgroundColor };
  });
  await page.mouse.move(0, 0);
  const luminance = (css) => {
    const [r, g, b] = css.match(/\d+/g).map(Number);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  assert.ok(Math.abs(luminance(colours.text) - luminance(colours.background)) > 120, JSON.stringify(colours));
});

test('a large screen gets a larger preview and card', async () => {
  const small = await page.evaluate(() => document.querySelector('.stage').getBoundingClientRect().width);
  await page.setViewportSize({ width: 1920, height: 1080 });
  try {
    await page.click('#read-card');
    await page.waitForSelector('#card:not([hidden])', { timeout: 30000 });
    const large = await page.evaluate(() => ({
      stage: document.querySelector('.stage').getBoundingClientRect().width,
      card: document.querySelector('.idcard.front').getBoundingClientRect().width,
      text: parseFloat(getComputedStyle(document.querySelector('.idcard dl')).fontSize),
    }));
    assert.ok(large.stage > small * 1.3, `preview ${small} -> ${large.stage}`);
    assert.ok(large.card > 320 && large.text >= 13, JSON.stringify(large));
    await screenshot(page, shots, '01b-large-screen');
  } finally {
    await page.click('#next-customer');
    await page.setViewportSize({ width: 1366, height: 768 });
  }
});

// The frame size Torvane sends the demo page, which asks for frames at its
// preview's shown width: the nearest eighth of 1920x1080 at or above it.
async function demoFrameSize() {
  const asked = await page.evaluate(() => window.torvane.previewWidth);
  const eighths = [1, 2, 3, 4, 5, 6, 7].find((n) => Math.ceil((1920 * n) / 8) >= asked);
  return eighths ? [Math.ceil((1920 * eighths) / 8), Math.ceil((1080 * eighths) / 8)] : [1920, 1080];
}

test('the demo asks for frames at its preview\'s shown width', async () => {
  const { asked, shown } = await page.evaluate(() => ({
    asked: window.torvane.previewWidth,
    shown: Math.ceil(document.getElementById('preview').getBoundingClientRect().width * devicePixelRatio),
  }));
  assert.ok(asked > 0 && asked === shown, JSON.stringify({ asked, shown }));
  await page.waitForFunction(() => window.torvanePainter.painted > 0, null, { timeout: 20000 });
  const painted = await page.evaluate(() => [window.torvanePainter.width, window.torvanePainter.height]);
  assert.deepEqual(painted, await demoFrameSize());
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
  assert.deepEqual([size.width, size.height, size.blob], [...(await demoFrameSize()), true]);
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
  const [width] = await demoFrameSize();
  for (const result of Object.values(results)) {
    assert.equal(result.failed, 0);
    assert.equal(result.width, width);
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

test('no face found is "could not compare", never "not the same person"', async () => {
  await page.selectOption('#face-camera', '0'); // the document camera: a page, no face
  await page.click('#compare');
  await page.waitForSelector('#note-idcard[data-kind="error"]', { timeout: 60000 });
  assert.equal(await page.getAttribute('#face-result', 'data-outcome'), 'no-face');
  assert.match(await page.textContent('#note-idcard'), /No face found/);
  assert.doesNotMatch(await page.textContent('#idcard-panel'), /Not the same person|Done/);
  await screenshot(page, shots, '04a-no-face');
  await page.selectOption('#face-camera', '1');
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
  const pdf = await (await page.waitForFunction(() => document.getElementById('pdf-path').dataset.path, null, { timeout: 30000 })).jsonValue();
  assert.ok(pdf.startsWith(torvane.tmp + '/'));
  assert.ok((await page.textContent('#pdf-path')).includes(pdf), 'the path is shown');
  await waitFor(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 1000, { timeout: 30000, what: 'the PDF' });
  const head = fs.readFileSync(pdf).subarray(0, 5).toString('latin1');
  assert.equal(head, '%PDF-');
  await screenshot(page, shots, '05-pdf');
});

test('the next customer: card, face result and captures are cleared', async () => {
  await page.click('#next-customer');
  assert.equal(await page.isHidden('#card'), true);
  assert.equal(await page.textContent('#face-result'), '');
  assert.equal(await page.$$eval('#captures figure', (f) => f.length), 0);
  assert.equal(await page.textContent('#pdf-path'), '');
  await screenshot(page, shots, '05a-next-customer');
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

function received() {
  return window.torvanePainter ? window.torvanePainter.received : 0;
}

test('a Chinese browser gets Chinese labels; two pages: no switching, "in use", take-over, back when it leaves', async () => {
  const zh = await browser.context.browser()?.newContext?.({ locale: 'zh-CN' });
  const other = zh ? null : await launch({ locale: 'zh-CN' });
  const context = zh || other.context;
  try {
    const zhPage = await context.newPage();
    watchConsole(zhPage, 'zh-CN');
    await zhPage.goto(torvane.httpUrl);
    await zhPage.waitForSelector('#status[data-state="open"]');
    assert.equal(await zhPage.textContent('#capture'), '拍照');
    assert.equal(await zhPage.getAttribute('html', 'lang'), 'zh-CN');
    await zhPage.waitForSelector('#overlay[hidden]', { state: 'attached', timeout: 20000 });
    await screenshot(zhPage, shots, '07-zh-CN');

    // The Chinese page took Torvane: the English one says so and stops.
    await page.waitForSelector('#overlay[data-state="taken"] #take-over:not([hidden])', { timeout: 10000 });
    assert.equal(await page.textContent('#status'), 'In use by another page');
    assert.equal(await page.isDisabled('#capture'), true);
    await screenshot(page, shots, '07a-in-use-by-another-page');
    // No fight: for longer than the stall timeout the video stays where it is.
    const before = { en: await page.evaluate(received), zh: await zhPage.evaluate(painted) };
    await new Promise((resolve) => setTimeout(resolve, 6000));
    const after = { en: await page.evaluate(received), zh: await zhPage.evaluate(painted) };
    assert.ok(after.en - before.en <= 3, `the English page got ${after.en - before.en} frames`);
    assert.ok(after.zh - before.zh >= 30, `the Chinese page painted ${after.zh - before.zh} frames`);

    // Take-over, both ways.
    await page.click('#take-over');
    await page.waitForSelector('#overlay[hidden]', { state: 'attached', timeout: 20000 });
    await zhPage.waitForSelector('#overlay[data-state="taken"]', { timeout: 10000 });
    assert.equal(await zhPage.textContent('#overlay-text'), '其他页面正在使用摄像头。');
    await screenshot(zhPage, shots, '07b-zh-CN-in-use');
    await zhPage.click('#take-over');
    await page.waitForSelector('#overlay[data-state="taken"]', { timeout: 10000 });
    await zhPage.close();
  } finally {
    if (zh) await zh.close();
    if (other) await other.close();
  }
  // The page that held Torvane left: the English page takes it back by itself.
  await page.waitForSelector('#status[data-state="open"]', { timeout: 15000 });
  await page.waitForSelector('#overlay[hidden]', { state: 'attached', timeout: 20000 });
  await page.click('#capture');
  await waitFor(async () => (await page.$$eval('#captures img[data-width]', (i) => i.length)) >= 2, { timeout: 40000, what: 'a capture after the other page left' });
});

test('without Torvane the page shows the banner with the likely causes', async () => {
  const { freePort, servePages, PROGRAM_DIR } = await import('../lib/torvane.mjs');
  const web = (name) => fs.readFileSync(path.join(PROGRAM_DIR, 'web', name), 'utf8');
  const pages = await servePages({
    '/': ['text/html; charset=utf-8', web('demo.html')],
    '/demo.js': ['text/javascript', web('demo.js')],
    '/demo.css': ['text/css', web('demo.css')],
    '/torvane.js': ['text/javascript', web('torvane.js')],
    '/favicon.svg': ['image/svg+xml', web('favicon.svg')],
  });
  const nobody = await freePort();
  const lonely = await browser.context.newPage();
  try {
    await lonely.goto(`http://127.0.0.1:${pages.port}/?ws=ws://127.0.0.1:${nobody}/`);
    await lonely.waitForSelector('#banner:not([hidden])', { timeout: 20000 });
    assert.equal(await lonely.getAttribute('#status', 'data-state'), 'closed');
    assert.equal(await lonely.textContent('#banner-text'), 'Torvane is not reachable.');
    assert.equal(await lonely.isDisabled('#capture'), true, 'controls are disabled while disconnected');
    assert.equal(await lonely.isVisible('#banner-detail'), false, 'the details are behind a link');
    assert.match(await lonely.textContent('#banner-detail'), new RegExp(`Could not connect to Torvane at ws://127\\.0\\.0\\.1:${nobody}/.*not running.*origins=.*local-network`));
    await screenshot(lonely, shots, '08-unreachable');
    await lonely.click('#banner summary');
    await screenshot(lonely, shots, '08a-unreachable-details');
  } finally {
    await lonely.close();
    await pages.close();
  }
});

// Before the outage below: a browser logs every refused reconnection itself.
test('the console stayed clean', () => {
  assert.deepEqual(consoleErrors, []);
});

test('a restarted Torvane gets the page\'s settings again, and the page shows the outage meanwhile', async () => {
  await page.selectOption('#cameras', '0');
  await page.waitForSelector('#overlay[hidden]', { state: 'attached', timeout: 20000 });
  await page.selectOption('#color', '1');
  const greyness = async () => {
    const base64 = await page.evaluate(() => window.torvane.cap2Base64(0));
    return (await page.evaluate(pictureLooks, base64)).spread;
  };
  assert.ok((await greyness()) <= 12, 'grey before the restart');
  const restarting = torvane.restart();
  await page.waitForSelector('#overlay[data-state="reconnecting"]:not([hidden])', { timeout: 20000 });
  assert.equal(await page.isDisabled('#capture'), true);
  await screenshot(page, shots, '09-reconnecting');
  await restarting;
  // "Try again": at once, instead of the rest of the back-off's wait.
  await page.evaluate(() => { if (!document.getElementById('banner').hidden) document.getElementById('retry').click(); });
  await page.waitForSelector('#status[data-state="open"]', { timeout: 20000 });
  await page.waitForSelector('#overlay[hidden]', { state: 'attached', timeout: 20000 });
  assert.equal(await page.inputValue('#color'), '1', 'the panel still says greyscale');
  assert.ok((await greyness()) <= 12, 'and the captures are grey again');
  await page.selectOption('#color', '0');
  assert.ok((await greyness()) > 12, 'colour once chosen again');
});

test('the demo page talks only to the service that served it, whatever ?ws= names', async () => {
  const net = await import('node:net');
  const { freePort } = await import('../lib/torvane.mjs');
  let reached = 0;
  const other = net.createServer((socket) => { reached += 1; socket.destroy(); });
  const otherPort = await freePort();
  await new Promise((resolve) => other.listen(otherPort, '127.0.0.1', resolve));
  const misled = await browser.context.newPage();
  try {
    for (const ws of [`ws://127.0.0.1:${otherPort}/`, 'ws://example.com/']) {
      await misled.goto(`${torvane.httpUrl}?ws=${encodeURIComponent(ws)}`);
      await misled.waitForTimeout(1500);
    }
    assert.equal(reached, 0, 'another program was reached');
  } finally {
    await misled.close();
    other.close();
  }
});
