// Torvane's JavaScript client: live frames painted into a canvas or an img.

const hasFromBase64 = typeof Uint8Array.fromBase64 === 'function';

/** The bytes of a Base64 text. */
export function base64ToBytes(text) {
  if (hasFromBase64) return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Width and height from a JPEG's frame header, or null. */
export function jpegSize(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let at = 2;
  while (at + 9 < bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at++;
      continue;
    }
    const length = (bytes[at + 2] << 8) | bytes[at + 3];
    // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC)
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: (bytes[at + 5] << 8) | bytes[at + 6], width: (bytes[at + 7] << 8) | bytes[at + 8] };
    }
    if (marker === 0xda) return null;
    at += 2 + length;
  }
  return null;
}

/**
 * The size to decode a frame at to fill `box` (device pixels), keeping its
 * proportions; null when that is not clearly smaller than the frame.
 */
export function decodeSize(frame, box) {
  const scale = Math.min(1, box.width / frame.width, box.height / frame.height);
  if (!(scale > 0) || scale > 0.9) return null;
  return { width: Math.round(frame.width * scale), height: Math.round(frame.height * scale) };
}

/**
 * Paints the newest live frame into a <canvas> or <img>. While one frame is
 * decoded, later ones replace each other; only the newest is painted next.
 * JPEG decoding runs off the main thread: in a worker (torvane-decoder.js,
 * served beside this file) for a canvas, else through createImageBitmap where
 * the browser has it.
 */
export class PreviewPainter {
  constructor(client, target, { decoders = 3, decodeToSize = true, worker = true } = {}) {
    this.target = target;
    this.received = 0;
    this.painted = 0;
    this.failed = 0;
    this.width = 0;
    this.height = 0;
    this._client = client;
    this._decoders = Math.max(1, decoders);
    this._decodeToSize = decodeToSize;
    this._latest = null;
    this._inFlight = 0;
    this._started = 0; // number of the last frame sent to a decoder
    this._shown = 0; // number of the frame on screen
    this._skipped = 0; // decoded after a newer one was shown
    this._url = null;
    this._context = null;
    this._stopped = false;
    // The decoder worker, started with the first frame for a canvas; false
    // once it cannot be used (no module workers, the file not found).
    this._worker = worker ? null : false;
    this._workerCalls = new Map();
    this._workerCallId = 0;
    this.workerDecoded = 0;
    this._onFrame = (event) => {
      this.received++;
      this._latest = event.detail.base64;
      this._pump();
    };
    client.addEventListener('frame', this._onFrame);
  }

  /** Frames never painted because a newer one came first. */
  get dropped() {
    return this.received - this.painted - this.failed - this._inFlight - (this._latest === null ? 0 : 1);
  }

  stop() {
    this._stopped = true;
    this._client.removeEventListener('frame', this._onFrame);
    this._latest = null;
    if (this._worker) this._worker.terminate();
    this._worker = false;
    for (const call of this._workerCalls.values()) call.reject(new Error('the painter stopped'));
    this._workerCalls.clear();
    if (this._url) URL.revokeObjectURL(this._url);
    this._url = null;
  }

  // Up to `decoders` frames decode at once (the browser decodes them on its
  // own threads); a frame that finishes after a newer one is on screen is
  // dropped, so the picture never goes back in time.
  _pump() {
    while (this._latest !== null && this._inFlight < this._decoders && !this._stopped) {
      const base64 = this._latest;
      this._latest = null;
      const number = ++this._started;
      this._inFlight++;
      this._decode(base64)
        .then(
          (image) => {
            if (number > this._shown && !this._stopped) {
              this._show(image);
              this._shown = number;
              this.painted++;
            } else {
              this._skipped++;
              if (image && typeof image.close === 'function') image.close();
            }
          },
          (error) => {
            this.failed++;
            this._client.dispatchEvent(Object.assign(new Event('painterror'), { error }));
          },
        )
        .finally(() => {
          this._inFlight--;
          this._pump();
        });
    }
  }

  // The decoder worker, started on first use; null where it cannot run.
  _decoderWorker() {
    if (this._worker !== null) return this._worker || null;
    this._worker = false;
    if (typeof Worker !== 'function' || typeof createImageBitmap !== 'function') return null;
    if (typeof HTMLCanvasElement === 'undefined' || !(this.target instanceof HTMLCanvasElement)) return null;
    try {
      this._worker = new Worker(new URL('./torvane-decoder.js', import.meta.url), { type: 'module' });
    } catch {
      return null;
    }
    this._worker.addEventListener('message', ({ data }) => {
      const call = this._workerCalls.get(data.id);
      if (!call) return;
      this._workerCalls.delete(data.id);
      if (data.error !== undefined) {
        call.reject(new Error(data.error));
        return;
      }
      this.workerDecoded++;
      data.bitmap.frameSize = data.frame;
      call.resolve(data.bitmap);
    });
    // A worker that cannot load: the frames it holds decode here instead,
    // and so do all later ones.
    this._worker.addEventListener('error', (event) => {
      event.preventDefault();
      if (this._worker) this._worker.terminate();
      this._worker = false;
      const calls = [...this._workerCalls.values()];
      this._workerCalls.clear();
      for (const call of calls) this._decodeHere(call.base64).then(call.resolve, call.reject);
    });
    return this._worker;
  }

  _decodeInWorker(worker, base64) {
    const id = ++this._workerCallId;
    const box = this._decodeToSize ? this._shownBox() : null;
    const bytes = base64ToBytes(base64);
    return new Promise((resolve, reject) => {
      this._workerCalls.set(id, { resolve, reject, base64 });
      worker.postMessage({ id, bytes, box }, [bytes.buffer]);
    });
  }

  _decode(base64) {
    const worker = this._decoderWorker();
    return worker ? this._decodeInWorker(worker, base64) : this._decodeHere(base64);
  }

  async _decodeHere(base64) {
    const bytes = base64ToBytes(base64);
    const blob = new Blob([bytes], { type: 'image/jpeg' });
    const frame = jpegSize(bytes);
    if (typeof HTMLImageElement !== 'undefined' && this.target instanceof HTMLImageElement) {
      const url = URL.createObjectURL(blob);
      const image = new Image();
      image.src = url;
      try {
        await image.decode();
      } catch (error) {
        URL.revokeObjectURL(url);
        throw error;
      }
      image.url = url;
      return image;
    }
    if (typeof createImageBitmap === 'function') {
      // Decoded at the size the canvas is shown at (never larger than the
      // frame): less to decode, copy and composite.
      const size = frame && this._decodeToSize && this._shownSize(frame);
      const bitmap = size
        ? await createImageBitmap(blob, { resizeWidth: size.width, resizeHeight: size.height, resizeQuality: 'low' })
        : await createImageBitmap(blob);
      bitmap.frameSize = frame;
      return bitmap;
    }
    const image = new Image();
    const url = URL.createObjectURL(blob);
    image.src = url;
    try {
      await image.decode();
    } finally {
      URL.revokeObjectURL(url);
    }
    return image;
  }

  // The size to decode a frame at: the canvas's size on screen, when that
  // is clearly smaller than the frame.
  _shownSize(frame) {
    const box = this._shownBox();
    return box && decodeSize(frame, box);
  }

  // The target's size on screen in device pixels, or null.
  _shownBox() {
    const target = this.target;
    if (typeof target.getBoundingClientRect !== 'function') return null;
    const rect = target.getBoundingClientRect();
    const ratio = (typeof devicePixelRatio === 'number' && devicePixelRatio) || 1;
    return { width: rect.width * ratio, height: rect.height * ratio };
  }

  _show(image) {
    const target = this.target;
    const frame = image.frameSize || { width: image.naturalWidth || image.width, height: image.naturalHeight || image.height };
    this.width = frame.width;
    this.height = frame.height;
    if (image.url) {
      // an <img>: it shows the decoded blob URL; the previous one goes
      target.src = image.url;
      if (this._url) URL.revokeObjectURL(this._url);
      this._url = image.url;
      return;
    }
    if (this._context === null) {
      this._context =
        (typeof ImageBitmap !== 'undefined' && image instanceof ImageBitmap &&
          target.getContext('bitmaprenderer')) || target.getContext('2d');
    }
    const context = this._context;
    // The canvas takes the picture's size, so that its proportions are the
    // frame's (a rotated page is portrait) and CSS can letterbox it.
    if (target.width !== image.width || target.height !== image.height) {
      target.width = image.width;
      target.height = image.height;
    }
    if (typeof context.transferFromImageBitmap === 'function') {
      context.transferFromImageBitmap(image);
      return;
    }
    context.drawImage(image, 0, 0);
    if (typeof image.close === 'function') image.close();
  }
}
