// Torvane's JavaScript client: the connection, one method per command,
// and connect().

import { COMMANDS } from './torvane-commands.js';
import {
  TorvaneConnectionError,
  TorvaneTimeoutError,
  TorvaneDeviceError,
  TorvaneInUseError,
  TorvaneNoWebSocketError,
  TorvaneAbortError,
  connectionFailureMessage,
} from './torvane-errors.js';
import {
  DEFAULT_URL,
  FRAME_PREFIX,
  CAMERA_SEPARATOR,
  BARCODE_LABEL,
  NOTICE_PREFIX,
  SETTINGS_NOTICE,
  UPLOAD_FAILED,
  PIN_VERIFIED,
  PIN_CHANGED,
  assertIndex,
  assertInteger,
  assertText,
  requestText,
  TAGS,
  PROTOCOL,
  parseJsonReply,
  FACE_CHECK_MESSAGES,
  cardFailure,
  cardRecord,
  idCardFields,
} from './torvane-protocol.js';
import { base64ToBytes, jpegSize, PreviewPainter } from './torvane-painter.js';

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function abortError(command, signal) {
  const reason = signal && signal.reason;
  return new TorvaneAbortError(
    `${command}: aborted${reason && reason.message ? `: ${reason.message}` : ''}`,
    { command, cause: reason },
  );
}

function noWebSocketError() {
  return new TorvaneNoWebSocketError(
    'connect: this JavaScript runtime has no WebSocket (Node.js before 22 has none). Pass one: ' +
      "connect({ WebSocket }) with `import { WebSocket } from 'ws'`, or run Node.js 22 or later.",
  );
}

function inUseError(command) {
  return new TorvaneInUseError(
    `${command}: another page is using Torvane now (Torvane answers only the page that asked last). ` +
      'Call takeOver() to take it back.',
    { command },
  );
}

/** The address of Torvane's status (HTTP on the WebSocket's port) for a WebSocket address. */
export function statusUrl(url) {
  try {
    const parsed = new URL(url);
    if (parsed.protocol !== 'ws:' && parsed.protocol !== 'wss:') return null;
    parsed.protocol = parsed.protocol === 'wss:' ? 'https:' : 'http:';
    parsed.pathname = '/status';
    parsed.search = '';
    parsed.hash = '';
    return parsed.href;
  } catch {
    return null;
  }
}

/**
 * Asks whether Torvane runs, without connecting or taking the camera:
 * resolves with {service, version, inUse} (inUse: a page holds the camera),
 * or null when Torvane does not answer (not running, this page's origin not
 * allowed, or blocked by the browser).
 */
export async function getStatus({ url = DEFAULT_URL, timeout = 3000, signal } = {}) {
  const address = statusUrl(url);
  if (!address || typeof fetch !== 'function') return null;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  const onAbort = () => controller.abort();
  if (signal) signal.addEventListener('abort', onAbort, { once: true });
  try {
    const response = await fetch(address, { cache: 'no-store', signal: controller.signal });
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  }
}

// The URL with the query parameters this client asks for: notices=1, and
// previewWidth=N for a page that shows its preview N pixels wide.
function withParameters(url, notices, previewWidth) {
  if (!notices && !previewWidth) return url;
  try {
    const parsed = new URL(url);
    if (notices) parsed.searchParams.set('notices', '1');
    if (previewWidth) parsed.searchParams.set('previewWidth', String(previewWidth));
    return parsed.href;
  } catch {
    return url;
  }
}

// A preview width Torvane takes: a whole number of pixels from 1 to 16384;
// anything else asks for none (the camera's full size).
function previewWidthOption(value) {
  const width = Math.round(Number(value));
  return Number.isFinite(width) && width >= 1 && width <= 16384 ? width : 0;
}

/**
 * A connection to Torvane. Use connect() to make one. Events: "open",
 * "close", "reconnecting" (detail: {attempt, delay}), "reconnectfailed"
 * (reconnecting gave up), "cameras" (detail: names), "frame" (detail:
 * {base64}), "stalled" (live video stopped and was asked for again),
 * "taken" (another page took Torvane: detail {reason}), "resumed" (this page
 * has it again), "settings" (detail {index, settings}), "painterror",
 * "unexpected" (detail: a message the client does not know).
 */
export class TorvaneClient extends EventTarget {
  constructor(options = {}) {
    super();
    this.url = options.url || DEFAULT_URL;
    this.timeout = options.timeout ?? 10000;
    this.connectTimeout = options.connectTimeout ?? this.timeout;
    this.cameraListWait = options.cameraListWait ?? 1500;
    this.stallTimeout = options.stallTimeout ?? 4000;
    this.notices = options.notices ?? true;
    /** The width the page shows its preview at; 0: the camera's full size. */
    this.previewWidth = previewWidthOption(options.previewWidth);
    this.resumeWhenFree = options.resumeWhenFree ?? true;
    const reconnect = options.reconnect ?? true;
    this.reconnect =
      reconnect === false
        ? null
        : { initialDelay: 250, maxDelay: 10000, maxAttempts: Infinity, ...(reconnect === true ? {} : reconnect) };
    this.cameras = [];
    this.state = 'connecting';
    /**
     * What Torvane says of the camera: 'unknown' (not said yet, or an older
     * Torvane), 'idle', 'none' (no camera), 'live', 'gone' (the open camera
     * stopped sending). Changes are "camera" events.
     */
    this.camera = 'unknown';
    this.framesReceived = 0;
    /** True while another page has Torvane; calls fail with TorvaneInUseError until takeOver(). */
    this.taken = false;
    this._WebSocket = options.WebSocket || globalThis.WebSocket;
    this._listeners = new Map(); // type -> Map(listener -> wrapper), for on/once/off
    this._torvaneSettings = new Map(); // camera index -> the settings Torvane reports
    this._staleSettings = new Set(); // cameras whose settings another connection changed
    this._settingWaiters = new Set(); // setters waiting for Torvane's report
    this._noticesSeen = false; // Torvane sends camera and settings notices
    this._ws = null;
    this._waiting = new Map(); // tag -> slot of the one call in flight
    this._chains = new Map(); // tag -> promise of the last queued call
    this._orphans = new Map(); // tag -> reply of an aborted call still awaited
    this._openWaiters = new Set();
    this._frameWaiters = new Set();
    this._previewIndex = null;
    this._lastFrameAt = 0;
    this._stallTimer = null;
    this._retakes = []; // times of the automatic re-activations after a stall
    this._settings = new Map(); // camera index -> the settings this page chose
    this._closedByUser = false;
    this._reconnecting = false;
    this._restoring = null; // after a reconnection: until the page's state is sent again
    this._wakeReconnect = null;
    this._freeTimer = null;
  }

  // ---- connection

  _setState(state) {
    if (this.state === state) return;
    const previous = this.state;
    this.state = state;
    this.dispatchEvent(new CustomEvent('statechange', { detail: { state, previous } }));
  }

  _setCamera(camera) {
    if (this.camera === camera) return;
    this.camera = camera;
    this.dispatchEvent(new CustomEvent('camera', { detail: { state: camera } }));
  }

  /** When the last live frame arrived (Date.now() time), 0 for none yet. */
  get lastFrameAt() {
    return this._lastFrameAt;
  }

  /**
   * Adds a listener that receives the event's `detail` (undefined for events
   * without one); returns a function that removes it.
   */
  on(type, listener) {
    const byListener = this._listeners.get(type) || new Map();
    this._listeners.set(type, byListener);
    if (!byListener.has(listener)) {
      const wrapper = (event) => listener(event.detail);
      byListener.set(listener, wrapper);
      this.addEventListener(type, wrapper);
    }
    return () => this.off(type, listener);
  }

  /** As on(), for the next event of `type` only. */
  once(type, listener) {
    const remove = this.on(type, (detail) => {
      remove();
      listener(detail);
    });
    return remove;
  }

  /** Removes a listener added with on(). */
  off(type, listener) {
    const byListener = this._listeners.get(type);
    const wrapper = byListener && byListener.get(listener);
    if (!wrapper) return;
    byListener.delete(listener);
    this.removeEventListener(type, wrapper);
  }

  /** Calls the command method `method` (a key of PROTOCOL's methods) with `args`. */
  call(method, ...args) {
    if (!Object.prototype.hasOwnProperty.call(COMMANDS, method) || typeof this[method] !== 'function') {
      return Promise.reject(new TypeError(`call: ${String(method)} is not a command method`));
    }
    return this[method](...args);
  }

  _open(signal) {
    return new Promise((resolve, reject) => {
      let ws;
      const url = withParameters(this.url, this.notices, this.previewWidth);
      if (typeof this._WebSocket !== 'function') {
        reject(noWebSocketError());
        return;
      }
      try {
        ws = new this._WebSocket(url);
      } catch (cause) {
        // A malformed address is the caller's to fix, not the service's.
        if (cause && cause.name === 'SyntaxError') {
          reject(new TorvaneConnectionError(`Torvane's address is not a WebSocket URL: ${this.url} (${cause.message})`, { cause }));
          return;
        }
        reject(new TorvaneConnectionError(connectionFailureMessage(this.url), { cause }));
        return;
      }
      ws.binaryType = 'arraybuffer';
      let settled = false;
      const settle = () => {
        settled = true;
        clearTimeout(timer);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      const timer = setTimeout(() => {
        if (settled) return;
        settle();
        ws.close();
        reject(new TorvaneConnectionError(connectionFailureMessage(this.url)));
      }, this.connectTimeout);
      const onAbort = () => {
        if (settled) return;
        settle();
        ws.close();
        reject(abortError('connect', signal));
      };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      ws.onopen = () => {
        if (settled) return;
        settle();
        this._attach(ws);
        resolve();
      };
      ws.onerror = () => {};
      ws.onclose = (event) => {
        if (settled) return;
        settle();
        reject(
          new TorvaneConnectionError(connectionFailureMessage(this.url), {
            cause: { code: event.code, reason: event.reason },
          }),
        );
      };
    });
  }

  _attach(ws) {
    this._ws = ws;
    this._setState('open');
    ws.onmessage = (event) => this._receive(event.data);
    ws.onclose = () => this._lost(ws);
    for (const wake of this._openWaiters) wake();
    this._openWaiters.clear();
    this.dispatchEvent(new Event('open'));
  }

  _lost(ws) {
    if (this._ws !== ws) return;
    this._ws = null;
    const lost = new TorvaneConnectionError(
      'The connection to Torvane was lost while waiting for the reply; the call was not repeated ' +
        '(it may have taken place). Call it again once Torvane is back.',
    );
    for (const [tag, slot] of this._waiting) {
      if (slot.ws === ws) {
        this._waiting.delete(tag);
        slot.reject(lost);
      }
    }
    this._rejectFrameWaiters(lost);
    this._rejectSettingWaiters(lost);
    this._clearStallTimer();
    const final = this._closedByUser || !this.reconnect;
    // Listeners of "close" read the state the client is in now.
    if (final) this._setState('closed');
    else this._setState('reconnecting');
    this.dispatchEvent(new Event('close'));
    if (final) {
      this._closed();
      return;
    }
    this._reconnectLoop();
  }

  _closed() {
    this._setState('closed');
    for (const wake of this._openWaiters) wake();
    this._openWaiters.clear();
  }

  // The wait before reconnection attempt `attempt`: doubling from
  // initialDelay, varied by up to a fifth either way so that many pages do
  // not come back at once, and never above maxDelay.
  _reconnectDelay(attempt) {
    return backOff(this.reconnect, attempt);
  }

  async _reconnectLoop() {
    if (this._reconnecting) return;
    this._reconnecting = true;
    this._setState('reconnecting');
    const { maxAttempts } = this.reconnect;
    for (let attempt = 1; attempt <= maxAttempts && !this._closedByUser; attempt++) {
      const wait = this._reconnectDelay(attempt);
      this.dispatchEvent(new CustomEvent('reconnecting', { detail: { attempt, delay: wait } }));
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, wait);
        this._wakeReconnect = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this._wakeReconnect = null;
      if (this._closedByUser) break;
      // Calls made once the connection is open wait for its state to be
      // restored, so that Torvane gets them after the page's settings.
      let restored;
      this._restoring = new Promise((resolve) => { restored = resolve; });
      try {
        await this._open();
      } catch {
        this._restoring = null;
        restored();
        continue;
      }
      this._reconnecting = false;
      try {
        // Only the connection's own state is restored: the camera list, the
        // settings this page chose (Torvane may have restarted without
        // them) and a running preview. Captures, uploads and card calls are
        // never repeated.
        await this.initCamLib();
        this._restoreSettings();
        this._restartPreview();
      } catch {
        // the next failure shows in the caller's own call
      } finally {
        this._restoring = null;
        restored();
      }
      return;
    }
    this._reconnecting = false;
    this._closed();
    if (!this._closedByUser) this.dispatchEvent(new Event('reconnectfailed'));
  }

  /**
   * While reconnecting: tries at once instead of waiting out the back-off.
   * After reconnecting gave up: starts reconnecting again. Resolves when the
   * connection is open again (or rejects with TorvaneConnectionError).
   */
  async reconnectNow({ timeout } = {}) {
    if (this._closedByUser) throw new TorvaneConnectionError('reconnectNow: this client was closed.');
    if (this.state === 'open') return;
    if (this.state === 'closed' && this.reconnect) this._reconnectLoop();
    if (this._wakeReconnect) this._wakeReconnect();
    await this._whenOpen('reconnectNow', Date.now() + (timeout ?? this.connectTimeout));
  }

  /** Resolves when the connection is open; waits through a reconnection. */
  // As _whenOpen, and after a reconnection also until the page's state
  // (camera list, settings, preview) has been sent again.
  async _whenRestored(command, deadline, signal) {
    const ws = await this._whenOpen(command, deadline, signal);
    if (!this._restoring) return ws;
    await Promise.race([this._restoring, delay(Math.max(0, deadline - Date.now()))]);
    return this._whenOpen(command, deadline, signal);
  }

  _whenOpen(command, deadline, signal) {
    if (this._ws && this._ws.readyState === 1) return Promise.resolve(this._ws);
    if (this.state === 'closed') {
      return Promise.reject(
        new TorvaneConnectionError(`${command}: the connection to Torvane is closed. ${connectionFailureMessage(this.url)}`, { command }),
      );
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        done();
        reject(new TorvaneConnectionError(`${command}: Torvane did not come back in time. ${connectionFailureMessage(this.url)}`, { command }));
      }, Math.max(0, deadline - Date.now()));
      const onAbort = () => {
        done();
        reject(abortError(command, signal));
      };
      const wake = () => {
        done();
        if (this._ws && this._ws.readyState === 1) resolve(this._ws);
        else reject(new TorvaneConnectionError(`${command}: the connection to Torvane is closed.`, { command }));
      };
      const done = () => {
        clearTimeout(timer);
        this._openWaiters.delete(wake);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      this._openWaiters.add(wake);
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  /** Closes the connection for good; pending calls fail with TorvaneConnectionError. */
  close() {
    this._closedByUser = true;
    clearTimeout(this._freeTimer);
    this._previewIndex = null;
    this._clearStallTimer();
    if (this._wakeReconnect) this._wakeReconnect();
    if (this._ws) this._ws.close();
    else this._closed();
  }

  _sendNow(text) {
    if (!this._ws || this._ws.readyState !== 1) return false;
    this._ws.send(text);
    return true;
  }

  // ---- replies

  _receive(data) {
    if (typeof data !== 'string') data = new TextDecoder().decode(data);
    if (data.startsWith(FRAME_PREFIX)) {
      this.framesReceived++;
      this._lastFrameAt = Date.now();
      const base64 = data.slice(FRAME_PREFIX.length);
      for (const waiter of this._frameWaiters) waiter.resolve(base64);
      this._frameWaiters.clear();
      if (this._previewIndex !== null) this._setCamera('live');
      this.dispatchEvent(new CustomEvent('frame', { detail: { base64 } }));
      return;
    }
    if (data.startsWith(NOTICE_PREFIX)) {
      this._notice(data.slice(NOTICE_PREFIX.length));
      return;
    }
    if (data.startsWith('@')) {
      const end = data.indexOf('@', 1);
      const tag = end > 0 ? data.slice(1, end) : '';
      if (TAGS.has(tag)) {
        this._deliver(tag, data.slice(end + 1));
        return;
      }
    }
    if (data.startsWith('{') && data.includes('"InitCamLib"')) {
      this._deliver('ack', data);
      return;
    }
    if (data.endsWith(CAMERA_SEPARATOR)) {
      const names = data.split(CAMERA_SEPARATOR).slice(0, -1);
      this.cameras = names;
      if (names.length && this.camera === 'none') this._setCamera('idle');
      this._deliver('list', names);
      this.dispatchEvent(new CustomEvent('cameras', { detail: names }));
      return;
    }
    this.dispatchEvent(new CustomEvent('unexpected', { detail: data }));
  }

  // What Torvane tells a page that asked for notices (notices=1 in the URL).
  _notice(what) {
    if (what.startsWith(SETTINGS_NOTICE)) {
      this._noticesSeen = true;
      this._settingsReported(what.slice(SETTINGS_NOTICE.length));
      return;
    }
    if (what.startsWith('camera-')) {
      this._noticesSeen = true;
      this._cameraNotice(what.slice('camera-'.length));
      return;
    }
    if (what.startsWith('face:')) {
      // CompareFace could not compare the face; its reply follows.
      const check = what.slice('face:'.length);
      this._faceCheck = check;
      const message = FACE_CHECK_MESSAGES[check] || check;
      this.dispatchEvent(new CustomEvent('facecheck', { detail: { check, message } }));
      return;
    }
    if (what === 'taken') {
      this._becomeTaken('another-page');
    } else if (what === 'closed' && !this.taken) {
      // Another connection closed (a reloaded tab, a component's old
      // connection): Torvane stopped the camera and stopped answering this
      // page. Nobody else holds it, so this page takes it again at once.
      this._reactivate();
    }
  }

  // Torvane's word on the camera: none (no camera to open), gone (the open
  // camera stopped sending), back (it sends again).
  _cameraNotice(what) {
    if (what === 'none') {
      this._clearStallTimer();
      this._rejectFrameWaiters(
        new TorvaneDeviceError('StartPreview: Torvane has no such camera (none attached, or it was unplugged).', {
          command: 'StartPreview',
          reason: 'no-camera',
        }),
      );
      this._setCamera('none');
    } else if (what === 'gone') {
      // Torvane watches the camera itself: no asking again, no guessing.
      this._clearStallTimer();
      this._setCamera('gone');
    } else if (what === 'back') {
      this._lastFrameAt = Date.now();
      this._setCamera('live');
      if (this._previewIndex !== null) this._watchPreview();
    }
  }

  // Another page has Torvane: this page stops taking it back on its own.
  _becomeTaken(reason) {
    if (this.taken) return;
    this.taken = true;
    this._clearStallTimer();
    for (const [tag, slot] of this._waiting) {
      if (tag === 'ack' || tag === 'list') continue;
      this._waiting.delete(tag);
      slot.reject(inUseError(slot.command || tag));
    }
    this._rejectFrameWaiters(inUseError('StartPreview'));
    this.dispatchEvent(new CustomEvent('taken', { detail: { reason } }));
    if (this.resumeWhenFree) this._watchForFree();
  }

  // While another page has Torvane: asks its status now and then, without
  // taking the camera, and takes it back once no page holds it (the other
  // page closed). Taking it from a page that still holds it stays the
  // user's choice (takeOver()).
  _watchForFree() {
    clearTimeout(this._freeTimer);
    const url = statusUrl(this.url);
    if (!url || typeof fetch !== 'function') return;
    const check = async () => {
      if (!this.taken || this._closedByUser) return;
      try {
        const response = await fetch(url, { cache: 'no-store' });
        const status = response.ok ? await response.json() : null;
        if (status && status.inUse === false && this.taken && this.state === 'open') {
          await this.takeOver();
          return;
        }
      } catch {
        // not answered: try again later
      }
      if (this.taken && !this._closedByUser) this._freeTimer = setTimeout(check, 2000);
    };
    this._freeTimer = setTimeout(check, 2000);
  }

  _deliver(tag, body) {
    const slot = this._waiting.get(tag);
    if (!slot) return;
    this._waiting.delete(tag);
    slot.resolve(body);
  }

  // Waits for the next reply of `tag` on the open connection.
  _expect(tag, ws, command) {
    let slot;
    const promise = new Promise((resolve, reject) => {
      slot = { resolve, reject, ws, command };
    });
    this._waiting.set(tag, slot);
    // A slot nobody awaits yet (the camera list while InitCamLib waits for
    // its acknowledgement) may fail with the connection: not unhandled.
    promise.catch(() => {});
    slot.promise = promise;
    slot.cancel = () => {
      if (this._waiting.get(tag) === slot) this._waiting.delete(tag);
    };
    return slot;
  }

  // Races a reply slot against the call's deadline and signal. On abort the
  // slot stays until its reply or the deadline, so that a late reply cannot
  // be taken for the next call of the same tag.
  _await(command, slot, deadline, signal) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        finish();
        slot.cancel();
        reject(new TorvaneTimeoutError(`${command}: no reply from Torvane in time`, { command }));
      }, Math.max(0, deadline - Date.now()));
      const onAbort = () => {
        finish();
        reject(abortError(command, signal));
      };
      const finish = () => {
        clearTimeout(timer);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      slot.promise.then(
        (value) => {
          finish();
          resolve(value);
        },
        (error) => {
          finish();
          reject(error);
        },
      );
    });
  }

  // Resolves with the next live frame; fails after `ms`.
  _nextFrame(command, index, ms, signal) {
    return new Promise((resolve, reject) => {
      const waiter = {
        resolve: (base64) => {
          finish();
          resolve(base64);
        },
        reject: (error) => {
          finish();
          reject(error);
        },
      };
      const timer = setTimeout(() => {
        waiter.reject(
          new TorvaneDeviceError(
            `${command}: camera ${index} sent no picture within ${ms} ms. Is it attached, and not in use by another program?`,
            { command, reason: 'no-video' },
          ),
        );
      }, ms);
      const onAbort = () => waiter.reject(abortError(command, signal));
      const finish = () => {
        clearTimeout(timer);
        this._frameWaiters.delete(waiter);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      this._frameWaiters.add(waiter);
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  _rejectFrameWaiters(error) {
    const waiters = [...this._frameWaiters];
    this._frameWaiters.clear();
    for (const waiter of waiters) waiter.reject(error);
  }

  // Runs `work` after every earlier call of the same tag has finished.
  _queue(tag, work) {
    const previous = this._chains.get(tag) || Promise.resolve();
    const run = previous.then(work, work);
    const tail = run.then(
      () => {},
      () => {},
    );
    this._chains.set(tag, tail);
    tail.then(() => {
      if (this._chains.get(tag) === tail) this._chains.delete(tag);
    });
    return run;
  }

  _deadline(entry, options) {
    const base = options.timeout ?? (entry.pin ? Math.max(this.timeout, 120000) : entry.slow ? Math.max(this.timeout, 30000) : this.timeout);
    return { deadline: Date.now() + base, ms: base };
  }

  // Calls fail at once while another page has Torvane: their replies would
  // go there.
  _assertOwner(command) {
    if (this.taken) throw inUseError(command);
  }

  // A camera index must be an integer, and one of the listed cameras.
  _assertCamera(command, index) {
    assertIndex(command, index);
    if (index < 0 || index >= this.cameras.length) {
      const listed = this.cameras.length
        ? `Torvane lists ${this.cameras.length} camera${this.cameras.length === 1 ? '' : 's'} (0 to ${this.cameras.length - 1})`
        : 'Torvane lists no camera';
      throw new TorvaneDeviceError(`${command}: there is no camera ${index}; ${listed}.`, {
        command,
        reason: 'no-camera',
      });
    }
  }

  // One answered call: send, wait for its tag. On a timeout the page may have
  // been silenced (any closing connection, such as the old tab of a reloaded
  // page, makes Torvane stop answering until the next InitCamLib): send
  // InitCamLib once and, for a call without side effects, send it once more.
  async _answered(method, fields, options) {
    const entry = COMMANDS[method];
    const { signal } = options;
    if (signal && signal.aborted) throw abortError(entry.keyword, signal);
    this._assertOwner(entry.keyword);
    const text = requestText(entry.keyword, fields);
    return this._queue(entry.tag, async () => {
      const { deadline, ms } = this._deadline(entry, options);
      const attempt = async (until) => {
        const orphan = this._orphans.get(entry.tag);
        if (orphan) await orphan;
        if (signal && signal.aborted) throw abortError(entry.keyword, signal);
        this._assertOwner(entry.keyword);
        const ws = await this._whenRestored(entry.keyword, until, signal);
        const slot = this._expect(entry.tag, ws, entry.keyword);
        ws.send(text);
        try {
          return await this._await(entry.keyword, slot, until, signal);
        } catch (error) {
          if (error instanceof TorvaneAbortError) {
            // The request is out: its reply is still to come and must not be
            // taken for the next call of the same tag, which waits for it.
            const left = Math.max(0, until - Date.now());
            const hold = Promise.race([slot.promise.catch(() => {}), delay(left)]).then(() => {
              slot.cancel();
              if (this._orphans.get(entry.tag) === hold) this._orphans.delete(entry.tag);
            });
            this._orphans.set(entry.tag, hold);
          }
          throw error;
        }
      };
      try {
        return await attempt(deadline);
      } catch (error) {
        if (!(error instanceof TorvaneTimeoutError) || this.taken) throw this._named(error, entry, ms);
        await this._reactivate(signal);
        if (!entry.repeatable) {
          throw new TorvaneTimeoutError(
            `${entry.keyword}: no reply from Torvane within ${ms} ms. The page may have been ` +
              `silenced by another page's closing connection; it is active again now. The call ` +
              `was not sent again because it has side effects: call it again if needed.`,
            { command: entry.keyword },
          );
        }
        try {
          return await attempt(Date.now() + ms);
        } catch (again) {
          throw this._named(again, entry, ms * 2);
        }
      }
    });
  }

  _named(error, entry, ms) {
    if (error instanceof TorvaneTimeoutError) {
      const hint = entry.socialSecurity
        ? ' Is the social-security card library installed and a card in its reader?'
        : entry.tag === 'I' || entry.tag === 'CompareFace'
          ? ' Is the identity-card reader attached?'
          : entry.tag === 'Img2Base64'
            ? ' Does the file exist on the workstation?'
            : ' Is the camera index right and the camera attached?';
      return new TorvaneTimeoutError(`${entry.keyword}: no reply from Torvane within ${ms} ms, not even after asking again.${hint}`, {
        command: entry.keyword,
      });
    }
    return error;
  }

  // Makes this connection the one Torvane answers again, and restarts a
  // preview that its silencing closed.
  async _reactivate(signal) {
    try {
      await this._queue('InitCamLib', () => this._initCamLib({ timeout: this.timeout, signal }, false));
    } catch {
      return;
    }
    this._restartPreview();
  }

  _restartPreview() {
    if (this._previewIndex === null) return;
    if (this._previewIndex >= this.cameras.length) {
      // Torvane came back without that camera: nothing to ask for.
      this._setCamera('none');
      return;
    }
    this._lastFrameAt = Date.now();
    this._sendNow(requestText('StartPreview', { index: this._previewIndex }));
    this._watchPreview();
  }

  // A call Torvane never answers: resolved once sent.
  async _sent(method, fields, options = {}) {
    const entry = COMMANDS[method];
    const { signal } = options;
    if (signal && signal.aborted) throw abortError(entry.keyword, signal);
    this._assertOwner(entry.keyword);
    const text = requestText(entry.keyword, fields);
    const ws = await this._whenRestored(entry.keyword, Date.now() + (options.timeout ?? this.timeout), signal);
    ws.send(text);
  }

  async _initCamLib(options, retry) {
    const { signal } = options;
    const deadline = Date.now() + (options.timeout ?? this.timeout);
    const ws = await this._whenOpen('InitCamLib', deadline, signal);
    const ack = this._expect('ack', ws, 'InitCamLib');
    const list = this._expect('list', ws, 'InitCamLib');
    ws.send(requestText('InitCamLib'));
    try {
      await this._await('InitCamLib', ack, deadline, signal);
      this._resume();
      const wait = Math.min(this.cameraListWait, Math.max(0, deadline - Date.now()));
      const names = await Promise.race([list.promise, delay(wait).then(() => null)]);
      if (names !== null) return names;
    } finally {
      ack.cancel();
      list.cancel();
    }
    // Acknowledged, but no list: either no camera, or a closing connection
    // silenced this page between the two. Asking once more tells them apart.
    if (retry) return this._initCamLib(options, false);
    this.cameras = [];
    this.dispatchEvent(new CustomEvent('cameras', { detail: [] }));
    return [];
  }

  // InitCamLib was acknowledged: this page has Torvane (again).
  _resume() {
    if (!this.taken) return;
    this.taken = false;
    this._retakes = [];
    this.dispatchEvent(new Event('resumed'));
  }

  // Frames stopped: ask again (InitCamLib, StartPreview) a bounded number of
  // times. Frames that keep stopping right after each time mean another page
  // takes Torvane back as often (an older client, or Torvane without
  // notices): then this page stops taking it and says so, instead of
  // fighting over the camera.
  _watchPreview() {
    this._clearStallTimer();
    const check = () => {
      if (this._previewIndex === null || !this._ws || this.taken) return;
      if (this.camera === 'gone' || this.camera === 'none') return;
      if (Date.now() - this._lastFrameAt >= this.stallTimeout) {
        const now = Date.now();
        this._retakes = this._retakes.filter((at) => now - at < 60000);
        // A Torvane that sends notices says itself when another page took
        // it or the camera went: missing frames are never read as either.
        if (this._retakes.length >= 2 && !this._noticesSeen) {
          this._becomeTaken('frames-stopped');
          return;
        }
        this._retakes.push(now);
        this._lastFrameAt = now;
        this.dispatchEvent(new Event('stalled'));
        this._reactivate();
      }
      this._stallTimer = setTimeout(check, this.stallTimeout / 2);
    };
    this._stallTimer = setTimeout(check, this.stallTimeout);
  }

  _clearStallTimer() {
    if (this._stallTimer !== null) clearTimeout(this._stallTimer);
    this._stallTimer = null;
  }

  // ---- settings this page chose, per camera

  _remember(index, change) {
    const settings = { ...(this._settings.get(index) || {}), ...change };
    this._settings.set(index, settings);
    this.dispatchEvent(new CustomEvent('settings', { detail: { index, settings: { ...settings } } }));
  }

  /**
   * The settings this page chose for camera `index` (quality, autoCrop,
   * cleanBorder, color, and where Torvane reports them rotation and zoom),
   * as sent; {} for none. Sent again after a reconnection, since a restarted
   * Torvane starts without them, and before the next capture when another
   * connection changed them ("settingschanged").
   */
  settingsOf(index) {
    return { ...(this._settings.get(index) || {}) };
  }

  /**
   * The settings Torvane reports for camera `index` (it does so for pages
   * that asked for notices), or null when it has not.
   */
  torvaneSettingsOf(index) {
    const reported = this._torvaneSettings.get(index);
    return reported ? { ...reported } : null;
  }

  // Torvane's report of a camera's settings: after InitCamLib and after every
  // settings request of any connection. The answer to this page's own setter,
  // or news that another connection changed the camera.
  _settingsReported(json) {
    let report;
    try {
      report = JSON.parse(json);
    } catch {
      return;
    }
    const { index, ...settings } = report || {};
    if (!Number.isInteger(index)) return;
    this._torvaneSettings.set(index, settings);
    for (const waiter of this._settingWaiters) {
      if (waiter.index !== index) continue;
      this._settingWaiters.delete(waiter);
      waiter.resolve(settings);
      return;
    }
    if (this._differs(index, settings)) {
      this._staleSettings.add(index);
      this.dispatchEvent(new CustomEvent('settingschanged', { detail: { index, settings: { ...settings } } }));
    }
  }

  _differs(index, reported) {
    const chosen = this._settings.get(index);
    if (!chosen) return false;
    return Object.keys(chosen).some((key) => reported[key] !== chosen[key]);
  }

  // Where Torvane reports settings, a slot for its report on camera `index`
  // after this page's setter; null where it does not.
  _awaitSettingsReport(index, command, options) {
    if (!this._noticesSeen) return null;
    let waiter;
    const promise = new Promise((resolve, reject) => {
      waiter = { index, resolve, reject };
    });
    this._settingWaiters.add(waiter);
    const timer = setTimeout(() => {
      if (!this._settingWaiters.delete(waiter)) return;
      waiter.reject(new TorvaneTimeoutError(`${command}: Torvane did not report the camera's settings in time`, { command }));
    }, options.timeout ?? this.timeout);
    promise.then(() => clearTimeout(timer), () => clearTimeout(timer));
    return {
      promise,
      cancel: () => {
        clearTimeout(timer);
        this._settingWaiters.delete(waiter);
      },
    };
  }

  _rejectSettingWaiters(error) {
    const waiters = [...this._settingWaiters];
    this._settingWaiters.clear();
    for (const waiter of waiters) waiter.reject(error);
  }

  // One setter: sent, remembered, and where Torvane reports settings,
  // resolved only once the report shows `wanted` (else "not-applied").
  async _setting(method, index, fields, options = {}, wanted) {
    const entry = COMMANDS[method];
    const report = this._awaitSettingsReport(index, entry.keyword, options);
    try {
      await this._sent(method, fields, options);
    } catch (error) {
      if (report) report.cancel();
      throw error;
    }
    this._remember(index, wanted);
    if (!report) return;
    const reported = await report.promise;
    const refused = Object.keys(wanted).filter((key) => reported[key] !== wanted[key]);
    if (refused.length === 0) return;
    // What Torvane has is what counts from now on.
    this._remember(index, Object.fromEntries(refused.map((key) => [key, reported[key]])));
    throw new TorvaneDeviceError(`${entry.keyword}: Torvane reports camera ${index} unchanged (${refused.join(', ')}).`, {
      command: entry.keyword,
      reason: 'not-applied',
      reply: reported,
    });
  }

  /**
   * Sets camera `index` to `settings` ({quality, autoCrop, cleanBorder,
   * color, rotation, zoom}; each optional): only what differs from what
   * Torvane reports is sent. Rotation (quarter turns clockwise, 0 to 3) and
   * zoom (steps, 0 none) are absolute here and need a Torvane that reports
   * settings; elsewhere they are left as they are. Resolves with
   * settingsOf(index).
   */
  async applySettings(index, settings, options = {}) {
    this._assertCamera('applySettings', index);
    const known = () => this._torvaneSettings.get(index) || {};
    const differs = (key) => settings[key] !== undefined && known()[key] !== settings[key];
    if (differs('quality')) await this.setJPGQuality(index, settings.quality, options);
    if (differs('autoCrop')) await this.setAutoCrop(index, settings.autoCrop, options);
    if (differs('cleanBorder')) await this.cleanBorder(index, settings.cleanBorder, options);
    if (differs('color')) await this.videoColor(index, settings.color, options);
    if (settings.rotation !== undefined && known().rotation !== undefined) {
      const turns = (((settings.rotation - known().rotation) % 4) + 4) % 4;
      if (turns === 3) await this.videoRotate(index, 'left', options);
      else for (let i = 0; i < turns; i++) await this.videoRotate(index, 'right', options);
    }
    if (settings.zoom !== undefined && known().zoom !== undefined) {
      const steps = settings.zoom - known().zoom;
      for (let i = 0; i < Math.abs(steps); i++) await this.videoZoom(index, steps > 0 ? 'in' : 'out', options);
    }
    // All of them are the page's choice, sent or already in force.
    const chosen = Object.fromEntries(Object.entries(settings).filter(([, value]) => value !== undefined));
    if (known().rotation === undefined) delete chosen.rotation;
    if (known().zoom === undefined) delete chosen.zoom;
    this._remember(index, chosen);
    this._staleSettings.delete(index);
    return this.settingsOf(index);
  }

  // Before a capture: settings another connection changed are set back to
  // this page's.
  async _setBackSettings(index, options) {
    this._staleSettings.delete(index);
    await this.applySettings(index, this.settingsOf(index), { signal: options.signal, timeout: options.timeout });
  }

  _restoreSettings() {
    for (const [index, settings] of this._settings) {
      if (index >= this.cameras.length) continue;
      if (settings.quality !== undefined) this._sendNow(requestText('SetJPGQuality', { index, flag: settings.quality }));
      if (settings.autoCrop !== undefined) this._sendNow(requestText('SetAutoCrop', { index, flag: settings.autoCrop ? 1 : 0 }));
      if (settings.cleanBorder !== undefined) this._sendNow(requestText('CleanBorder', { index, flag: settings.cleanBorder ? 1 : 0 }));
      if (settings.color !== undefined) this._sendNow(requestText('VideoColor', { index, flag: settings.color }));
      // Rotation and zoom are steps: set from Torvane's report before the next capture.
      if (settings.rotation !== undefined || settings.zoom !== undefined) this._staleSettings.add(index);
    }
  }

  // ---- commands

  /**
   * InitCamLib: makes this page the one Torvane answers (taking it from
   * another page); resolves with the camera names.
   */
  async initCamLib(options = {}) {
    return this._queue('InitCamLib', () => this._initCamLib(options, true));
  }

  /**
   * Takes Torvane back from another page ("taken" event): InitCamLib, then
   * the preview this page was showing. Resolves with the camera names.
   */
  async takeOver(options = {}) {
    const names = await this.initCamLib(options);
    this._restartPreview();
    return names;
  }

  /** UnInitCamLib: closes the current camera. Sent, not confirmed. */
  async unInitCamLib(options) {
    this._assertOwner('UnInitCamLib');
    this._previewIndex = null;
    this._clearStallTimer();
    return this._sent('unInitCamLib', {}, options);
  }

  /**
   * StartPreview: opens a camera; its frames arrive as "frame" events.
   * Resolves with the first frame's JPEG as Base64; fails with
   * TorvaneDeviceError (reason "no-camera" or "no-video") when there is no
   * such camera or it sends no picture in time.
   */
  async startPreview(index, options = {}) {
    this._assertCamera('StartPreview', index);
    const first = this._nextFrame('StartPreview', index, options.timeout ?? this.timeout, options.signal);
    first.catch(() => {});
    try {
      await this._sent('startPreview', { index }, options);
    } catch (error) {
      this._rejectFrameWaiters(error);
      throw error;
    }
    this._previewIndex = index;
    this._lastFrameAt = Date.now();
    this._watchPreview();
    try {
      const frame = await first;
      this._setCamera('live');
      return frame;
    } catch (error) {
      if (this._previewIndex === index && error instanceof TorvaneDeviceError) {
        this._previewIndex = null;
        this._clearStallTimer();
      }
      throw error;
    }
  }

  /** StopPreview: closes a camera. Sent, not confirmed. */
  async stopPreview(index, options) {
    this._assertCamera('StopPreview', index);
    this._assertOwner('StopPreview');
    if (this._previewIndex === index) {
      this._previewIndex = null;
      this._clearStallTimer();
      if (this.camera !== 'none') this._setCamera('idle');
    }
    return this._sent('stopPreview', { index }, options);
  }

  /**
   * DoCapture: captures into a file on the workstation. Sent, not confirmed:
   * captureToFile() is the same capture, confirmed.
   */
  async doCapture(index, filepath, options = {}) {
    this._assertCamera('DoCapture', index);
    assertText('DoCapture', 'the file path', filepath, ['}']);
    if (this._staleSettings.has(index)) await this._setBackSettings(index, options);
    return this._sent('doCapture', { index, filepath }, options);
  }

  /**
   * Captures into a file on the workstation and reads it back: resolves with
   * {path, base64, bytes, width, height} once the file there is an image and
   * not the one that was there before (a file of that name is read first,
   * so an older file never passes); fails with TorvaneDeviceError, reason
   * "not-written", otherwise.
   */
  async captureToFile(index, filepath, options = {}) {
    this._assertCamera('DoCapture', index);
    assertText('DoCapture', 'the file path', filepath, ['}', '"', "'"]);
    const previous = await this._contentOrNothing(filepath, options);
    await this.doCapture(index, filepath, options);
    return this._fileRecord(filepath, await this.confirmFile(filepath, { ...options, previous }));
  }

  /**
   * CreatePDF, then reads the PDF back: resolves with {path, base64, bytes}
   * once it is there and new; fails with reason "not-written" otherwise.
   */
  async createPDFToFile(imagePaths, pdfPath, options = {}) {
    assertText('CreatePDF', 'the PDF path', pdfPath, [',', '}', '"', "'"]);
    const previous = await this._contentOrNothing(pdfPath, options);
    await this.createPDF(imagePaths, pdfPath, options);
    const base64 = await this.confirmFile(pdfPath, { timeout: Math.max(this.timeout, 30000), ...options, previous });
    return { path: pdfPath, base64, bytes: base64ToBytes(base64).length };
  }

  // The file's content as Base64, '' when Torvane cannot read it.
  async _contentOrNothing(path, options) {
    try {
      return await this.image2Base64(path, options);
    } catch (error) {
      if (error instanceof TorvaneDeviceError) return '';
      throw error;
    }
  }

  _fileRecord(path, base64) {
    const bytes = base64ToBytes(base64);
    const size = jpegSize(bytes);
    return { path, base64, bytes: bytes.length, width: size ? size.width : null, height: size ? size.height : null };
  }

  /** SetAutoCrop: automatic cropping and straightening on (true) or off. Sent, not confirmed. */
  async setAutoCrop(index, on, options) {
    this._assertCamera('SetAutoCrop', index);
    await this._setting('setAutoCrop', index, { index, flag: on ? 1 : 0 }, options, { autoCrop: Boolean(on) });
  }

  /** SetJPGQuality: JPEG quality (1 to 100) of later captures. Sent, not confirmed. */
  async setJPGQuality(index, quality, options) {
    this._assertCamera('SetJPGQuality', index);
    assertInteger('SetJPGQuality', 'the quality', quality);
    if (quality < 1 || quality > 100) throw new RangeError(`SetJPGQuality: the quality must be 1 to 100, got ${quality}`);
    await this._setting('setJPGQuality', index, { index, flag: quality }, options, { quality });
  }

  /** CleanBorder: removal of dark borders on (true) or off. Sent, not confirmed. */
  async cleanBorder(index, on, options) {
    this._assertCamera('CleanBorder', index);
    await this._setting('cleanBorder', index, { index, flag: on ? 1 : 0 }, options, { cleanBorder: Boolean(on) });
  }

  /** VideoRotate: "left" or "right" by 90 degrees, from the current picture. Sent, not confirmed. */
  async videoRotate(index, direction, options) {
    this._assertCamera('VideoRotate', index);
    const flag = { left: 1, right: 2 }[direction];
    if (!flag) throw new TypeError(`VideoRotate: direction must be "left" or "right", got ${direction}`);
    const known = this._torvaneSettings.get(index);
    if (!known || known.rotation === undefined) return this._sent('videoRotate', { index, flag }, options);
    const rotation = (known.rotation + (direction === 'right' ? 1 : 3)) % 4;
    return this._setting('videoRotate', index, { index, flag }, options, { rotation });
  }

  /** VideoZoom: "in" or "out" one step, from the current picture. Sent, not confirmed. */
  async videoZoom(index, direction, options) {
    this._assertCamera('VideoZoom', index);
    const flag = { in: 1, out: -1 }[direction];
    if (!flag) throw new TypeError(`VideoZoom: direction must be "in" or "out", got ${direction}`);
    const known = this._torvaneSettings.get(index);
    if (!known || known.zoom === undefined) return this._sent('videoZoom', { index, flag }, options);
    const zoom = Math.max(0, known.zoom + flag);
    return this._setting('videoZoom', index, { index, flag }, options, { zoom });
  }

  /** VideoColor: colour mode (0 colour, 1 grey, 2 black and white). Sent, not confirmed. */
  async videoColor(index, mode, options) {
    this._assertCamera('VideoColor', index);
    if (mode !== 0 && mode !== 1 && mode !== 2) {
      throw new TypeError(`VideoColor: the colour mode must be 0 (colour), 1 (grey) or 2 (black and white), got ${mode}`);
    }
    await this._setting('videoColor', index, { index, flag: mode }, options, { color: mode });
  }

  /** SetDPI: Torvane accepts it and changes nothing (captures keep the camera's resolution). Sent, not confirmed. */
  async setDPI(index, dpi, options) {
    this._assertCamera('SetDPI', index);
    assertInteger('SetDPI', 'the DPI', dpi);
    return this._sent('setDPI', { index, flag: dpi }, options);
  }

  /**
   * CreatePDF: one PDF of the image files, written to pdfPath. Sent, not
   * confirmed: confirmFile(pdfPath) tells whether it was written.
   */
  async createPDF(imagePaths, pdfPath, options) {
    if (!Array.isArray(imagePaths) || imagePaths.length === 0) {
      throw new TypeError('CreatePDF: imagePaths must be a non-empty array of file paths');
    }
    assertText('CreatePDF', 'the PDF path', pdfPath, [',', '}']);
    for (const path of imagePaths) assertText('CreatePDF', 'an image path', path, ['@', '}']);
    return this._sent('createPDF', { pdfpath: pdfPath, imgpath: imagePaths.map((p) => `${p}@`).join('') }, options);
  }

  /**
   * Whether a file that doCapture or createPDF was asked to write is there:
   * Torvane handles requests in order, so reading it back after them tells.
   * Resolves with the file as Base64 (an image or a PDF); fails with
   * TorvaneDeviceError, reason "not-written". options.previous: the file's
   * content (Base64) before the call; the same content again fails too.
   * captureToFile() and createPDFToFile() do all of this.
   */
  async confirmFile(path, options = {}) {
    let body;
    try {
      body = await this.image2Base64(path, options);
    } catch (error) {
      if (!(error instanceof TorvaneDeviceError)) throw error;
      body = '';
    }
    const isPdf = /\.pdf$/i.test(path);
    const looksRight = isPdf ? body.startsWith('JVBERi0') : body.length > 0 && !body.startsWith('JVBERi0');
    if (looksRight && options.previous && body === options.previous) {
      throw new TorvaneDeviceError(`${path} was not written: the file there is the one that was there before.`, {
        command: isPdf ? 'CreatePDF' : 'DoCapture',
        reason: 'not-written',
      });
    }
    if (!looksRight) {
      throw new TorvaneDeviceError(
        `${path} was not written on the workstation. Does the folder exist, and may Torvane write there ([files] folders= of conf.ini)?`,
        { command: isPdf ? 'CreatePDF' : 'DoCapture', reason: 'not-written' },
      );
    }
    return body;
  }

  /** Cap2Base64: captures a still image; resolves with its JPEG as Base64 text. */
  async cap2Base64(index, options = {}) {
    this._assertCamera('Cap2Base64', index);
    if (this._staleSettings.has(index)) await this._setBackSettings(index, options);
    const body = await this._answered('cap2Base64', { index }, options);
    if (body === '') {
      throw new TorvaneDeviceError(`Cap2Base64: camera ${index} gave no image. Is it attached and is the index one of the listed cameras?`, {
        command: 'Cap2Base64',
        reply: body,
        reason: 'no-image',
      });
    }
    return body;
  }

  /**
   * Cap2HttpServer: captures and uploads; resolves with the server's answer
   * text. Fails with TorvaneDeviceError, reason "upload-failed", when
   * Torvane says the upload failed (refused destination, HTTP error, no
   * answer).
   */
  async cap2HttpServer(index, url, options = {}) {
    this._assertCamera('Cap2HttpServer', index);
    assertText('Cap2HttpServer', 'the upload address', url, ['}', '"', '\\']);
    if (this._staleSettings.has(index)) await this._setBackSettings(index, options);
    const body = await this._answered('cap2HttpServer', { index, flag: url }, options);
    if (body.startsWith(UPLOAD_FAILED)) {
      throw new TorvaneDeviceError(`Cap2HttpServer: ${body}`, { command: 'Cap2HttpServer', reply: body, reason: 'upload-failed' });
    }
    return body;
  }

  /** Image2Base64: a file on the workstation as Base64 text. */
  async image2Base64(path, options = {}) {
    assertText('Image2Base64', 'the file path', path, ['}', '"', "'"]);
    const body = await this._answered('image2Base64', { index: path }, options);
    if (body === '') {
      throw new TorvaneDeviceError(`Image2Base64: ${path} could not be read on the workstation.`, {
        command: 'Image2Base64',
        reply: body,
        reason: 'no-image',
      });
    }
    return body;
  }

  /** GetCamIndexByPID: the index of the camera with this USB vendor and product id, -1 if none. */
  async getCamIndexByPID(vid, pid, options = {}) {
    const id = `${vid}&${pid}`;
    assertText('GetCamIndexByPID', 'the vendor id', String(vid), ['&', '}', '"', "'"]);
    assertText('GetCamIndexByPID', 'the product id', String(pid), ['}', '"', "'"]);
    const body = await this._answered('getCamIndexByPID', { index: id }, options);
    return Number.parseInt(body.slice(body.lastIndexOf('|') + 1), 10);
  }

  /** ReadIDCard: the identity card on the reader, parsed; TorvaneDeviceError "no-card" without one. */
  async readIDCard(options = {}) {
    const reply = parseJsonReply('ReadIDCard', await this._answered('readIDCard', {}, options));
    if (reply.ret !== 0) {
      throw new TorvaneDeviceError('ReadIDCard: no identity card could be read. Is a card on the reader?', {
        command: 'ReadIDCard',
        reply,
        reason: 'no-card',
      });
    }
    return reply;
  }

  /**
   * CompareFace: reads the identity card, captures with camera `index` and
   * compares the faces. Resolves for a comparison: `same` (ret 0) or not,
   * with its `score`, and the card as `card` (named as readIDCard names
   * them). Fails with TorvaneDeviceError when there was nothing to compare:
   * reason "no-card" (ret 2), "no-image" (ret 3, the camera gave no
   * picture), "no-face" (score 0: no face found in the capture or the card's
   * photo, or no face library); where Torvane said why (a notice), the error's
   * `check` names it ("dark-glasses", "eyes-covered", "too-small", "too-dark",
   * "blurred", "turned", "no-face") and its message is the clerk's
   * (FACE_CHECK_MESSAGES).
   */
  async compareFace(index, options = {}) {
    this._assertCamera('CompareFace', index);
    if (this._staleSettings.has(index)) await this._setBackSettings(index, options);
    this._faceCheck = null;
    const reply = parseJsonReply('CompareFace', await this._answered('compareFace', { index }, options));
    const check = this._faceCheck;
    this._faceCheck = null;
    const fail = (message, reason) => new TorvaneDeviceError(message, { command: 'CompareFace', reply, reason });
    if (reply.ret === 2) throw fail('CompareFace: no identity card could be read. Is a card on the reader?', 'no-card');
    if (reply.ret === 3) throw fail(`CompareFace: camera ${index} gave no image to compare.`, 'no-image');
    const data = reply.data || {};
    const score = Number(data.Match);
    if (reply.ret !== 0 && !(score >= 1) && check) {
      const error = fail(`CompareFace: could not compare the face. ${FACE_CHECK_MESSAGES[check] || check}`, 'no-face');
      error.check = check;
      throw error;
    }
    if (reply.ret !== 0 && !(score >= 1)) {
      throw fail(
        'CompareFace: the faces could not be compared: no face was found in the capture or in the card\'s photo ' +
          '(or the face library is missing). Is the holder facing the camera?',
        'no-face',
      );
    }
    return { ...reply, same: reply.ret === 0, score, card: idCardFields(data) };
  }

  /** ReadBarcode: resolves with the text of the barcodes camera `index` sees ("" for none). */
  async readBarcode(index, options = {}) {
    this._assertCamera('ReadBarcode', index);
    const body = await this._answered('readBarcode', { index }, options);
    return body.startsWith(BARCODE_LABEL) ? body.slice(BARCODE_LABEL.length) : body;
  }

  /**
   * IREADSIEF05: the social-security card's card information, split into
   * fields (and the library's `text`). Fails with TorvaneDeviceError (reason
   * "no-reader", "no-card" or "card-error") with the library's text.
   */
  async readSIEF05(options = {}) {
    return cardRecord('IREADSIEF05', await this._answered('readSIEF05', {}, options));
  }

  /** IREADSIEF06: the social-security card's holder data, split into fields; fails as readSIEF05. */
  async readSIEF06(options = {}) {
    return cardRecord('IREADSIEF06', await this._answered('readSIEF06', {}, options));
  }

  /**
   * IVERIFYPIN: the card holder enters the PIN at the workstation; resolves
   * with the library's text of success, fails with TorvaneDeviceError
   * (reason "pin-failed", "no-reader", "no-card", "card-error") otherwise.
   */
  async verifyPin(options = {}) {
    const text = await this._answered('verifyPin', {}, options);
    if (text !== PIN_VERIFIED) throw cardFailure('IVERIFYPIN', text);
    return text;
  }

  /** ICHANGEPIN: the card holder changes the PIN at the workstation; resolves or fails as verifyPin. */
  async changePin(options = {}) {
    const text = await this._answered('changePin', {}, options);
    if (text !== PIN_CHANGED) throw cardFailure('ICHANGEPIN', text);
    return text;
  }

  /**
   * Paints live frames into a <canvas> or <img>, newest first; stop() ends
   * it. options.decoders: frames decoded at once (3).
   */
  paintPreview(target, options) {
    return new PreviewPainter(this, target, options);
  }
}

/**
 * Connects to Torvane and makes this page the one it answers (InitCamLib).
 * Resolves with the client, its camera names in client.cameras. Fails with
 * TorvaneConnectionError when Torvane cannot be reached (after the retries
 * of options.retryConnect), TorvaneAbortError when options.signal fires
 * first, TorvaneNoWebSocketError when the runtime has no WebSocket and
 * options.WebSocket gives none.
 */
export async function connect(options = {}) {
  const { signal } = options;
  if (signal && signal.aborted) throw abortError('connect', signal);
  const retry = retryOptions(options.retryConnect);
  for (let attempt = 1; ; attempt++) {
    const client = new TorvaneClient(options);
    try {
      await client._open(signal);
      await client.initCamLib({ signal, timeout: client.connectTimeout });
      return client;
    } catch (error) {
      client.close();
      if (signal && signal.aborted && !(error instanceof TorvaneAbortError)) throw abortError('connect', signal);
      if (!retry || !(error instanceof TorvaneConnectionError) || attempt >= retry.maxAttempts) throw error;
      const wait = backOff(retry, attempt);
      if (typeof options.onRetry === 'function') options.onRetry({ attempt, delay: wait, error });
      await abortableDelay(wait, signal, 'connect');
    }
  }
}

// connect()'s retryConnect: false (default), true, or {initialDelay, maxDelay, maxAttempts}.
function retryOptions(retry) {
  if (!retry) return null;
  return { initialDelay: 250, maxDelay: 5000, maxAttempts: 10, ...(retry === true ? {} : retry) };
}

// The wait before attempt `attempt` + 1: doubling from initialDelay, varied
// by up to a fifth either way so that many pages do not come back at once,
// and never above maxDelay.
function backOff({ initialDelay, maxDelay }, attempt) {
  const jittered = initialDelay * 2 ** Math.min(attempt - 1, 30) * (0.8 + Math.random() * 0.4);
  return Math.round(Math.min(maxDelay, jittered));
}

function abortableDelay(ms, signal, command) {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError(command, signal));
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}
