// The client against a stand-in for Torvane (no browser): request texts
// checked against the command registry's keywords and reply tags, the README's
// protocol summary, and the client's own rules (queue, timeouts, the
// one-active-client rule, reconnection, abort).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { FakeServer, torvaneAnswers, EXAMPLE_REPLIES } from '../lib/fake-socket.mjs';
import { protocolSummary, readmeSummary } from '../lib/protocol-doc.mjs';
import { REPO } from '../lib/torvane.mjs';
import { readCommands } from '../../../web/tools/generate-protocol.mjs';

const torvane = await import(path.join(REPO, 'web', 'torvane.js'));
const { connect, PROTOCOL, TorvaneAbortError, TorvaneConnectionError, TorvaneDeviceError, TorvaneInUseError, TorvaneTimeoutError } = torvane;

const REGISTRY = readCommands(fs.readFileSync(path.join(REPO, 'src', 'commands', 'Commands.def'), 'utf8'));
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const funcs = (sent) => sent.map((text) => JSON.parse(text).func);

async function connected(server, options = {}) {
  return connect({ WebSocket: server.WebSocket, cameraListWait: 30, resumeWhenFree: false, ...options });
}

test('README\'s protocol summary is the one the client makes', async () => {
  const readme = fs.readFileSync(path.join(REPO, 'README.md'), 'utf8');
  const inReadme = readmeSummary(readme);
  assert.ok(inReadme, 'README.md has the protocol summary section');
  assert.equal(inReadme, await protocolSummary(), 'run node tests/browser/lib/protocol-doc.mjs --write');
});

// Example arguments by how Torvane reads the command's fields (camera 2 of
// three), and for the methods whose arguments are not those values.
const ARGUMENTS_BY_FIELDS = {
  CurrentCamera: [], Activate: [], NoFields: [], Index: [2], IndexAndFlag: [2, 1],
  IndexAndPath: [2, '/tmp/a.jpg'], IndexAndUrl: [2, 'http://h/u'], IndexText: ['/tmp/a.jpg'],
  CreatePdf: [['/tmp/a.jpg', '/tmp/b.jpg'], '/tmp/o.pdf'],
};
const ARGUMENTS_BY_METHOD = {
  setAutoCrop: [2, true], cleanBorder: [2, false], setJPGQuality: [2, 75], setDPI: [2, 300],
  videoRotate: [2, 'right'], videoZoom: [2, 'out'], videoColor: [2, 2], getCamIndexByPID: ['0C45', '6366'],
};

test('the client knows the dispatcher\'s keywords in the dispatcher\'s order, with its fields', async () => {
  // The command registry: one row per keyword, in the dispatcher's order.
  const rows = REGISTRY.map(({ keyword, fields, method }) => ({ keyword, shape: fields, method }));
  assert.deepEqual(PROTOCOL.map((p) => p.keyword), rows.map((r) => r.keyword));
  assert.deepEqual(PROTOCOL.map((p) => p.method), rows.map((r) => r.method));

  // Each request as the client sends it, read the way its shape is read
  // (camera 2 of three).
  const server = new FakeServer();
  server.answer = (text) => (JSON.parse(text).func === 'InitCamLib'
    ? [text.replace(/}$/, ',"result":"0"}'), 'A@|@B@|@C@|@']
    : torvaneAnswers(text));
  const client = await connected(server);
  const fieldPatterns = {
    CurrentCamera: /^\{"func":"UnInitCamLib"\}$/,
    Activate: /^\{"func":"InitCamLib"\}$/,
    NoFields: /^\{"func":"\w+"\}$/,
    Index: /^\{"func":"\w+","index":2\}$/,
    IndexAndFlag: /^\{"func":"\w+","index":2,"flag":-?\d+\}$/,
    IndexAndPath: /^\{"func":"DoCapture","index":2,"filepath":"\/tmp\/a\.jpg"\}$/,
    IndexAndUrl: /^\{"func":"Cap2HttpServer","index":2,"flag":"http:\/\/h\/u"\}$/,
    IndexText: /^\{"func":"\w+","index":"[^"]+"\}$/,
    CreatePdf: /^\{"func":"CreatePDF","pdfpath":"\/tmp\/o\.pdf","imgpath":"\/tmp\/a\.jpg@\/tmp\/b\.jpg@"\}$/,
  };
  const order = rows.map((r) => r.keyword);
  for (const { keyword, shape, method } of rows) {
    server.sent.length = 0;
    await client[method](...(ARGUMENTS_BY_METHOD[method] ?? ARGUMENTS_BY_FIELDS[shape]));
    const request = server.sent.find((text) => JSON.parse(text).func === keyword);
    assert.match(request, fieldPatterns[shape], keyword);
    // The dispatcher takes the first keyword of its table found after the
    // first character: it must be this one.
    const found = order.find((k) => request.indexOf(k) > 0);
    assert.equal(found, keyword, `${request} is dispatched as ${found}`);
  }
  client.close();
});

test('every reply tag the client waits for is the one the command registry gives its command', () => {
  // The reply column of src/commands/Commands.def: the handlers take their
  // tags from it; an alias row has none.
  const replies = Object.fromEntries(REGISTRY.map(({ keyword, reply }) => [keyword, reply]));
  assert.deepEqual(Object.keys(replies).sort(), PROTOCOL.map((p) => p.keyword).sort());
  for (const { keyword, tag } of PROTOCOL) {
    assert.equal(replies[keyword], tag === null ? '' : `@${tag}@`, `the reply tag of ${keyword}`);
    if (tag !== null) assert.ok(EXAMPLE_REPLIES[keyword].startsWith(`@${tag}@`));
  }
});

test('replies are parsed: camera list, identity card JSON, barcode label, camera lookup', async () => {
  const server = new FakeServer();
  const client = await connected(server);
  assert.deepEqual(client.cameras, ['Virtual Document Camera', 'Virtual Face Camera']);
  const card = await client.readIDCard();
  assert.equal(card.ret, 0);
  assert.equal(card.data.IDCardNo, '000000199001010000');
  const face = await client.compareFace(1);
  assert.equal(face.data.Match, 980);
  assert.equal(await client.readBarcode(0), 'TORVANE-0001');
  assert.equal(await client.getCamIndexByPID('0C45', '6366'), 0);
  client.close();
});

test('device failures are typed errors with the reply', async () => {
  const server = new FakeServer();
  server.answer = (text) => {
    const func = JSON.parse(text).func;
    if (func === 'ReadIDCard') return ['@I@{"ret":1, "data":{"Name":""}, "mes":""}'];
    if (func === 'CompareFace') return ['@CompareFace@{"ret":2, "data":{"Match":0}}'];
    if (func === 'Cap2Base64') return ['@Cap2Base64@'];
    return torvaneAnswers(text);
  };
  const client = await connected(server);
  await assert.rejects(client.readIDCard(), (e) => e instanceof TorvaneDeviceError && e.code === 'EDEVICE' && e.reply.ret === 1 && /Is a card on the reader/.test(e.message));
  await assert.rejects(client.compareFace(1), (e) => e instanceof TorvaneDeviceError && e.reply.ret === 2);
  await assert.rejects(client.cap2Base64(1), (e) => e instanceof TorvaneDeviceError && /camera 1 gave no image/.test(e.message));
  client.close();
});

// Every reply that means failure rejects, with a reason a page can act on;
// the successful ones resolve with their fields.
test('replies that mean failure reject with their reason, successes resolve with fields', async () => {
  const replies = {};
  const server = new FakeServer();
  server.answer = (text) => {
    const func = JSON.parse(text).func;
    return replies[func] ? [replies[func]] : torvaneAnswers(text);
  };
  const client = await connected(server);
  const fails = [
    ['Cap2HttpServer', '@Cap2HttpServer@Upload failed: destination not allowed', () => client.cap2HttpServer(0, 'http://h/u'), 'upload-failed'],
    ['Cap2HttpServer', '@Cap2HttpServer@Upload failed: HTTP 500', () => client.cap2HttpServer(0, 'http://h/u'), 'upload-failed'],
    ['CompareFace', '@CompareFace@{"ret":1, "data":{"Match":0, "name":"张样本"}}', () => client.compareFace(1), 'no-face'],
    ['CompareFace', '@CompareFace@{"ret":3, "data":{"Match":0}}', () => client.compareFace(1), 'no-image'],
    ['IREADSIEF05', '@IREADSIEF05@未找到读卡器', () => client.readSIEF05(), 'no-reader'],
    ['IREADSIEF05', '@IREADSIEF05@读卡服务(pcscd)未运行', () => client.readSIEF05(), 'no-reader'],
    ['IREADSIEF06', '@IREADSIEF06@读卡器中没有卡', () => client.readSIEF06(), 'no-card'],
    ['IREADSIEF06', '@IREADSIEF06@不是社保卡', () => client.readSIEF06(), 'card-error'],
    ['IVERIFYPIN', '@IVERIFYPIN@PIN错误,还可尝试2次', () => client.verifyPin(), 'pin-failed'],
    ['ICHANGEPIN', '@ICHANGEPIN@已取消输入PIN', () => client.changePin(), 'pin-cancelled'],
    ['IVERIFYPIN', '@IVERIFYPIN@输入PIN超时', () => client.verifyPin(), 'pin-cancelled'],
    ['IVERIFYPIN', '@IVERIFYPIN@无法启动PIN输入程序', () => client.verifyPin(), 'pin-unavailable'],
    ['IVERIFYPIN', '@IVERIFYPIN@PIN已锁定', () => client.verifyPin(), 'pin-failed'],
    ['Image2Base64', '@Img2Base64@', () => client.confirmFile('/tmp/none/a.pdf'), 'not-written'],
    ['Image2Base64', '@Img2Base64@/9j/4AAQ', () => client.confirmFile('/tmp/a.pdf'), 'not-written'],
  ];
  for (const [func, reply, call, reason] of fails) {
    replies[func] = reply;
    await assert.rejects(call(), (e) => e instanceof TorvaneDeviceError && e.reason === reason, `${reply} -> ${reason}`);
    delete replies[func];
  }
  // Cameras that Torvane does not list: refused before anything is sent.
  server.sent.length = 0;
  for (const call of [() => client.startPreview(2), () => client.cap2Base64(-1), () => client.doCapture(5, '/tmp/a.jpg'), () => client.compareFace(9)]) {
    await assert.rejects(call(), (e) => e instanceof TorvaneDeviceError && e.reason === 'no-camera' && /Torvane lists 2 cameras/.test(e.message));
  }
  assert.deepEqual(server.sent, []);
  await assert.rejects(client.videoColor(0, 7), TypeError);
  await assert.rejects(client.setJPGQuality(0, 0), RangeError);

  // Successes: a real score below the threshold is "not the same person";
  // the card's fields are named as readIDCard names them.
  replies.CompareFace = '@CompareFace@{"ret":1, "data":{"Match":412, "name":"张样本", "sex":"女"}}';
  const other = await client.compareFace(1);
  assert.deepEqual([other.same, other.score, other.card.Name, other.card.Sex], [false, 412, '张样本', '女']);
  delete replies.CompareFace;
  const same = await client.compareFace(1);
  assert.deepEqual([same.same, same.score, same.card.Name], [true, 980, '张样本']);
  const ef05 = await client.readSIEF05();
  assert.deepEqual([ef05.cardId, ef05.issuer, ef05.expiryDate, ef05.cardNumber], ['000000D156000005', '样本市人社局', '20300115', 'A00000001']);
  const ef06 = await client.readSIEF06();
  assert.deepEqual([ef06.name, ef06.sex, ef06.birthDate], ['张样本', '2', '19900101']);
  assert.equal(await client.verifyPin(), 'PIN校验成功');
  replies.Image2Base64 = '@Img2Base64@JVBERi0xLjQK';
  assert.equal(await client.confirmFile('/tmp/case.pdf'), 'JVBERi0xLjQK');
  client.close();
});

test('a camera that sends no picture fails startPreview', async () => {
  const server = new FakeServer();
  server.answer = (text) => (JSON.parse(text).func === 'StartPreview' ? [] : torvaneAnswers(text));
  const client = await connected(server, { timeout: 100 });
  await assert.rejects(client.startPreview(1), (e) => e instanceof TorvaneDeviceError && e.reason === 'no-video');
  client.close();
});

test('calls of the same tag go out one after the other', async () => {
  const server = new FakeServer();
  let pending = [];
  server.answer = (text, socket) => {
    if (JSON.parse(text).func === 'Cap2Base64') {
      pending.push(() => socket.receive(`@Cap2Base64@image-${JSON.parse(text).index}`));
      return [];
    }
    return torvaneAnswers(text);
  };
  const client = await connected(server);
  server.sent.length = 0;
  const first = client.cap2Base64(0);
  const second = client.cap2Base64(1);
  const barcode = client.readBarcode(0);
  await delay(20);
  assert.deepEqual(funcs(server.sent), ['Cap2Base64', 'ReadBarcode'], 'the second capture waits');
  pending.shift()();
  assert.equal(await first, 'image-0');
  await delay(20);
  assert.deepEqual(funcs(server.sent), ['Cap2Base64', 'ReadBarcode', 'Cap2Base64']);
  pending.shift()();
  assert.equal(await second, 'image-1');
  assert.equal(await barcode, 'TORVANE-0001');
  client.close();
});

test('a silenced page sends InitCamLib once and asks again', async () => {
  const server = new FakeServer();
  let silenced = true;
  server.answer = (text) => {
    const func = JSON.parse(text).func;
    if (func === 'InitCamLib') silenced = false;
    if (silenced && func !== 'InitCamLib') return [];
    return torvaneAnswers(text);
  };
  const client = await connected(server, { timeout: 80 });
  silenced = true;
  server.sent.length = 0;
  assert.equal(await client.readBarcode(0), 'TORVANE-0001');
  assert.deepEqual(funcs(server.sent), ['ReadBarcode', 'InitCamLib', 'ReadBarcode']);
  client.close();
});

test('a call with side effects is not sent again after its timeout', async () => {
  const server = new FakeServer();
  server.answer = (text) => (JSON.parse(text).func === 'Cap2HttpServer' ? [] : torvaneAnswers(text));
  const client = await connected(server, { timeout: 80 });
  server.sent.length = 0;
  await assert.rejects(client.cap2HttpServer(0, 'http://h/u', { timeout: 80 }), (e) => e instanceof TorvaneTimeoutError && e.code === 'ETIMEOUT' && /not sent again/.test(e.message));
  assert.deepEqual(funcs(server.sent), ['Cap2HttpServer', 'InitCamLib']);
  client.close();
});

test('after a reconnection nothing is replayed but the page\'s own state', async () => {
  const server = new FakeServer();
  server.answer = (text) => (JSON.parse(text).func === 'Cap2Base64' ? [] : torvaneAnswers(text));
  const client = await connected(server, { timeout: 2000, reconnect: { initialDelay: 20 } });
  await client.startPreview(1);
  const capture = client.cap2Base64(1);
  await delay(20);
  server.sent.length = 0;
  server.drop();
  await assert.rejects(capture, (e) => e instanceof TorvaneConnectionError && /not repeated/.test(e.message));
  await new Promise((resolve) => client.addEventListener('cameras', resolve, { once: true }));
  await delay(30);
  assert.equal(server.sockets.length, 2);
  assert.deepEqual(funcs(server.sent), ['InitCamLib', 'StartPreview']);
  assert.equal(JSON.parse(server.sent[1]).index, 1);
  client.close();
});

test('Torvane out of reach gives the could-not-connect error naming the causes', async () => {
  const server = new FakeServer();
  server.refuse = true;
  await assert.rejects(connected(server), (e) => {
    assert.ok(e instanceof TorvaneConnectionError);
    assert.match(e.message, /^Could not connect to Torvane at ws:\/\/127\.0\.0\.1:39830\//);
    assert.match(e.message, /not running/);
    assert.match(e.message, /origins=/);
    assert.match(e.message, /local-network access rules/);
    return true;
  });
});

test('an aborted call fails at once and its late reply is not taken for the next', async () => {
  const server = new FakeServer();
  const pending = [];
  server.answer = (text, socket) => {
    if (JSON.parse(text).func === 'ReadBarcode') {
      const n = server.sent.filter((t) => t.includes('ReadBarcode')).length;
      pending.push(() => socket.receive(`@ReadBarcode@条码结果:reply-${n}`));
      return [];
    }
    return torvaneAnswers(text);
  };
  const client = await connected(server);
  const controller = new AbortController();
  const first = client.readBarcode(0, { signal: controller.signal });
  await delay(10);
  controller.abort();
  await assert.rejects(first, (e) => e instanceof TorvaneAbortError && e.name === 'AbortError');
  const second = client.readBarcode(0);
  await delay(10);
  pending.shift()(); // the aborted call's reply
  await delay(10);
  pending.shift()();
  assert.equal(await second, 'reply-2');
  client.close();
});

test('texts the dispatcher would cut or misread are refused before sending', async () => {
  const server = new FakeServer();
  const client = await connected(server);
  server.sent.length = 0;
  await assert.rejects(client.doCapture(0, '/tmp/a}.jpg'), TypeError);
  await assert.rejects(client.doCapture(0, '/tmp/StartPreview.jpg'), /would take the request for StartPreview/);
  await assert.rejects(client.createPDF(['/tmp/a.jpg'], '/tmp/a,b.pdf'), TypeError);
  await assert.rejects(client.createPDF(['/tmp/a@b.jpg'], '/tmp/o.pdf'), TypeError);
  await assert.rejects(client.startPreview('0'), TypeError);
  await assert.rejects(client.videoRotate(0, 'up'), TypeError);
  await assert.rejects(client.getCamIndexByPID('0C45', ''), TypeError);
  assert.deepEqual(server.sent, []);
  client.close();
});

test('live frames arrive as events without their prefix', async () => {
  const server = new FakeServer();
  const client = await connected(server);
  const frames = [];
  client.addEventListener('frame', (e) => frames.push(e.detail.base64));
  server.socket.receive('$*$/9j/AAAA');
  server.socket.receive('$*$');
  assert.deepEqual(frames, ['/9j/AAAA', '']);
  assert.equal(client.framesReceived, 2);
  client.close();
});

test('torvane.d.ts declares what torvane.js exports, and every command method', () => {
  const types = fs.readFileSync(path.join(REPO, 'web', 'torvane.d.ts'), 'utf8');
  const declared = [...types.matchAll(/^export declare (?:class|function|const) (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, Object.keys(torvane).sort());
  const client = types.slice(types.indexOf('export declare class TorvaneClient'));
  for (const { method } of PROTOCOL) assert.match(client, new RegExp(`\\n  ${method}\\(`), method);
});

test('a call Torvane never answers fails with a timeout that says what to check', async () => {
  const server = new FakeServer();
  server.answer = (text) => (['IREADSIEF05', 'Image2Base64'].includes(JSON.parse(text).func) ? [] : torvaneAnswers(text));
  const client = await connected(server, { timeout: 60 });
  server.sent.length = 0;
  await assert.rejects(client.readSIEF05({ timeout: 60 }), (e) => e instanceof TorvaneTimeoutError && /IREADSIEF05: no reply from Torvane within 120 ms, not even after asking again\. Is the social-security card library installed/.test(e.message));
  assert.deepEqual(funcs(server.sent), ['IREADSIEF05', 'InitCamLib', 'IREADSIEF05']);
  await assert.rejects(client.image2Base64('/tmp/none.jpg'), /Does the file exist on the workstation\?/);
  client.close();
});

test('frames decode at the size they are shown at, never larger, and only when clearly smaller', () => {
  const frame = { width: 1920, height: 1080 };
  const cases = [
    [{ width: 640, height: 360 }, { width: 640, height: 360 }],
    [{ width: 640, height: 1000 }, { width: 640, height: 360 }], // the narrower side decides
    [{ width: 3840, height: 2160 }, null], // larger than the frame
    [{ width: 1800, height: 1013 }, null], // under a tenth smaller: not worth a resize
    [{ width: 0, height: 0 }, null], // not laid out yet
  ];
  for (const [box, expected] of cases) assert.deepEqual(torvane.decodeSize(frame, box), expected, JSON.stringify(box));
});

test('the preview width the page gives goes into the URL as previewWidth, a bad one not at all', async () => {
  const cases = [
    [{ previewWidth: 640 }, /[?&]previewWidth=640(&|$)/],
    [{ previewWidth: 639.6, notices: false }, /\?previewWidth=640$/],
    [{}, /^[^?]*\?notices=1$/],
    [{ previewWidth: 0 }, /^[^?]*\?notices=1$/],
    [{ previewWidth: -5 }, /^[^?]*\?notices=1$/],
    [{ previewWidth: 'wide' }, /^[^?]*\?notices=1$/],
    [{ previewWidth: 20000 }, /^[^?]*\?notices=1$/],
  ];
  for (const [options, url] of cases) {
    const server = new FakeServer();
    const client = await connected(server, options);
    assert.match(server.socket.url, url, JSON.stringify(options));
    client.close();
  }
});

test('another page taking Torvane: an event, no taking back, calls refused until takeOver()', async () => {
  const server = new FakeServer();
  const client = await connected(server, { stallTimeout: 40 });
  assert.match(server.socket.url, /[?&]notices=1$/, 'the client asks for notices');
  await client.startPreview(1);
  const capture = (() => {
    server.answer = (text) => (JSON.parse(text).func === 'Cap2Base64' ? [] : torvaneAnswers(text));
    return client.cap2Base64(0);
  })();
  const taken = new Promise((resolve) => client.addEventListener('taken', (e) => resolve(e.detail), { once: true }));
  await delay(5);
  server.sent.length = 0;
  server.socket.receive('@Notice@taken');
  assert.deepEqual(await taken, { reason: 'another-page' });
  assert.equal(client.taken, true);
  await assert.rejects(capture, (e) => e instanceof TorvaneInUseError && e.code === 'EINUSE');
  await assert.rejects(client.readBarcode(0), TorvaneInUseError);
  await assert.rejects(client.stopPreview(1), TorvaneInUseError);
  await delay(200); // five stall periods without frames
  assert.deepEqual(server.sent, [], 'nothing sent: no fight over the camera');
  server.answer = torvaneAnswers;
  const resumed = new Promise((resolve) => client.addEventListener('resumed', resolve, { once: true }));
  await client.takeOver();
  await resumed;
  assert.equal(client.taken, false);
  assert.deepEqual(funcs(server.sent), ['InitCamLib', 'StartPreview']);
  assert.equal(JSON.parse(server.sent[1]).index, 1);
  assert.equal(await client.readBarcode(0), 'TORVANE-0001');
  client.close();
});

test('another connection\'s close: the page takes Torvane again at once', async () => {
  const server = new FakeServer();
  const client = await connected(server, { stallTimeout: 5000 });
  await client.startPreview(0);
  server.sent.length = 0;
  const started = Date.now();
  server.socket.receive('@Notice@closed');
  await waitUntil(() => server.sent.length >= 2);
  assert.ok(Date.now() - started < 1000, 'well before the stall timeout');
  assert.deepEqual(funcs(server.sent), ['InitCamLib', 'StartPreview']);
  client.close();
});

test('without notices, frames that keep stopping make the page give up after two tries', async () => {
  const server = new FakeServer();
  let streaming = true;
  server.answer = (text) => (JSON.parse(text).func === 'StartPreview' && !streaming ? [] : torvaneAnswers(text));
  const client = await connected(server, { stallTimeout: 40, notices: false });
  assert.doesNotMatch(server.socket.url, /notices/);
  await client.startPreview(0);
  streaming = false; // an older page takes the camera back each time
  const stalled = [];
  client.addEventListener('stalled', () => stalled.push(Date.now()));
  const taken = await new Promise((resolve) => client.addEventListener('taken', (e) => resolve(e.detail), { once: true }));
  assert.deepEqual(taken, { reason: 'frames-stopped' });
  assert.equal(stalled.length, 2);
  server.sent.length = 0;
  await delay(150);
  assert.deepEqual(server.sent, []);
  client.close();
});

test('connect() takes an AbortSignal; reconnecting gives up with an event, and reconnectNow() skips the wait', async () => {
  const server = new FakeServer();
  const controller = new AbortController();
  server.answer = () => []; // never acknowledges
  const pending = connect({ WebSocket: server.WebSocket, signal: controller.signal, timeout: 5000 });
  await delay(10);
  controller.abort();
  await assert.rejects(pending, (e) => e instanceof TorvaneAbortError);
  assert.equal(server.socket.readyState, 3, 'the connection is closed');

  server.answer = torvaneAnswers;
  const client = await connected(server, { reconnect: { initialDelay: 10, maxDelay: 20, maxAttempts: 2 } });
  for (let attempt = 1; attempt < 40; attempt++) assert.ok(client._reconnectDelay(attempt) <= 20);
  server.refuse = true;
  const failed = new Promise((resolve) => client.addEventListener('reconnectfailed', resolve, { once: true }));
  server.drop();
  await failed;
  assert.equal(client.state, 'closed');

  server.refuse = false;
  const slow = await connected(server, { reconnect: { initialDelay: 60000 } });
  server.drop();
  const started = Date.now();
  await slow.reconnectNow();
  assert.ok(Date.now() - started < 1000, 'reconnected without the back-off');
  assert.equal(slow.state, 'open');
  slow.close();
});

test('the settings a page chose are sent again after a reconnection, per camera', async () => {
  const server = new FakeServer();
  const client = await connected(server, { reconnect: { initialDelay: 5 } });
  await client.videoColor(1, 1);
  await client.setAutoCrop(0, true);
  await client.setJPGQuality(0, 55);
  await client.videoColor(0, 2);
  assert.deepEqual(client.settingsOf(0), { autoCrop: true, quality: 55, color: 2 });
  assert.deepEqual(client.settingsOf(1), { color: 1 });
  server.sent.length = 0;
  server.drop();
  await waitUntil(() => server.sent.length >= 5);
  assert.deepEqual(server.sent.slice(1).sort(), [
    '{"func":"SetAutoCrop","index":0,"flag":1}',
    '{"func":"SetJPGQuality","index":0,"flag":55}',
    '{"func":"VideoColor","index":0,"flag":2}',
    '{"func":"VideoColor","index":1,"flag":1}',
  ]);
  client.close();
});

test('a call made as soon as a reconnection opens goes out after the restored settings', async () => {
  const server = new FakeServer();
  const client = await connected(server, { reconnect: { initialDelay: 5 } });
  await client.videoColor(0, 1);
  server.sent.length = 0;
  // The restored InitCamLib is answered late, so that the capture below is
  // asked for while the page's state is still being sent again.
  const answer = server.answer;
  server.answer = (text, socket) => (JSON.parse(text).func === 'InitCamLib'
    ? [] : answer(text, socket));
  const reopened = new Promise((resolve) => client.addEventListener('open', resolve, { once: true }));
  server.drop();
  await reopened;
  const capture = client.cap2Base64(0);
  await delay(30);
  assert.deepEqual(funcs(server.sent), ['InitCamLib'], 'the capture waits');
  server.answer = answer;
  for (const reply of answer(server.sent[0])) server.socket.receive(reply);
  await capture;
  assert.deepEqual(funcs(server.sent), ['InitCamLib', 'VideoColor', 'Cap2Base64']);
  client.close();
});

async function waitUntil(predicate, ms = 2000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await delay(5);
  }
}


// ---- a Torvane that sends notices: camera state and camera settings

// Torvane's answers with notices on: settings reported after InitCamLib
// (before the list) and after every settings request, as the service does.
function noticingTorvane(server, { cameras = 2 } = {}) {
  const settings = new Map();
  const of = (index) => settings.get(index) || { color: 0, autoCrop: false, cleanBorder: false, rotation: 0, zoom: 0 };
  const report = (index) => `@Notice@settings:${JSON.stringify({ index, ...of(index) })}`;
  const change = (index, update) => {
    settings.set(index, { ...of(index), ...update(of(index)) });
    return [report(index)];
  };
  const answer = (text) => {
    const request = JSON.parse(text);
    const { func, index, flag } = request;
    if (func === 'InitCamLib') {
      if (cameras === 0) return [text.replace(/}$/, ',"result":"0"}'), '@Notice@camera-none'];
      const names = ['Virtual Document Camera', 'Virtual Face Camera'].slice(0, cameras).map((n) => `${n}@|@`).join('');
      return [text.replace(/}$/, ',"result":"0"}'), ...[...Array(cameras).keys()].map(report), names];
    }
    if (func === 'VideoColor') return change(index, () => ({ color: flag }));
    if (func === 'SetJPGQuality') return change(index, () => ({ quality: flag }));
    if (func === 'SetAutoCrop') return change(index, () => ({ autoCrop: flag === 1 }));
    if (func === 'CleanBorder') return change(index, () => ({ cleanBorder: flag === 1 }));
    if (func === 'VideoRotate') return change(index, (s) => ({ rotation: (s.rotation + (flag === 2 ? 1 : 3)) % 4 }));
    if (func === 'VideoZoom') return change(index, (s) => ({ zoom: Math.max(0, s.zoom + flag) }));
    return torvaneAnswers(text);
  };
  server.answer = answer;
  return {
    set: (index, update) => change(index, () => update),
    // Another connection changes camera `index`: the page hears Torvane's report.
    changeElsewhere: (index, update) => server.socket.receive(change(index, () => update)[0]),
    setCameras: (count) => { cameras = count; },
  };
}

test('error codes and device reasons: one list for the client, its types and its README', () => {
  const types = fs.readFileSync(path.join(REPO, 'web', 'torvane.d.ts'), 'utf8');
  const union = (name) => [...types.slice(types.indexOf(`export type ${name} =`)).split(';')[0].matchAll(/'([\w-]+)'/g)].map((m) => m[1]).sort();
  assert.deepEqual(union('ErrorCode'), Object.keys(torvane.ERROR_CODES).sort());
  assert.deepEqual(union('DeviceFailure'), Object.keys(torvane.DEVICE_REASONS).sort());
  assert.deepEqual(union('CommandMethod'), PROTOCOL.map((p) => p.method).sort());
  const readme = fs.readFileSync(path.join(REPO, 'web', 'README.md'), 'utf8');
  const table = (name) => readme.slice(readme.indexOf(`<!-- ${name}:`), readme.indexOf(`<!-- end of ${name} -->`));
  const codes = [...table('error codes').matchAll(/^\| `(\w+)` \| `(\w+)` \| (.+) \|$/gm)];
  assert.deepEqual(codes.map((m) => [m[2], m[3]]), Object.entries(torvane.ERROR_CODES));
  for (const [, name, code] of codes) assert.equal(new torvane[name]('x').code, code, name);
  const reasons = [...table('device reasons').matchAll(/^\| `([\w-]+)` \| (.+) \|$/gm)].filter((m) => m[1] !== 'reason');
  assert.deepEqual(reasons.map((m) => [m[1], m[2]]), Object.entries(torvane.DEVICE_REASONS));
  // The main README lists the same codes.
  const main = fs.readFileSync(path.join(REPO, 'README.md'), 'utf8');
  for (const code of Object.keys(torvane.ERROR_CODES)) assert.match(main, new RegExp(`\\| \`${code}\` \\|`), code);
});

test('without a WebSocket, connect() says so, and a malformed address is not blamed on the service', async () => {
  await assert.rejects(connect({ WebSocket: null, url: 'ws://127.0.0.1:1/' }).catch((e) => { throw e; }), (e) => {
    // Node.js 22 and later have a global WebSocket: then the address is tried.
    if (typeof globalThis.WebSocket === 'function') return e instanceof TorvaneConnectionError;
    return e instanceof torvane.TorvaneNoWebSocketError && e.code === 'ENOWEBSOCKET' && /ws/.test(e.message);
  });
  const saved = globalThis.WebSocket;
  globalThis.WebSocket = undefined;
  try {
    await assert.rejects(connect(), (e) => e.code === 'ENOWEBSOCKET' && /Node\.js before 22/.test(e.message));
  } finally {
    globalThis.WebSocket = saved;
  }
  class Refusing {
    constructor() {
      throw new SyntaxError("The URL 'nonsense' is invalid.");
    }
  }
  await assert.rejects(connect({ WebSocket: Refusing, url: 'nonsense' }), (e) => e.code === 'ECONNECT' && /not a WebSocket URL/.test(e.message));
});

test('the first connect is tried again with retryConnect, and not without', async () => {
  const server = new FakeServer();
  server.refuse = true;
  await assert.rejects(connected(server), TorvaneConnectionError);
  assert.equal(server.sockets.length, 1);
  const retries = [];
  setTimeout(() => { server.refuse = false; }, 40);
  const client = await connected(server, { retryConnect: { initialDelay: 10, maxDelay: 20, maxAttempts: 50 }, onRetry: (r) => retries.push(r) });
  assert.ok(retries.length >= 1 && retries.every((r) => r.error instanceof TorvaneConnectionError && r.delay <= 20));
  assert.equal(client.state, 'open');
  client.close();
});

test('state: "statechange" events, and a "close" listener reads the new state', async () => {
  const server = new FakeServer();
  const client = await connected(server, { reconnect: { initialDelay: 5 } });
  const changes = [];
  client.on('statechange', ({ state, previous }) => changes.push(`${previous}>${state}`));
  const inClose = new Promise((resolve) => client.addEventListener('close', () => resolve(client.state), { once: true }));
  server.drop();
  assert.equal(await inClose, 'reconnecting');
  await waitUntil(() => client.state === 'open');
  const closing = new Promise((resolve) => client.addEventListener('close', () => resolve(client.state), { once: true }));
  client.close();
  assert.equal(await closing, 'closed');
  assert.deepEqual(changes, ['open>reconnecting', 'reconnecting>open', 'open>closed']);
});

test('on/once/off give listeners the detail; call() runs a command by name', async () => {
  const server = new FakeServer();
  const client = await connected(server);
  const frames = [];
  const stop = client.on('frame', (detail) => frames.push(detail.base64));
  let once = 0;
  client.once('frame', () => once++);
  assert.equal(await client.call('startPreview', 0), '/9j/4AAQSkZJRg…', 'startPreview resolves with the first frame');
  server.socket.receive('$*$second');
  stop();
  server.socket.receive('$*$third');
  assert.deepEqual(frames, ['/9j/4AAQSkZJRg…', 'second']);
  assert.equal(once, 1);
  assert.equal(await client.call('readBarcode', 0), 'TORVANE-0001');
  await assert.rejects(client.call('close'), TypeError);
  client.close();
});

test('Torvane\'s camera notices: "none" and "gone" are never taken for another page', async () => {
  const server = new FakeServer();
  const fake = noticingTorvane(server);
  let streaming = true;
  const answer = server.answer;
  server.answer = (text) => (JSON.parse(text).func === 'StartPreview' && !streaming ? [] : answer(text));
  const client = await connected(server, { stallTimeout: 40, reconnect: { initialDelay: 5 } });
  const states = [];
  client.on('camera', ({ state }) => states.push(state));
  let taken = false;
  client.on('taken', () => { taken = true; });
  await client.startPreview(0);
  // The camera stops: Torvane says it went; the client neither asks again nor gives up.
  streaming = false;
  server.socket.receive('@Notice@camera-gone');
  server.sent.length = 0;
  await delay(200);
  assert.deepEqual(funcs(server.sent), []);
  server.socket.receive('@Notice@camera-back');
  // Torvane restarts without any camera: the preview is not asked for.
  fake.setCameras(0);
  server.sent.length = 0;
  server.drop();
  await waitUntil(() => client.camera === 'none' && client.cameras.length === 0);
  await delay(200);
  assert.equal(funcs(server.sent).includes('StartPreview'), false);
  assert.equal(taken, false);
  assert.deepEqual(states, ['live', 'gone', 'live', 'none']);
  // And with the camera back, the preview is.
  fake.setCameras(2);
  streaming = true;
  server.drop();
  await waitUntil(() => client.camera === 'live');
  client.close();
});

test('settings: setters resolve on Torvane\'s report, "not-applied" when it says otherwise', async () => {
  const server = new FakeServer();
  noticingTorvane(server);
  const client = await connected(server);
  assert.deepEqual(client.torvaneSettingsOf(0), { color: 0, autoCrop: false, cleanBorder: false, rotation: 0, zoom: 0 });
  await client.videoColor(0, 1);
  await client.videoRotate(0, 'left');
  assert.deepEqual(client.settingsOf(0), { color: 1, rotation: 3 });
  // A library that refuses the change: Torvane reports the camera unchanged.
  const answer = server.answer;
  server.answer = (text) => (JSON.parse(text).func === 'VideoColor'
    ? [`@Notice@settings:${JSON.stringify({ index: 0, color: 1, autoCrop: false, cleanBorder: false, rotation: 3, zoom: 0 })}`]
    : answer(text));
  await assert.rejects(client.videoColor(0, 2), (e) => e instanceof TorvaneDeviceError && e.reason === 'not-applied');
  assert.equal(client.settingsOf(0).color, 1, 'what Torvane has counts');
  server.answer = answer;
  client.close();
});

test('settings another connection changed are set back before the next capture; applySettings is absolute', async () => {
  const server = new FakeServer();
  const fake = noticingTorvane(server);
  // What an earlier visit left: grey, turned once to the right, zoomed twice.
  fake.set(0, { color: 1, rotation: 1, zoom: 2 });
  const client = await connected(server);
  const changed = [];
  client.on('settingschanged', (detail) => changed.push(detail.index));
  server.sent.length = 0;
  await client.applySettings(0, { quality: 80, color: 0, autoCrop: false, cleanBorder: false, rotation: 0, zoom: 0 });
  assert.deepEqual(server.sent, [
    '{"func":"SetJPGQuality","index":0,"flag":80}',
    '{"func":"VideoColor","index":0,"flag":0}',
    '{"func":"VideoRotate","index":0,"flag":1}',
    '{"func":"VideoZoom","index":0,"flag":-1}',
    '{"func":"VideoZoom","index":0,"flag":-1}',
  ]);
  // Another program turns camera 0 grey and sideways.
  fake.changeElsewhere(0, { color: 1, rotation: 1 });
  assert.deepEqual(changed, [0]);
  server.sent.length = 0;
  await client.cap2Base64(0);
  assert.deepEqual(server.sent, [
    '{"func":"VideoColor","index":0,"flag":0}',
    '{"func":"VideoRotate","index":0,"flag":1}',
    '{"func":"Cap2Base64","index":0}',
  ]);
  server.sent.length = 0;
  await client.cap2Base64(0);
  assert.deepEqual(funcs(server.sent), ['Cap2Base64'], 'nothing to set back the second time');
  client.close();
});

test('captureToFile resolves with the new file, and never with the older one of the same name', async () => {
  const server = new FakeServer();
  let reads = [];
  const answer = server.answer;
  server.answer = (text, socket) => {
    const { func } = JSON.parse(text);
    if (func === 'Image2Base64') return [`@Img2Base64@${reads.shift()}`];
    if (func === 'DoCapture') return [];
    return answer(text, socket);
  };
  const client = await connected(server);
  server.sent.length = 0;
  // A JPEG header of 640x480.
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 1, 224, 2, 128, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xff, 0xd9]).toString('base64');
  // [what, the file before, the file after, reason]
  const captures = [
    ['no file before, none after', '', '', 'not-written'],
    ['the older file is still there', jpeg, jpeg, 'not-written'],
    ['a new file', '', jpeg, null],
  ];
  for (const [what, before, after, reason] of captures) {
    reads = [before, after];
    const pending = client.captureToFile(0, '/tmp/page.jpg');
    if (reason) await assert.rejects(pending, (e) => e.reason === reason, what);
    else assert.deepEqual(await pending, { path: '/tmp/page.jpg', base64: jpeg, bytes: 23, width: 640, height: 480 }, what);
    assert.deepEqual(funcs(server.sent.splice(0)), ['Image2Base64', 'DoCapture', 'Image2Base64'], what);
  }
  client.close();
});
