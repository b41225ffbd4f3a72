// The demo page as a clerk meets it on a bad day: a picture that stops, a
// camera that is gone, the next customer while calls still run, settings
// changed by another program, a portrait page, the PIN program missing.
// The page's WebSocket runs through Playwright's WebSocket route, which can
// hold a reply back, drop frames, or answer a card request the way Torvane
// would with a card library that is not on this machine.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { WebSocket } from 'ws';
import { launch, screenshot } from '../lib/chromium.mjs';
import { pictureLooks } from '../lib/pictures.mjs';
import { ARTIFACTS, startTorvane, waitFor } from '../lib/torvane.mjs';

const shots = path.join(ARTIFACTS, 'clerk');
const CAMERAS = {
  cameras: { count: 2, real: 'off' },
  camera0: { name: 'Virtual Document Camera', source: 'document', width: 1280, height: 720, fps: 10 },
  camera1: { name: 'Virtual Face Camera', source: 'face', width: 1280, height: 720, fps: 10 },
  idcard: { present: 1 },
};
const NO_CAMERA = { ...CAMERAS, cameras: { count: 0, real: 'off' } };

let torvane;
let browser;
let page;
const consoleErrors = [];

// What the route does to the page's connection; the tests change it.
const wire = {
  dropFrames: false,
  held: new Map(), // reply prefix -> milliseconds to hold it back
  answers: new Map(), // request keyword -> [reply, milliseconds] answered here, or null: never answered
  page: null, // the page's side of the route, to tell it something as Torvane would
};

function text(message) {
  return typeof message === 'string' ? message : message.toString('utf8');
}

async function routeThroughWire(target) {
  await target.routeWebSocket((url) => url.port === String(torvane.port), (ws) => {
    const server = ws.connectToServer();
    wire.page = ws;
    ws.onMessage((message) => {
      const request = text(message);
      const keyword = [...wire.answers.keys()].find((k) => request.includes(`"${k}"`));
      if (keyword) {
        if (!wire.answers.get(keyword)) return; // swallowed: never answered
        const [reply, after] = wire.answers.get(keyword);
        setTimeout(() => ws.send(reply), after);
        return;
      }
      server.send(message);
    });
    server.onMessage((message) => {
      const reply = text(message);
      if (wire.dropFrames && reply.startsWith('$*$')) return;
      const held = [...wire.held].find(([prefix]) => reply.startsWith(prefix));
      if (held) setTimeout(() => ws.send(message), held[1]);
      else ws.send(message);
    });
  });
}

function resetWire() {
  wire.dropFrames = false;
  wire.held.clear();
  wire.answers.clear();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const overlayState = () => page.getAttribute('#overlay', 'data-state');

async function waitForOverlay(state, timeout = 20000) {
  await waitFor(async () => (await overlayState()) === state, { timeout, what: `overlay ${state}` });
}

before(async () => {
  torvane = await startTorvane({ devices: CAMERAS });
  browser = await launch();
  page = await browser.context.newPage();
  page.on('console', (message) => message.type() === 'error' && consoleErrors.push(message.text()));
  page.on('pageerror', (error) => consoleErrors.push(error.message));
  await routeThroughWire(page);
  await page.goto(torvane.httpUrl);
  await page.waitForSelector('#status[data-state="open"]');
  await waitForOverlay('live');
});

after(async () => {
  await browser?.close();
  await torvane?.stop();
});

test('a picture that stops is marked "not live" within about 2 s, and live again with the next frame', async () => {
  wire.dropFrames = true;
  const stopped = Date.now();
  await waitForOverlay('notlive', 5000);
  const took = Date.now() - stopped;
  assert.ok(took < 3500, `marked after ${took} ms`);
  assert.equal(await page.textContent('#overlay-text'), 'The picture is not live.');
  assert.equal(await page.getAttribute('#status', 'data-state'), 'open');
  await screenshot(page, shots, '01-not-live');
  resetWire();
  await waitForOverlay('live', 5000);
});

test('Torvane says the camera went: "gone", never "another page", the readers stay usable', async () => {
  wire.dropFrames = true;
  wire.page.send('@Notice@camera-gone');
  await waitForOverlay('gone', 5000);
  assert.match(await page.textContent('#overlay-text'), /stopped sending a picture/);
  assert.equal(await page.isHidden('#take-over'), true);
  for (const reader of ['#read-card', '#ss-05', '#ss-06', '#ss-verify']) {
    assert.equal(await page.isDisabled(reader), false, `${reader} stays usable`);
  }
  await screenshot(page, shots, '02-camera-gone');
  resetWire();
  wire.page.send('@Notice@camera-back');
  await waitForOverlay('live', 5000);
});

test('Torvane back without a camera: "no camera", no "in use" loop, readers work, and the lost call\'s note goes', async () => {
  // A card read that Torvane never answers is lost with the connection. Its
  // note may come and go within the restart: the page records what it showed.
  await page.evaluate(() => {
    window.notesSeen = [];
    const note = document.getElementById('note-idcard');
    new MutationObserver(() => window.notesSeen.push(note.textContent)).observe(note, { childList: true, subtree: true, characterData: true });
  });
  wire.answers.set('ReadIDCard', null);
  await page.click('#read-card');
  await sleep(300);
  await torvane.restart({ devices: NO_CAMERA });
  resetWire();
  await page.waitForSelector('#status[data-state="open"]', { timeout: 30000 });
  await waitForOverlay('nocamera');
  await waitFor(() => page.evaluate(() => window.notesSeen.some((t) => t.startsWith('Torvane is not reachable.'))), { what: 'the lost call\'s note' });
  assert.equal(await page.textContent('#note-idcard'), '', 'the outage\'s note is gone once reachable');
  await screenshot(page, shots, '03-no-camera');
  // Longer than two stall timeouts: it never turns into "in use by another page".
  for (let waited = 0; waited < 12000; waited += 500) {
    assert.equal(await overlayState(), 'nocamera');
    assert.equal(await page.getAttribute('#status', 'data-state'), 'open');
    await sleep(500);
  }
  await page.click('#read-card');
  await page.waitForSelector('#card:not([hidden])', { timeout: 30000 });
  // A page opened while there is no camera says the same, under a green "Connected".
  await page.reload();
  await page.waitForSelector('#status[data-state="open"]');
  await waitForOverlay('nocamera');
  assert.equal(await page.textContent('#overlay-text'), 'No camera is connected.');
  assert.equal(await page.isVisible('#find-camera'), true);
  await screenshot(page, shots, '03a-no-camera-from-the-start');
  await page.click('#find-camera');
  await sleep(3500);
  assert.equal(await overlayState(), 'nocamera', 'still none to find');
  // Torvane comes back with the camera: the picture comes back by itself.
  await torvane.restart({ devices: CAMERAS });
  await page.waitForSelector('#status[data-state="open"]', { timeout: 30000 });
  await waitForOverlay('live', 30000);
  assert.deepEqual(consoleErrors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(e)), []);
});

// [call, button, reply held back or answered, what stays empty]
const SLOW_CALLS = [
  ['Read card', '#read-card', { held: '@I@' }, async () => assert.equal(await page.isHidden('#card'), true)],
  ['Compare face', '#compare', { held: '@CompareFace@' }, async () => {
    assert.equal(await page.textContent('#face-result'), '');
    assert.equal(await page.isHidden('#card'), true);
    assert.equal(await page.isHidden('#face-compared'), true);
  }],
  ['Read barcode', '#read-barcode', { held: '@ReadBarcode@' }, async () => assert.equal(await page.textContent('#barcode'), '')],
  ['EF06', '#ss-06', { answer: ['IREADSIEF06', '@IREADSIEF06@000000199001010000|张样本|2|01|示例省样本市|19900101'] },
    async () => assert.equal(await page.$$eval('#ss-result dd', (d) => d.length), 0)],
];

for (const [name, button, slow, nothingShown] of SLOW_CALLS) {
  test(`"Next customer" while ${name} runs: its result never lands`, async () => {
    if (slow.held) wire.held.set(slow.held, 2500);
    else wire.answers.set(slow.answer[0], [slow.answer[1], 2500]);
    await page.click(button);
    await page.waitForSelector('.note[data-kind="busy"]');
    await sleep(300);
    assert.equal(await page.$$eval('.note[data-kind="busy"]', (n) => n.length), 1, 'the call still runs');
    await page.click('#next-customer');
    await sleep(3500);
    await nothingShown();
    assert.equal(await page.$$eval('.note', (notes) => notes.map((n) => n.textContent).join('')), '');
    await screenshot(page, shots, `04-next-customer-during-${name.replace(/\W+/g, '-')}`);
    resetWire();
  });
}

test('a call after "Next customer" gets its own result, not the dropped one', async () => {
  await page.click('#read-card');
  await page.waitForSelector('#card:not([hidden])', { timeout: 30000 });
});

test('a failed card read clears the card it failed in', async () => {
  wire.answers.set('ReadIDCard', ['@I@{"ret":1, "data":{}}', 0]);
  await page.click('#read-card');
  await page.waitForSelector('#note-idcard[data-kind="error"]', { timeout: 20000 });
  assert.match(await page.textContent('#note-idcard'), /No card on the reader\./);
  assert.equal(await page.isHidden('#card'), true, 'no previous card beside "no card"');
  resetWire();
});

// [library text, the clerk's message]
const PIN_REPLIES = [
  ['无法启动PIN输入程序', /The PIN entry program could not start on this computer\./],
  ['已取消输入PIN', /The PIN entry was cancelled or took too long\./],
  ['输入PIN超时', /The PIN entry was cancelled or took too long\./],
  ['PIN错误,还可尝试2次', /The PIN was not accepted\./],
];

for (const [reply, message] of PIN_REPLIES) {
  test(`PIN: "${reply}" is told as such`, async () => {
    wire.answers.set('IVERIFYPIN', [`@IVERIFYPIN@${reply}`, 0]);
    await page.click('#ss-verify');
    await page.waitForSelector('#note-sscard[data-kind="error"]', { timeout: 20000 });
    assert.match(await page.textContent('#note-sscard'), message);
    if (reply.startsWith('无法')) await screenshot(page, shots, '05-pin-program-missing');
    resetWire();
  });
}

test('social-security dates are shown as the identity card\'s are', async () => {
  wire.answers.set('IREADSIEF06', ['@IREADSIEF06@000000199001010000|张样本|2|01|示例省样本市|19900101', 0]);
  await page.click('#ss-06');
  await page.waitForSelector('#ss-result dd');
  const fields = await page.$$eval('#ss-result dd', (d) => d.map((x) => x.textContent));
  assert.equal(fields[5], '1990-01-01');
  resetWire();
  await page.click('#next-customer');
});

test('the compared face is shown with its score and the line at 700, and "Next customer" clears it', async () => {
  await page.selectOption('#face-camera', '1');
  await page.click('#compare');
  await page.waitForSelector('#face-compared:not([hidden])', { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById('face-picture').naturalWidth > 0, null, { timeout: 40000 });
  const score = Number(await page.getAttribute('#face-result', 'data-score'));
  assert.match(await page.textContent('#face-score-text'), new RegExp(`Score ${score}: 700 and above is the same person`));
  await screenshot(page, shots, '06-compared-face');
  await page.click('#next-customer');
  assert.equal(await page.isHidden('#face-compared'), true);
});

test('"No face" with the document camera chosen as face camera says to choose the face camera', async () => {
  await page.selectOption('#face-camera', '0');
  await page.click('#compare');
  await page.waitForSelector('#note-idcard[data-kind="error"]', { timeout: 60000 });
  assert.match(await page.textContent('#note-idcard'), /The face camera chosen is not the face camera/);
  await page.selectOption('#face-camera', '1');
  await page.click('#next-customer');
});

// The spread between a capture's colour channels and its proportions.
async function lastCapture() {
  await page.click('#capture');
  const handle = await page.waitForFunction((n) => {
    const img = document.querySelector('#captures img[data-width]');
    return img && document.querySelectorAll('#captures img[data-width]').length > n && img;
  }, await page.$$eval('#captures img[data-width]', (i) => i.length), { timeout: 20000 });
  return page.evaluate(pictureLooks, await handle.evaluate((img) => img.src));
}

// Another program on the workstation changes camera 0 without taking Torvane.
async function changeElsewhere(requests) {
  const other = new WebSocket(torvane.wsUrl, { headers: { Origin: torvane.httpUrl.replace(/\/$/, '') } });
  await new Promise((resolve, reject) => {
    other.once('open', resolve);
    other.once('error', reject);
  });
  for (const request of requests) other.send(request);
  // Torvane handles requests in order: the page hears of the change once the
  // dialog got to it (a slow comparison before may hold it up).
  await page.waitForFunction(() => (window.torvane.torvaneSettingsOf(0) || {}).color === 1, null, { timeout: 60000 });
  // Its close stops the camera, as any closing connection does; the page
  // hears of it and takes Torvane again.
  await new Promise((resolve) => {
    other.once('close', resolve);
    other.close();
  });
  await sleep(1000);
  await waitForOverlay('live');
}

const GREY_AND_TURNED = ['{"func":"VideoColor","index":0,"flag":1}', '{"func":"VideoRotate","index":0,"flag":2}'];

test('settings changed by another program are set back before the page\'s next capture', async () => {
  await page.selectOption('#cameras', '0');
  await waitForOverlay('live');
  assert.equal(await page.inputValue('#color'), '0');
  await changeElsewhere(GREY_AND_TURNED);
  const capture = await lastCapture();
  assert.ok(capture.spread > 12, `colour, as the panel says (spread ${capture.spread})`);
  assert.equal(capture.landscape, true, 'not turned');
});

test('after a reload the camera matches the panel, whatever was set before', async () => {
  await page.selectOption('#color', '1');
  await page.click('#rotate-right');
  await changeElsewhere(GREY_AND_TURNED);
  await page.reload();
  await page.waitForSelector('#status[data-state="open"]');
  await waitForOverlay('live');
  assert.equal(await page.inputValue('#color'), '0', 'the panel says colour');
  const capture = await lastCapture();
  assert.ok(capture.spread > 12, `and captures are in colour (spread ${capture.spread})`);
  assert.equal(capture.landscape, true, 'and upright');
  await page.click('#next-customer');
});

test('a portrait picture keeps its proportions in the preview', async () => {
  await page.click('#rotate-right');
  await page.waitForFunction(() => window.torvanePainter.height > window.torvanePainter.width, null, { timeout: 20000 }).catch(async (error) => {
    await screenshot(page, shots, '07-portrait-failed');
    const state = await page.evaluate(() => ({ note: document.getElementById('note-settings').textContent, w: window.torvanePainter.width, h: window.torvanePainter.height, sent: window.torvane.torvaneSettingsOf(0), chosen: window.torvane.settingsOf(0) }));
    throw new Error(`${error.message}: ${JSON.stringify(state)}`);
  });
  await page.waitForFunction(() => {
    const canvas = document.getElementById('preview');
    return canvas.width < canvas.height;
  }, null, { timeout: 20000 });
  const shown = await page.evaluate(() => {
    const canvas = document.getElementById('preview');
    return { fit: getComputedStyle(canvas).objectFit, ratio: canvas.width / canvas.height };
  });
  assert.equal(shown.fit, 'contain');
  assert.ok(Math.abs(shown.ratio - 720 / 1280) < 0.02, JSON.stringify(shown));
  await screenshot(page, shots, '07-portrait-preview');
  await page.click('#rotate-left');
  await page.waitForFunction(() => window.torvanePainter.width > window.torvanePainter.height, null, { timeout: 20000 });
});

test('the console stayed clean apart from the outage', () => {
  assert.deepEqual(consoleErrors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(e)), []);
});
