// The counter clerk's page: cameras, live video, captures, identity card,
// face comparison, barcode, PDF and the social-security card, in Simplified
// Chinese or English by the browser's language. Every message is short, in
// the clerk's language and beside the button that caused it; what a
// developer needs is behind "Details".
import {
  connect,
  connectionFailureMessage,
  DEFAULT_URL,
  TorvaneAbortError,
  TorvaneConnectionError,
  TorvaneDeviceError,
  TorvaneInUseError,
  TorvaneTimeoutError,
} from './torvane.js';

// The page's texts, one file per language (locales/); a key a language lacks
// is shown in English. The build bundles them into the demo.js it serves.
import en from './locales/en.json';
import zh from './locales/zh.json';

const TEXTS = { en, zh };

const lang = (navigator.languages && navigator.languages[0]) || navigator.language || 'en';
const texts = /^zh\b/i.test(lang) ? TEXTS.zh : TEXTS.en;
document.documentElement.lang = texts === TEXTS.zh ? 'zh-CN' : 'en';

function t(key, values = {}) {
  return (texts[key] ?? TEXTS.en[key] ?? key).replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
}

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);

for (const element of document.querySelectorAll('[data-text]')) element.textContent = t(element.dataset.text);
document.title = t('title');
// ?debug=1 shows the live-video counters.
$('frames').hidden = query.get('debug') !== '1';

// The service that served the page. ?ws= may name another port on a loopback
// name, never another machine; served by Torvane, the page's policy lets it
// reach only Torvane itself and the loopback origins listed in origins=.
function torvaneUrl() {
  const loopback = ['127.0.0.1', 'localhost', '[::1]'];
  const served = location.protocol === 'http:' && loopback.includes(location.hostname) && location.port;
  const own = served ? `ws://${location.host}/` : DEFAULT_URL;
  const asked = URL.canParse?.(query.get('ws') ?? '') ? new URL(query.get('ws')) : null;
  const allowed = asked && ['ws:', 'wss:'].includes(asked.protocol) && loopback.includes(asked.hostname) &&
    !asked.username && !asked.password;
  return allowed ? asked.href : own;
}

let torvane = null;
let painter = null;
let previewing = null;
let retryTimer = null;
// Torvane listed no camera: the preview starts by itself once one is listed.
let awaitingCamera = false;
const fileCaptures = [];
// The customer being served: "Next customer" aborts the calls of the last
// one, and a result of theirs that arrives later is dropped.
let customer = { generation: 0, controller: new AbortController() };
// The picture counts as live while frames arrive at least this often.
const LIVE_WITHIN_MS = 2000;
const SAME_PERSON_FROM = 700;
// The panel's settings before the clerk changes anything.
const PANEL_DEFAULTS = { quality: 80, autoCrop: false, cleanBorder: false, color: 0, rotation: 0, zoom: 0 };

// ---- what the clerk sees

// A failure in the clerk's words; the developer's text goes behind "Details".
function describe(error) {
  if (error && error.forClerk) return error.message;
  if (error instanceof TorvaneConnectionError) return t('errUnreachable');
  if (error instanceof TorvaneInUseError) return t('errInUse');
  if (error instanceof TorvaneTimeoutError) return t('errTimeout');
  if (error instanceof TorvaneDeviceError) return t(error.reason);
  return t('errOther');
}

function showNote(id, kind, text, detail = '') {
  const note = $(id);
  note.dataset.kind = kind;
  note.replaceChildren(text);
  if (detail) {
    const more = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = t('details');
    const body = document.createElement('span');
    body.textContent = detail;
    more.append(summary, body);
    note.append(' ', more);
  }
}

function clearNote(id) {
  $(id).replaceChildren();
  delete $(id).dataset.kind;
}

function showFailure(id, error) {
  const detail = error && error.forClerk ? '' : error && error.message ? error.message : String(error);
  showNote(id, 'error', describe(error), detail);
  // Cleared once Torvane is reachable again.
  if (error instanceof TorvaneConnectionError) $(id).dataset.connection = '1';
}

function clearConnectionNotes() {
  for (const note of document.querySelectorAll('.note[data-connection]')) {
    delete note.dataset.connection;
    clearNote(note.id);
  }
}

function setStatus(state) {
  $('status').dataset.state = state;
  $('status').textContent = t(state);
  const usable = state === 'open';
  for (const control of document.querySelectorAll('[data-needs="open"]')) control.disabled = !usable;
  // The card readers do not need the camera: usable while another page has it.
  const connected = usable || state === 'taken';
  for (const control of document.querySelectorAll('[data-needs="connection"]')) control.disabled = !connected;
  $('banner').hidden = state === 'open' || state === 'connecting' || state === 'taken';
  if (state === 'reconnecting') {
    $('banner-text').textContent = t('lost');
    $('banner-detail').textContent = connectionFailureMessage(torvaneUrl());
  }
  if (state === 'closed') $('banner-text').textContent = t('unreachable');
  $('banner').querySelector('.details').hidden = !$('banner-detail').textContent;
  if (state !== 'open') setOverlay(state === 'taken' ? 'taken' : state);
  else setOverlay(cameraOverlay());
}

// The overlay while connected: what Torvane says of the camera first.
function cameraOverlay() {
  if (!torvane || !torvane.cameras.length || torvane.camera === 'none') return 'nocamera';
  if (previewing === null) return 'stopped';
  if (torvane.camera === 'gone') return 'gone';
  return Date.now() - torvane.lastFrameAt > LIVE_WITHIN_MS ? 'notlive' : 'live';
}

const OVERLAY_TEXT = {
  connecting: 'overlayConnecting', reconnecting: 'overlayReconnecting', closed: 'overlayClosed',
  stopped: 'overlayStopped', taken: 'overlayTaken', novideo: 'overlayNoVideo',
  nocamera: 'overlayNoCamera', gone: 'overlayGone', notlive: 'overlayNotLive',
};

function setOverlay(state) {
  const overlay = $('overlay');
  // Checked twice a second: the page is touched only when the state changes.
  if (overlay.dataset.state === state) return;
  overlay.dataset.state = state;
  overlay.hidden = state === 'live';
  $('overlay-text').textContent = OVERLAY_TEXT[state] ? t(OVERLAY_TEXT[state]) : '';
  $('take-over').hidden = state !== 'taken';
  $('find-camera').hidden = state !== 'nocamera';
}

// A picture that stopped must not pass for live video: checked twice a second.
function watchLive() {
  if (!torvane || torvane.state !== 'open' || torvane.taken) return;
  const shown = $('overlay').dataset.state;
  if (['live', 'notlive', 'gone', 'nocamera', 'stopped'].includes(shown)) setOverlay(cameraOverlay());
}
setInterval(watchLive, 500);

function camera() {
  return Number($('cameras').value || 0);
}

function faceCamera() {
  return Number($('face-camera').value || 0);
}

// Throws when "Next customer" was pressed since `signal`'s call began, so
// that nothing of the last customer is shown after the screen was cleared.
function stillCurrent(signal) {
  if (signal.aborted) throw new TorvaneAbortError('the next customer is being served');
}

// Runs a button's work with the button disabled; its note says how it went.
// `work` gets the AbortSignal of the customer being served and passes it on.
function action(id, noteId, work) {
  $(id).addEventListener('click', async () => {
    const button = $(id);
    if (!torvane) return;
    const { signal } = customer.controller;
    button.disabled = true;
    showNote(noteId, 'busy', t('working'));
    delete $(noteId).dataset.connection;
    try {
      const done = await work(signal);
      stillCurrent(signal);
      if (done) showNote(noteId, 'ok', done);
      else clearNote(noteId);
    } catch (error) {
      if (signal.aborted) return; // the note was cleared with the customer
      showFailure(noteId, error);
    } finally {
      const needs = button.dataset.needs;
      button.disabled = torvane.state !== 'open' || (torvane.taken && needs !== 'connection');
    }
  });
}

// A card reader's call while another page has the camera: the clerk clicked
// here, so this page takes Torvane back first (the readers answer only the
// page that has it).
async function ownTorvane() {
  if (torvane.taken) await torvane.takeOver();
}

function fillCameras(names) {
  for (const [id, preferFace] of [['cameras', false], ['face-camera', true]]) {
    const select = $(id);
    const chosen = select.value;
    select.replaceChildren(...names.map((name, index) => new Option(name, String(index))));
    if (!names.length) select.append(new Option(t('noCamera'), ''));
    else if (chosen !== '' && Number(chosen) < names.length) select.value = chosen;
    else if (preferFace) {
      // The face camera: the one named so, else the second, else the only one.
      const face = names.findIndex(isFaceCameraName);
      select.value = String(face >= 0 ? face : Math.min(1, names.length - 1));
    }
  }
  showSettings();
  if (!names.length) awaitingCamera = true;
  if (!torvane || torvane.state !== 'open' || torvane.taken) return;
  setOverlay(cameraOverlay());
  // Cameras again after none: the picture comes back without a click.
  if (awaitingCamera && names.length && previewing === null) {
    awaitingCamera = false;
    applyPanel(camera())
      .then(() => startPreview(camera()))
      .catch((error) => showFailure('note-capture', error));
  }
}

function isFaceCameraName(name) {
  return /face|人脸|人像/i.test(name);
}

function basename(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

function addThumbnail(base64, caption, title = caption, signal = customer.controller.signal) {
  return new Promise((resolve, reject) => {
    const figure = document.createElement('figure');
    const img = document.createElement('img');
    const label = document.createElement('figcaption');
    img.alt = caption;
    img.onload = () => {
      if (signal.aborted) {
        figure.remove();
        reject(new TorvaneAbortError('the next customer is being served'));
        return;
      }
      img.dataset.width = String(img.naturalWidth);
      img.dataset.height = String(img.naturalHeight);
      label.textContent = caption || `${img.naturalWidth}×${img.naturalHeight}`;
      label.title = title || label.textContent;
      resolve(img);
    };
    img.onerror = () => {
      figure.remove();
      reject(new TorvaneDeviceError('the capture is not a readable image', { reason: 'no-image' }));
    };
    img.src = `data:image/jpeg;base64,${base64}`;
    figure.append(img, label);
    $('captures').prepend(figure);
  });
}

// ---- live video

async function startPreview(index) {
  if (previewing !== null && previewing !== index) await torvane.stopPreview(previewing);
  previewing = index;
  setOverlay('connecting');
  try {
    await torvane.startPreview(index);
  } catch (error) {
    previewing = null;
    if (error instanceof TorvaneInUseError) setOverlay('taken');
    else if (error instanceof TorvaneDeviceError && error.reason === 'no-camera') setOverlay('nocamera');
    else setOverlay('novideo');
    throw error;
  }
  setOverlay(cameraOverlay());
  showSettings();
}

// The camera matches what the panel shows: the panel's settings (the
// defaults on a fresh page) are sent for the camera, rotation and zoom
// included, whatever another page or an earlier visit left.
async function applyPanel(index) {
  try {
    await torvane.applySettings(index, { ...PANEL_DEFAULTS, ...torvane.settingsOf(index) });
    clearNote('note-settings');
  } catch (error) {
    showFailure('note-settings', error);
  }
  showSettings();
}

function updateFrames() {
  if (!painter || $('frames').hidden) return;
  $('frames').textContent = `${painter.received} / ${painter.painted}`;
}
setInterval(updateFrames, 500);

// ---- connection

function scheduleRetry() {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => {
    if (!torvane) start();
  }, 5000);
}

// The width the preview is shown at, in device pixels, for Torvane to send
// frames no larger than that; ?previewWidth=N asks N (0: the camera's size).
function previewWidth() {
  if (query.has('previewWidth')) return Number(query.get('previewWidth'));
  const shown = $('preview').getBoundingClientRect().width * (window.devicePixelRatio || 1);
  return Math.ceil(shown);
}

async function start() {
  clearTimeout(retryTimer);
  setStatus('connecting');
  try {
    torvane = await connect({ url: torvaneUrl(), connectTimeout: 8000, previewWidth: previewWidth() });
  } catch (error) {
    $('banner-detail').textContent = error.message;
    setStatus('closed');
    scheduleRetry();
    return;
  }
  window.torvane = torvane;
  torvane.addEventListener('cameras', (event) => fillCameras(event.detail));
  torvane.addEventListener('open', () => setStatus(torvane.taken ? 'taken' : 'open'));
  torvane.addEventListener('reconnecting', () => setStatus('reconnecting'));
  torvane.addEventListener('close', () => setStatus(torvane.state === 'closed' ? 'closed' : 'reconnecting'));
  torvane.addEventListener('reconnectfailed', () => setStatus('closed'));
  torvane.addEventListener('taken', () => setStatus('taken'));
  torvane.addEventListener('resumed', () => setStatus('open'));
  torvane.addEventListener('open', clearConnectionNotes);
  torvane.addEventListener('camera', () => {
    if (torvane.state === 'open' && !torvane.taken) setOverlay(cameraOverlay());
  });
  torvane.addEventListener('frame', () => {
    const shown = $('overlay').dataset.state;
    if (shown === 'notlive' || shown === 'gone') setOverlay(cameraOverlay());
  });
  fillCameras(torvane.cameras);
  setStatus('open');
  if (torvane.cameras.length) await applyPanel(camera());
  // ?decoders=N&decodeToSize=0&worker=0 try other painter settings (bench/browser_video.mjs)
  painter = torvane.paintPreview($('preview'), {
    decoders: Number(query.get('decoders')) || undefined,
    decodeToSize: query.get('decodeToSize') !== '0',
    worker: query.get('worker') !== '0',
  });
  window.torvanePainter = painter;
  if (torvane.cameras.length) startPreview(camera()).catch((error) => showFailure('note-capture', error));
}

// "Try again": at once, whether the page never connected or is reconnecting.
$('retry').addEventListener('click', () => {
  if (!torvane) start();
  else torvane.reconnectNow().catch(() => {});
});
$('take-over').addEventListener('click', async () => {
  try {
    await torvane.takeOver();
    if (previewing === null && torvane.cameras.length) await startPreview(camera());
  } catch (error) {
    showFailure('note-capture', error);
  }
});
$('find-camera').addEventListener('click', async () => {
  try {
    await torvane.initCamLib();
    fillCameras(torvane.cameras);
    if (torvane.cameras.length) {
      await applyPanel(camera());
      await startPreview(camera());
    }
  } catch (error) {
    showFailure('note-capture', error);
  }
});
$('cameras').addEventListener('change', async () => {
  if (torvane && $('cameras').value !== '') {
    clearNote('note-capture');
    await applyPanel(camera());
    startPreview(camera()).catch((error) => showFailure('note-capture', error));
  }
});
action('start', 'note-capture', () => startPreview(camera()));
action('stop', 'note-capture', async () => {
  if (previewing !== null) await torvane.stopPreview(previewing);
  previewing = null;
  setOverlay('stopped');
});

action('capture', 'note-capture', async (signal) => {
  const jpeg = await torvane.cap2Base64(camera(), { signal });
  stillCurrent(signal);
  const img = await addThumbnail(jpeg, '', '', signal);
  return t('captured', { width: img.naturalWidth, height: img.naturalHeight });
});
action('capture-file', 'note-capture', async (signal) => {
  const folder = $('folder').value.trim().replace(/\/+$/, '') || '/tmp';
  const stamp = new Date().toISOString().replace(/[-:.TZ]/g, '');
  const path = `${folder}/torvane-${stamp}-${fileCaptures.length + 1}.jpg`;
  // Read back: only a new file that is there counts as saved.
  const file = await torvane.captureToFile(camera(), path, { signal });
  stillCurrent(signal);
  await addThumbnail(file.base64, basename(path), path, signal);
  fileCaptures.push(path);
  return t('saved', { name: basename(path) });
});

// ---- settings, per camera

function showSettings() {
  if (!torvane || $('cameras').value === '') return;
  const index = camera();
  const settings = torvane.settingsOf(index);
  $('settings-camera').textContent = t('settingsFor', { camera: torvane.cameras[index] ?? index });
  $('quality').value = String(settings.quality ?? 80);
  $('quality-value').textContent = $('quality').value;
  $('auto-crop').checked = Boolean(settings.autoCrop);
  $('clean-border').checked = Boolean(settings.cleanBorder);
  $('color').value = String(settings.color ?? 0);
}

function setting(id, event, apply) {
  $(id).addEventListener(event, async () => {
    if (!torvane) return;
    try {
      await apply(camera());
      clearNote('note-settings');
    } catch (error) {
      showFailure('note-settings', error);
      showSettings();
    }
  });
}

$('quality').addEventListener('input', () => { $('quality-value').textContent = $('quality').value; });
setting('quality', 'change', (index) => torvane.setJPGQuality(index, Number($('quality').value)));
setting('auto-crop', 'change', (index) => torvane.setAutoCrop(index, $('auto-crop').checked));
setting('clean-border', 'change', (index) => torvane.cleanBorder(index, $('clean-border').checked));
setting('color', 'change', (index) => torvane.videoColor(index, Number($('color').value)));
action('rotate-left', 'note-settings', () => torvane.videoRotate(camera(), 'left'));
action('rotate-right', 'note-settings', () => torvane.videoRotate(camera(), 'right'));
action('zoom-in', 'note-settings', () => torvane.videoZoom(camera(), 'in'));
action('zoom-out', 'note-settings', () => torvane.videoZoom(camera(), 'out'));

// ---- identity card and face

function showCard(data) {
  $('card-name').textContent = data.Name || '';
  $('card-sex').textContent = data.Sex || '';
  $('card-nation').textContent = data.Nation || '';
  $('card-birthday').textContent = data.Birthday || '';
  $('card-address').textContent = data.Address || '';
  $('card-number').textContent = data.IDCardNo || '';
  $('card-dept').textContent = data.GrantDept || '';
  $('card-valid').textContent = data.ValidDate || '';
  const photo = $('card-photo');
  if (data.Base64Photo) photo.src = `data:image/jpeg;base64,${data.Base64Photo}`;
  else photo.removeAttribute('src');
  $('card').hidden = false;
}

function clearCard() {
  $('card').hidden = true;
  for (const id of ['card-name', 'card-sex', 'card-nation', 'card-birthday', 'card-address', 'card-number', 'card-dept', 'card-valid']) {
    $(id).textContent = '';
  }
  $('card-photo').removeAttribute('src');
}

function clearFaceResult() {
  const result = $('face-result');
  result.textContent = '';
  for (const key of ['good', 'ret', 'score', 'outcome']) delete result.dataset[key];
  $('face-compared').hidden = true;
  $('face-picture').removeAttribute('src');
  $('face-score-text').textContent = '';
  $('face-meter').style.removeProperty('--score');
}

// The score on a bar from 0 to 1000 with the line at 700 marked, and the
// picture that was compared beside it.
async function showFaceComparison(reply, signal) {
  $('face-score-text').textContent = t('faceScore', { score: reply.score, line: SAME_PERSON_FROM });
  $('face-meter').style.setProperty('--score', String(Math.max(0, Math.min(1000, reply.score)) / 10));
  $('face-meter').dataset.good = String(reply.same);
  $('face-compared').hidden = false;
  const data = reply.data || {};
  const file = data.ImageFile2 || data.ImageFile1;
  if (!file) return;
  try {
    const jpeg = await torvane.image2Base64(file, { signal, timeout: 30000 });
    stillCurrent(signal);
    $('face-picture').src = `data:image/jpeg;base64,${jpeg}`;
  } catch (error) {
    if (signal.aborted) throw error;
    // No picture to show (a folders= rule, or the file is gone): the score stands.
  }
}

// "No face" while the face camera chosen is not one named for faces, and one
// that is exists: the clerk chose the wrong camera.
function faceFailure(error) {
  if (!(error instanceof TorvaneDeviceError) || error.reason !== 'no-face') return error;
  const names = torvane.cameras;
  const chosen = names[faceCamera()] || '';
  if (isFaceCameraName(chosen) || !names.some(isFaceCameraName)) return error;
  return Object.assign(new Error(t('noFaceWrongCamera')), { forClerk: true });
}

action('read-card', 'note-idcard', async (signal) => {
  clearFaceResult();
  clearCard();
  await ownTorvane();
  const reply = await torvane.readIDCard({ signal });
  stillCurrent(signal);
  showCard(reply.data);
});
action('compare', 'note-idcard', async (signal) => {
  clearFaceResult();
  clearCard();
  const result = $('face-result');
  await ownTorvane();
  let reply;
  try {
    reply = await torvane.compareFace(faceCamera(), { signal });
  } catch (error) {
    if (signal.aborted) throw error;
    // Nothing was compared: never shown as a mismatch.
    if (error instanceof TorvaneDeviceError) result.dataset.outcome = error.reason;
    if (error instanceof TorvaneDeviceError && error.reply && error.reply.data && error.reply.data.IDCardNo) {
      showCard({ ...error.reply.data, Name: error.reply.data.name, Sex: error.reply.data.sex });
    }
    throw faceFailure(error);
  }
  stillCurrent(signal);
  showCard(reply.card);
  result.dataset.good = String(reply.same);
  result.dataset.ret = String(reply.ret);
  result.dataset.score = String(reply.score);
  result.dataset.outcome = reply.same ? 'same' : 'different';
  result.textContent = t(reply.same ? 'faceMatch' : 'faceNoMatch', { score: reply.score });
  await showFaceComparison(reply, signal);
});

// ---- barcode and PDF

action('read-barcode', 'note-barcode', async (signal) => {
  $('barcode').textContent = '';
  delete $('barcode').dataset.good;
  const text = await torvane.readBarcode(camera(), { signal });
  stillCurrent(signal);
  $('barcode').dataset.good = String(text !== '');
  $('barcode').textContent = text || t('noBarcode');
});

action('make-pdf', 'note-pdf', async (signal) => {
  delete $('pdf-path').dataset.path;
  $('pdf-path').textContent = '';
  if (!fileCaptures.length) throw Object.assign(new Error(t('needFiles')), { forClerk: true });
  const folder = $('folder').value.trim().replace(/\/+$/, '') || '/tmp';
  const stamp = new Date().toISOString().replace(/[-:.TZ]/g, '');
  const path = `${folder}/torvane-${stamp}.pdf`;
  await torvane.createPDFToFile([...fileCaptures], path, { signal });
  stillCurrent(signal);
  $('pdf-path').textContent = t('pdfMade', { path });
  $('pdf-path').dataset.path = path;
});

action('upload', 'note-upload', async (signal) => {
  $('upload-result').textContent = '';
  const url = $('upload-url').value.trim();
  if (!url) throw Object.assign(new Error('https://…'), { forClerk: true });
  const answer = await torvane.cap2HttpServer(camera(), url, { signal });
  stillCurrent(signal);
  $('upload-result').textContent = answer;
  return t('uploaded');
});

// ---- social-security card

// The card's dates as the identity card shows them: 19900101 -> 1990-01-01.
const DATE_FIELDS = new Set(['issueDate', 'expiryDate', 'birthDate']);

function cardDate(value) {
  const parts = /^(\d{4})(\d{2})(\d{2})$/.exec(value);
  return parts ? `${parts[1]}-${parts[2]}-${parts[3]}` : value;
}

function showFields(record) {
  const list = $('ss-result');
  list.replaceChildren();
  for (const [key, value] of Object.entries(record)) {
    if (key === 'text') continue;
    const dt = document.createElement('dt');
    const dd = document.createElement('dd');
    dt.textContent = t(key);
    dd.textContent = DATE_FIELDS.has(key) ? cardDate(value) : value;
    list.append(dt, dd);
  }
}

for (const [id, method] of [['ss-05', 'readSIEF05'], ['ss-06', 'readSIEF06'],
  ['ss-verify', 'verifyPin'], ['ss-change', 'changePin']]) {
  action(id, 'note-sscard', async (signal) => {
    $('ss-result').replaceChildren();
    await ownTorvane();
    const result = await torvane.call(method, { signal });
    stillCurrent(signal);
    if (typeof result === 'string') return t('pinOk', { text: result });
    showFields(result);
    return '';
  });
}

// ---- the next customer: nothing of the previous one stays on screen

$('next-customer').addEventListener('click', () => {
  // Calls still running for the last customer end now; what they bring is dropped.
  customer.controller.abort();
  customer = { generation: customer.generation + 1, controller: new AbortController() };
  clearCard();
  clearFaceResult();
  $('captures').replaceChildren();
  fileCaptures.length = 0;
  $('barcode').textContent = '';
  delete $('barcode').dataset.good;
  $('pdf-path').textContent = '';
  delete $('pdf-path').dataset.path;
  $('upload-result').textContent = '';
  $('ss-result').replaceChildren();
  for (const note of document.querySelectorAll('.note')) clearNote(note.id);
});

setStatus('connecting');
start();
