// Torvane's JavaScript client: its errors. Every failure of a call is a
// TorvaneError whose `code` says what kind it is.

/**
 * Every `code` a TorvaneError carries, with when (the README's error table and
 * torvane.d.ts are checked against this list).
 */
export const ERROR_CODES = Object.freeze({
  ECONNECT: 'Torvane cannot be reached, or the connection was lost during a call',
  ETIMEOUT: 'no reply in time',
  EDEVICE: 'Torvane answered that the device could not do it (see `reason`)',
  EINUSE: 'another page has Torvane',
  EABORT: "the call's AbortSignal",
  EREPLY: 'a reply the client cannot read (not the JSON it should be)',
  ENOWEBSOCKET: 'this JavaScript runtime has no WebSocket and none was passed',
});

/** Every `reason` of a TorvaneDeviceError, with what it means. */
export const DEVICE_REASONS = Object.freeze({
  'no-camera': 'no such camera, or Torvane lists none',
  'no-video': 'the camera sent no picture in time',
  'no-image': 'no still image (capture, or a file that cannot be read)',
  'not-written': 'a file that should have been written is not there, or is the older one',
  'not-applied': 'Torvane reports the camera setting unchanged',
  'no-card': 'no card on the reader',
  'no-face': 'no face in the capture or the card photo, or no face library',
  'upload-failed': 'the upload failed or was refused',
  'no-reader': 'no card reader, or its service is not running',
  'pin-failed': 'the PIN was not accepted (wrong, blocked, or not as required)',
  'pin-cancelled': 'the card holder cancelled the PIN entry or did not finish it in time',
  'pin-unavailable': 'the PIN entry program could not be started on the workstation',
  'card-error': 'the card could not be read',
  device: 'any other failure Torvane reported',
});

export class TorvaneError extends Error {
  constructor(message, { code, command, reply, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'TorvaneError';
    this.code = code;
    if (command !== undefined) this.command = command;
    if (reply !== undefined) this.reply = reply;
  }
}

/** Torvane cannot be reached, or the connection was lost during a call. */
export class TorvaneConnectionError extends TorvaneError {
  constructor(message, options = {}) {
    super(message, { code: 'ECONNECT', ...options });
    this.name = 'TorvaneConnectionError';
  }
}

/** No reply within the call's time limit. */
export class TorvaneTimeoutError extends TorvaneError {
  constructor(message, options = {}) {
    super(message, { code: 'ETIMEOUT', ...options });
    this.name = 'TorvaneTimeoutError';
  }
}

/**
 * Torvane answered, and the answer says the device could not do it. `reason`
 * says what, for a page to act on (see torvane.d.ts, DeviceFailure).
 */
export class TorvaneDeviceError extends TorvaneError {
  constructor(message, { reason = 'device', ...options } = {}) {
    super(message, { code: 'EDEVICE', ...options });
    this.name = 'TorvaneDeviceError';
    this.reason = reason;
  }
}

/**
 * Another page has the camera: Torvane answers only the page that asked it
 * last. takeOver() takes it back.
 */
export class TorvaneInUseError extends TorvaneError {
  constructor(message, options = {}) {
    super(message, { code: 'EINUSE', ...options });
    this.name = 'TorvaneInUseError';
  }
}

/** A reply the client cannot read (not the JSON it should be); `reply` holds it. */
export class TorvaneReplyError extends TorvaneError {
  constructor(message, options = {}) {
    super(message, { code: 'EREPLY', ...options });
    this.name = 'TorvaneReplyError';
  }
}

/**
 * No WebSocket in this JavaScript runtime (Node before 22) and none passed:
 * pass one, `connect({ WebSocket })` (the `ws` package's works).
 */
export class TorvaneNoWebSocketError extends TorvaneError {
  constructor(message, options = {}) {
    super(message, { code: 'ENOWEBSOCKET', ...options });
    this.name = 'TorvaneNoWebSocketError';
  }
}

/** Whether `error` is one of this client's errors (its `code` then narrows it in TypeScript). */
export function isTorvaneError(error) {
  return error instanceof TorvaneError;
}

/** The caller's AbortSignal ended the call. */
export class TorvaneAbortError extends TorvaneError {
  constructor(message, options = {}) {
    super(message, { code: 'EABORT', ...options });
    this.name = 'AbortError';
  }
}

function pageOrigin() {
  return typeof location !== 'undefined' && location.origin && location.origin !== 'null'
    ? location.origin
    : '';
}

/** The text a developer sees when Torvane cannot be reached. */
export function connectionFailureMessage(url) {
  const origin = pageOrigin();
  const from = origin ? `this page (${origin})` : 'this page';
  return (
    `Could not connect to Torvane at ${url}. Likely causes: ` +
    `1) Torvane is not running on this computer, or it listens on another port ` +
    `(conf.ini [info] port=); ` +
    `2) Torvane refuses ${from}: its origin is not in origins= of conf.ini ` +
    `(the browser hides that refusal, an HTTP 403, from the page); ` +
    `3) the browser's local-network access rules block a public or intranet page from ` +
    `reaching 127.0.0.1: allow the site's "local network access" permission, or have the ` +
    `administrator allow its origin (Chrome/Edge policy LoopbackNetworkAllowedForUrls or ` +
    `LocalNetworkAccessAllowedForUrls; Firefox: the site's local network permission). See ` +
    `Torvane's README, "For administrators: pages from intranet and public sites".`
  );
}
