// Torvane's frame decoder, run as a module worker by torvane.js's
// PreviewPainter: turns a live frame's JPEG bytes into an ImageBitmap off
// the page's main thread (the Blob and the decoding both cost the main thread
// several milliseconds a frame at 1080p). It must be served beside torvane.js.
import { decodeSize, jpegSize } from './torvane.js';

self.addEventListener('message', async ({ data: { id, bytes, box } }) => {
  try {
    const frame = jpegSize(bytes);
    const blob = new Blob([bytes], { type: 'image/jpeg' });
    const size = frame && box ? decodeSize(frame, box) : null;
    const bitmap = size
      ? await createImageBitmap(blob, { resizeWidth: size.width, resizeHeight: size.height, resizeQuality: 'low' })
      : await createImageBitmap(blob);
    self.postMessage({ id, bitmap, frame }, [bitmap]);
  } catch (error) {
    self.postMessage({ id, error: String((error && error.message) || error) });
  }
});

