// The counter clerk's page: cameras, live video, captures, identity card,
// face comparison, barcode, PDF and the social-security card, in Simplified
// Chinese or English by the browser's language.
import { connect, DEFAULT_URL, TorvaneConnectionError } from './torvane.js';

const TEXTS = {
  en: {
    title: 'Torvane document camera', connecting: 'Connecting…', open: 'Connected',
    reconnecting: 'Reconnecting…', closed: 'Not connected',
    unreachable: 'Torvane is not reachable.', retry: 'Try again',
    camera: 'Camera', start: 'Start preview', stop: 'Stop preview', noCamera: 'No camera found',
    capture: 'Capture', captureFile: 'Capture to file', folder: 'Folder on this computer',
    settings: 'Image settings', quality: 'JPEG quality', autoCrop: 'Auto crop and straighten',
    cleanBorder: 'Clean dark borders', color: 'Colour', colorFull: 'Colour', colorGrey: 'Greyscale',
    colorBw: 'Black and white', dpi: 'DPI', rotateLeft: 'Rotate left', rotateRight: 'Rotate right',
    zoomIn: 'Zoom in', zoomOut: 'Zoom out',
    idCard: 'Resident identity card', readCard: 'Read card', compare: 'Compare face',
    name: 'Name', sex: 'Sex', nation: 'Nation', birthday: 'Born', address: 'Address',
    idNumber: 'Citizen ID number', cardTitle: 'RESIDENT IDENTITY CARD', grantDept: 'Issued by',
    validDate: 'Valid', faceMatch: 'Same person, score {score}', faceNoMatch: 'Not the same person, score {score}',
    barcode: 'Barcode', readBarcode: 'Read barcode', noBarcode: 'No barcode found',
    pdf: 'PDF', makePdf: 'Make PDF of captured files', pdfMade: 'PDF written to {path}',
    needFiles: 'Capture to file first.',
    ssCard: 'Social-security card', readEf05: 'Read basic data (EF05)', readEf06: 'Read more data (EF06)',
    verifyPin: 'Verify PIN', changePin: 'Change PIN',
    pinHint: 'The card holder enters the PIN on this computer when asked.',
    frames: '{received} frames received, {painted} painted', captured: 'Captured {width}×{height}',
    working: 'Working…', done: 'Done.',
  },
  zh: {
    title: 'Torvane 高拍仪', connecting: '正在连接…', open: '已连接', reconnecting: '正在重新连接…',
    closed: '未连接', unreachable: '无法连接 Torvane 服务。', retry: '重试',
    camera: '摄像头', start: '开始预览', stop: '停止预览', noCamera: '未找到摄像头',
    capture: '拍照', captureFile: '拍照存文件', folder: '本机文件夹',
    settings: '图像设置', quality: 'JPEG 质量', autoCrop: '自动裁边纠偏', cleanBorder: '去黑边',
    color: '颜色', colorFull: '彩色', colorGrey: '灰度', colorBw: '黑白', dpi: 'DPI',
    rotateLeft: '左转', rotateRight: '右转', zoomIn: '放大', zoomOut: '缩小',
    idCard: '居民身份证', readCard: '读身份证', compare: '人证比对',
    name: '姓名', sex: '性别', nation: '民族', birthday: '出生', address: '住址',
    idNumber: '公民身份号码', cardTitle: '居民身份证', grantDept: '签发机关', validDate: '有效期限',
    faceMatch: '是同一人，分数 {score}', faceNoMatch: '不是同一人，分数 {score}',
    barcode: '条码', readBarcode: '读条码', noBarcode: '未识别到条码',
    pdf: 'PDF', makePdf: '用已存文件生成 PDF', pdfMade: 'PDF 已保存到 {path}',
    needFiles: '请先拍照存文件。',
    ssCard: '社保卡', readEf05: '读基本信息 (EF05)', readEf06: '读扩展信息 (EF06)',
    verifyPin: '校验密码', changePin: '修改密码', pinHint: '请持卡人按提示在本机输入密码。',
    frames: '已收到 {received} 帧，已显示 {painted} 帧', captured: '已拍照 {width}×{height}',
    working: '处理中…', done: '完成。',
  },
};

const lang = (navigator.languages && navigator.languages[0]) || navigator.language || 'en';
const texts = /^zh\b/i.test(lang) ? TEXTS.zh : TEXTS.en;
document.documentElement.lang = texts === TEXTS.zh ? 'zh-CN' : 'en';

function t(key, values = {}) {
  return (texts[key] || key).replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
}

const $ = (id) => document.getElementById(id);

for (const element of document.querySelectorAll('[data-text]')) element.textContent = t(element.dataset.text);
document.title = t('title');

function torvaneUrl() {
  const asked = new URLSearchParams(location.search).get('ws');
  if (asked) return asked;
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
  if (location.protocol === 'http:' && loopback && location.port) return `ws://${location.host}/`;
  return DEFAULT_URL;
}

let torvane = null;
let painter = null;
let previewing = null;
const fileCaptures = [];

function setStatus(state) {
  $('status').dataset.state = state;
  $('status').textContent = t(state);
  $('banner').hidden = state === 'open' || state === 'connecting';
}

function showMessage(text, kind = 'info') {
  $('message').textContent = text;
  $('message').dataset.kind = kind;
}

function showError(error) {
  console.error(error);
  showMessage(error.message || String(error), 'error');
}

function camera() {
  return Number($('cameras').value || 0);
}

// Runs a button's work with the button disabled and any failure shown.
function action(id, work) {
  $(id).addEventListener('click', async () => {
    const button = $(id);
    if (!torvane) return showError(new Error(t('unreachable')));
    button.disabled = true;
    showMessage(t('working'));
    try {
      await work();
      if ($('message').textContent === t('working')) showMessage(t('done'));
    } catch (error) {
      showError(error);
    } finally {
      button.disabled = false;
    }
  });
}

function fillCameras(names) {
  const select = $('cameras');
  const chosen = select.value;
  select.replaceChildren(
    ...names.map((name, index) => new Option(name, String(index), false, String(index) === chosen)),
  );
  if (!names.length) select.append(new Option(t('noCamera'), '', true, true));
}

function addThumbnail(base64, caption) {
  return new Promise((resolve, reject) => {
    const figure = document.createElement('figure');
    const img = document.createElement('img');
    const label = document.createElement('figcaption');
    img.alt = caption;
    img.onload = () => {
      img.dataset.width = String(img.naturalWidth);
      img.dataset.height = String(img.naturalHeight);
      label.textContent = caption || `${img.naturalWidth}×${img.naturalHeight}`;
      label.title = label.textContent;
      resolve(img);
    };
    img.onerror = () => reject(new Error('the capture is not a readable image'));
    img.src = `data:image/jpeg;base64,${base64}`;
    figure.append(img, label);
    $('captures').prepend(figure);
  });
}

async function startPreview(index) {
  if (previewing !== null && previewing !== index) await torvane.stopPreview(previewing);
  await torvane.startPreview(index);
  previewing = index;
}

function updateFrames() {
  if (painter) {
    $('frames').textContent = t('frames', { received: painter.received, painted: painter.painted });
    $('frames').dataset.received = String(painter.received);
    $('frames').dataset.painted = String(painter.painted);
  }
}
setInterval(updateFrames, 500);

async function start() {
  setStatus(torvane ? 'reconnecting' : 'connecting');
  try {
    torvane = await connect({ url: torvaneUrl(), timeout: 8000 });
  } catch (error) {
    setStatus('closed');
    $('banner-detail').textContent =
      error instanceof TorvaneConnectionError ? error.message : `${error.name}: ${error.message}`;
    setTimeout(() => { if (!torvane) start(); }, 5000);
    return;
  }
  window.torvane = torvane;
  setStatus('open');
  fillCameras(torvane.cameras);
  torvane.addEventListener('cameras', (event) => fillCameras(event.detail));
  torvane.addEventListener('open', () => setStatus('open'));
  torvane.addEventListener('reconnecting', () => {
    setStatus('reconnecting');
    $('banner-detail').textContent = '';
  });
  torvane.addEventListener('close', () => setStatus(torvane.state === 'closed' ? 'closed' : 'reconnecting'));
  // ?decoders=N&decodeToSize=0&worker=0 try other painter settings (bench/browser_video.mjs)
  const query = new URLSearchParams(location.search);
  painter = torvane.paintPreview($('preview'), {
    decoders: Number(query.get('decoders')) || undefined,
    decodeToSize: query.get('decodeToSize') !== '0',
    worker: query.get('worker') !== '0',
  });
  window.torvanePainter = painter;
  if (torvane.cameras.length) await startPreview(camera());
}

$('retry').addEventListener('click', () => { if (!torvane) start(); });
$('cameras').addEventListener('change', () => {
  if (torvane && $('cameras').value !== '') startPreview(camera()).catch(showError);
});
action('start', () => startPreview(camera()));
action('stop', async () => {
  if (previewing !== null) await torvane.stopPreview(previewing);
  previewing = null;
});

action('capture', async () => {
  const img = await addThumbnail(await torvane.cap2Base64(camera()), '');
  showMessage(t('captured', { width: img.naturalWidth, height: img.naturalHeight }));
});
action('capture-file', async () => {
  const folder = $('folder').value.replace(/\/+$/, '') || '/tmp';
  const stamp = new Date().toISOString().replace(/[-:.TZ]/g, '');
  const path = `${folder}/torvane-${stamp}-${fileCaptures.length + 1}.jpg`;
  await torvane.doCapture(camera(), path);
  // Torvane handles requests in order, so the file is there when it is read.
  await addThumbnail(await torvane.image2Base64(path), path);
  fileCaptures.push(path);
  showMessage(path);
});

$('quality').addEventListener('input', () => { $('quality-value').textContent = $('quality').value; });
$('quality').addEventListener('change', () => torvane?.setJPGQuality(camera(), Number($('quality').value)).catch(showError));
$('auto-crop').addEventListener('change', () => torvane?.setAutoCrop(camera(), $('auto-crop').checked).catch(showError));
$('clean-border').addEventListener('change', () => torvane?.cleanBorder(camera(), $('clean-border').checked).catch(showError));
$('color').addEventListener('change', () => torvane?.videoColor(camera(), Number($('color').value)).catch(showError));
$('dpi').addEventListener('change', () => torvane?.setDPI(camera(), Number($('dpi').value)).catch(showError));
action('rotate-left', () => torvane.videoRotate(camera(), 'left'));
action('rotate-right', () => torvane.videoRotate(camera(), 'right'));
action('zoom-in', () => torvane.videoZoom(camera(), 'in'));
action('zoom-out', () => torvane.videoZoom(camera(), 'out'));

function showCard(data) {
  $('card-name').textContent = data.Name || data.name || '';
  $('card-sex').textContent = data.Sex || data.sex || '';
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

action('read-card', async () => {
  const reply = await torvane.readIDCard();
  showCard(reply.data);
});
action('compare', async () => {
  $('face-result').textContent = '';
  const reply = await torvane.compareFace(camera());
  showCard(reply.data);
  const good = reply.ret === 0;
  $('face-result').dataset.good = String(good);
  $('face-result').dataset.ret = String(reply.ret);
  $('face-result').dataset.score = String(reply.data.Match);
  $('face-result').textContent = t(good ? 'faceMatch' : 'faceNoMatch', { score: reply.data.Match });
});

action('read-barcode', async () => {
  const text = await torvane.readBarcode(camera());
  $('barcode').dataset.good = String(text !== '');
  $('barcode').textContent = text || t('noBarcode');
});

action('make-pdf', async () => {
  if (!fileCaptures.length) throw new Error(t('needFiles'));
  const folder = $('folder').value.replace(/\/+$/, '') || '/tmp';
  const stamp = new Date().toISOString().replace(/[-:.TZ]/g, '');
  const path = `${folder}/torvane-${stamp}.pdf`;
  await torvane.createPDF(fileCaptures, path);
  $('pdf-path').textContent = t('pdfMade', { path });
  $('pdf-path').dataset.path = path;
});

for (const [id, method] of [['ss-05', 'readSIEF05'], ['ss-06', 'readSIEF06'],
  ['ss-verify', 'verifyPin'], ['ss-change', 'changePin']]) {
  action(id, async () => {
    $('ss-result').textContent = '';
    $('ss-result').textContent = await torvane[method]();
  });
}

start();
