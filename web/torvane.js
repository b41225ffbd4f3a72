// Torvane's JavaScript client: ES modules, no dependencies, no build step.
//
//   import { connect } from './torvane.js';
//   const torvane = await connect({ url: 'ws://127.0.0.1:39830/' });
//   torvane.cameras;                      // ['Virtual Document Camera', ...]
//   const preview = torvane.paintPreview(document.querySelector('canvas'));
//   await torvane.startPreview(0);
//   const jpegBase64 = await torvane.cap2Base64(0);
//
// Every command is one method. A command that Torvane answers resolves with
// its reply; one that Torvane never answers resolves as soon as the request
// has been sent ("sent, not confirmed"). Types are in torvane.d.ts.
//
// This file is the client's public face; its parts, by job:
//   torvane-commands.js  the command tables and the version (written from the
//                        command registry by tools/generate-protocol.mjs)
//   torvane-protocol.js  request texts, reply prefixes, reply bodies
//   torvane-errors.js    the errors a call fails with
//   torvane-painter.js   live frames painted into a canvas or an img
//   torvane-client.js    the connection, one method per command, connect()
// Torvane serves them bundled into one torvane.js.

export { VERSION } from './torvane-commands.js';
export {
  DEVICE_REASONS,
  ERROR_CODES,
  TorvaneAbortError,
  TorvaneConnectionError,
  TorvaneDeviceError,
  TorvaneError,
  TorvaneInUseError,
  TorvaneNoWebSocketError,
  TorvaneReplyError,
  TorvaneTimeoutError,
  connectionFailureMessage,
  isTorvaneError,
} from './torvane-errors.js';
export { DEFAULT_URL, FACE_CHECK_MESSAGES, PROTOCOL, requestText } from './torvane-protocol.js';
export { PreviewPainter, base64ToBytes, decodeSize, jpegSize } from './torvane-painter.js';
export { TorvaneClient, connect, getStatus, statusUrl } from './torvane-client.js';
