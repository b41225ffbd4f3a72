// Types of torvane.js, Torvane's JavaScript client.

/** ws://127.0.0.1:39830/ */
export declare const DEFAULT_URL: string;

// <commands: written by web/tools/generate-protocol.mjs from Commands.def>
/** This client's version, the same as the Torvane it comes with ("1.0.0.1"). */
export declare const VERSION: string;

/** The command methods, one per request keyword (PROTOCOL lists them). */
export type CommandMethod =
  | 'unInitCamLib'
  | 'initCamLib'
  | 'startPreview'
  | 'stopPreview'
  | 'doCapture'
  | 'setAutoCrop'
  | 'readIDCard'
  | 'setJPGQuality'
  | 'cap2HttpServer'
  | 'compareFace'
  | 'readBarcode'
  | 'image2Base64'
  | 'getCamIndexByPID'
  | 'readSIEF05'
  | 'readSIEF06'
  | 'verifyPin'
  | 'changePin'
  | 'videoRotate'
  | 'videoZoom'
  | 'setDPI'
  | 'videoColor'
  | 'cap2Base64'
  | 'cleanBorder'
  | 'createPDF';

/** The request keywords, in the order Torvane tests them. */
export type CommandKeyword =
  | 'UnInitCamLib'
  | 'InitCamLib'
  | 'StartPreview'
  | 'StopPreview'
  | 'DoCapture'
  | 'SetAutoCrop'
  | 'ReadIDCard'
  | 'SetJPGQuality'
  | 'Cap2HttpServer'
  | 'CompareFace'
  | 'ReadBarcode'
  | 'Image2Base64'
  | 'GetCamIndexByPID'
  | 'IREADSIEF05'
  | 'IREADSIEF06'
  | 'IVERIFYPIN'
  | 'ICHANGEPIN'
  | 'VideoRotate'
  | 'VideoZoom'
  | 'SetDPI'
  | 'VideoColor'
  | 'Cap2Base64'
  | 'CleanBorder'
  | 'CreatePDF';
// </commands>

export interface ConnectOptions {
  /** Torvane's WebSocket address; DEFAULT_URL when left out. */
  url?: string;
  /** The default time limit of a call in milliseconds (10000). */
  timeout?: number;
  /** Milliseconds to open the connection and get the camera list (default: `timeout`). */
  connectTimeout?: number;
  /** Ends connect() with TorvaneAbortError and closes the connection it was opening. */
  signal?: AbortSignal;
  /**
   * Ask Torvane for notices (true): "taken" at once when another page takes
   * Torvane, and taking it again at once after another connection's close.
   * Without them the client infers both from missing frames.
   */
  notices?: boolean;
  /**
   * The width the page shows its preview at, in device pixels (1 to 16384):
   * Torvane then sends frames scaled down to the nearest size at or above it
   * (previewWidth=N in the URL). Stills keep the camera's full size. Unset or
   * 0: the camera's full-size frames.
   */
  previewWidth?: number;
  /**
   * While another page has Torvane, ask its status every 2 s and take it
   * back once no page holds it (true).
   */
  resumeWhenFree?: boolean;
  /**
   * Reconnect with back-off after the connection is lost (true, the default),
   * never (false), or with these settings. After a reconnection the client
   * sends InitCamLib and restarts a running preview; a capture, upload or
   * card call that was waiting for its reply fails with
   * TorvaneConnectionError and is never sent again.
   */
  reconnect?: boolean | { initialDelay?: number; maxDelay?: number; maxAttempts?: number };
  /** Milliseconds to wait for the camera list after InitCamLib is acknowledged (1500). */
  cameraListWait?: number;
  /**
   * Milliseconds without a live frame after which the preview is asked for
   * again (4000); after two such tries within a minute the client takes it
   * that another page holds Torvane ("taken", reason "frames-stopped").
   */
  stallTimeout?: number;
  /**
   * A WebSocket constructor to use instead of the global one: needed where
   * there is none (Node.js before 22), e.g. the `ws` package's `WebSocket`.
   */
  WebSocket?: WebSocketConstructorLike;
  /**
   * Try the first connection again with back-off when Torvane cannot be
   * reached (false: fail at once, the default; true: up to 10 attempts
   * 250 ms to 5 s apart; or these settings). Only ECONNECT failures are retried.
   */
  retryConnect?: boolean | { initialDelay?: number; maxDelay?: number; maxAttempts?: number };
  /** Called before each retry of the first connection. */
  onRetry?: (retry: { attempt: number; delay: number; error: TorvaneConnectionError }) => void;
}

/** What the client needs of a WebSocket: the browser's and the `ws` package's both fit. */
export interface WebSocketLike {
  readonly readyState: number;
  binaryType: string;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: any) => void) | null;
  onclose: ((event: any) => void) | null;
  onmessage: ((event: any) => void) | null;
  onerror: ((event: any) => void) | null;
}
export type WebSocketConstructorLike = new (url: string, ...rest: any[]) => WebSocketLike;

export interface CallOptions {
  /**
   * Milliseconds to wait for the reply (default: the connection's timeout;
   * card and face calls at least 30000, PIN calls at least 120000). An
   * answered call that times out makes the client send InitCamLib once and,
   * for a call without side effects, send the call once more.
   */
  timeout?: number;
  /** Ends the wait with TorvaneAbortError. A request already sent still runs in Torvane. */
  signal?: AbortSignal;
}

/** Every code a TorvaneError carries (ERROR_CODES says when). */
export type ErrorCode = 'ECONNECT' | 'ETIMEOUT' | 'EDEVICE' | 'EINUSE' | 'EABORT' | 'EREPLY' | 'ENOWEBSOCKET';
/** Each error code with when it happens; the README's table is checked against it. */
export declare const ERROR_CODES: Readonly<Record<ErrorCode, string>>;
/** Each reason of a TorvaneDeviceError with what it means. */
export declare const DEVICE_REASONS: Readonly<Record<DeviceFailure, string>>;

/**
 * What a TorvaneDeviceError says went wrong:
 * - "no-camera": the index is not one of the cameras Torvane lists (nothing was sent)
 * - "no-video": the camera sent no picture after StartPreview
 * - "no-image": the camera gave no still image, or a file could not be read
 * - "not-written": confirmFile found no such file (or not of its kind, or the older one)
 * - "not-applied": Torvane reports the camera setting unchanged
 * - "no-card": no identity card, or no social-security card in the reader
 * - "no-face": CompareFace could not compare (no face in the capture or the photo, or no face library)
 * - "upload-failed": Cap2HttpServer's upload was refused or failed
 * - "no-reader": no card reader, or its service (pcscd) is not running
 * - "pin-failed": the PIN was not accepted (wrong, blocked, not as required)
 * - "pin-cancelled": the holder cancelled the PIN entry or did not finish in time
 * - "pin-unavailable": the PIN entry program could not start on the workstation
 * - "card-error": any other social-security card failure
 * - "device": any other failure Torvane reported
 */
export type DeviceFailure =
  | 'no-camera'
  | 'no-video'
  | 'no-image'
  | 'not-written'
  | 'not-applied'
  | 'no-card'
  | 'no-face'
  | 'upload-failed'
  | 'no-reader'
  | 'pin-failed'
  | 'pin-cancelled'
  | 'pin-unavailable'
  | 'card-error'
  | 'device';

export declare class TorvaneError extends Error {
  constructor(message: string, options?: { code?: ErrorCode; command?: string; reply?: unknown; cause?: unknown });
  readonly code: ErrorCode;
  /** The request keyword of the failed call. */
  readonly command?: string;
  /** Torvane's reply, parsed where it is JSON, when the reply itself tells of the failure. */
  readonly reply?: unknown;
}
/** Torvane is not running, refuses this page's origin, or the browser blocks the connection. */
export declare class TorvaneConnectionError extends TorvaneError {
  constructor(message: string, options?: { command?: string; cause?: unknown });
  readonly code: 'ECONNECT';
}
/** No reply within the call's time limit, even after asking again. */
export declare class TorvaneTimeoutError extends TorvaneError {
  constructor(message: string, options?: { command?: string; cause?: unknown });
  readonly code: 'ETIMEOUT';
}
/** Torvane answered that the device could not do it; `reason` says what. */
export declare class TorvaneDeviceError extends TorvaneError {
  constructor(message: string, options?: { reason?: DeviceFailure; command?: string; reply?: unknown; cause?: unknown });
  readonly code: 'EDEVICE';
  readonly reason: DeviceFailure;
  /** CompareFace's "no-face" when Torvane said why it could not compare (see FACE_CHECK_MESSAGES). */
  readonly check?: FaceCheck;
}

/** Why CompareFace could not compare the face (its notice, for a page that asked for notices). */
export type FaceCheck = 'dark-glasses' | 'eyes-covered' | 'too-small' | 'too-dark' | 'blurred' | 'turned' | 'no-face';
/** The clerk's message for each FaceCheck. */
export declare const FACE_CHECK_MESSAGES: Readonly<Record<FaceCheck, string>>;
/** Another page has Torvane (the "taken" event); takeOver() takes it back. */
export declare class TorvaneInUseError extends TorvaneError {
  constructor(message: string, options?: { command?: string });
  readonly code: 'EINUSE';
}
/** The call's AbortSignal fired; name is "AbortError". */
export declare class TorvaneAbortError extends TorvaneError {
  constructor(message: string, options?: { command?: string; cause?: unknown });
  readonly code: 'EABORT';
}
/** A reply the client cannot read (not the JSON it should be); `reply` holds it. */
export declare class TorvaneReplyError extends TorvaneError {
  constructor(message: string, options?: { command?: string; reply?: unknown; cause?: unknown });
  readonly code: 'EREPLY';
}
/** No WebSocket in this runtime and none passed in ConnectOptions.WebSocket. */
export declare class TorvaneNoWebSocketError extends TorvaneError {
  constructor(message: string, options?: { cause?: unknown });
  readonly code: 'ENOWEBSOCKET';
}
/** Any error of this client: its `code` narrows it (`error.code === 'EDEVICE'` gives `reason`). */
export type AnyTorvaneError =
  | TorvaneConnectionError
  | TorvaneTimeoutError
  | TorvaneDeviceError
  | TorvaneInUseError
  | TorvaneAbortError
  | TorvaneReplyError
  | TorvaneNoWebSocketError;
/** Whether `error` is one of this client's errors. */
export declare function isTorvaneError(error: unknown): error is AnyTorvaneError;

export interface ServiceStatus {
  service: 'torvane';
  version: string;
  /** A page holds the camera (sent InitCamLib, and no connection closed since). */
  inUse: boolean;
  /** The current camera, as Torvane sees it (left out by Torvane before 1.0.0.1's notices). */
  camera?: 'idle' | 'none' | 'live' | 'gone';
}
/** Torvane's status address (HTTP, same port) for a WebSocket address; null for another scheme. */
export declare function statusUrl(url: string): string | null;
/**
 * Whether Torvane runs, without connecting or taking the camera; null when it
 * does not answer (not running, this origin not allowed, blocked by the browser).
 */
export declare function getStatus(options?: { url?: string; timeout?: number; signal?: AbortSignal }): Promise<ServiceStatus | null>;

/** The message of a TorvaneConnectionError for `url`, naming the likely causes. */
export declare function connectionFailureMessage(url: string): string;

/** The exact request text Torvane expects: {"func":command, ...fields} in field order. */
export declare function requestText(command: string, fields?: Record<string, string | number>): string;

/** The bytes of a Base64 text. */
export declare function base64ToBytes(text: string): Uint8Array;

/** Width and height from a JPEG's frame header, or null when it has none. */
export declare function jpegSize(bytes: Uint8Array): { width: number; height: number } | null;

/**
 * The size to decode a frame at to fill `box` (device pixels), keeping its proportions;
 * null when that is not clearly smaller than the frame.
 */
export declare function decodeSize(
  frame: { width: number; height: number },
  box: { width: number; height: number },
): { width: number; height: number } | null;

export interface PainterOptions {
  /** Frames decoded at once (3); a frame done after a newer one is shown is dropped. */
  decoders?: number;
  /** Decode a canvas's frames at the size the canvas is shown at, when smaller (true). */
  decodeToSize?: boolean;
  /**
   * Decode a canvas's frames in a worker, torvane-decoder.js served beside torvane.js (true);
   * where it cannot load, frames decode in the page as without it.
   */
  worker?: boolean;
}

export interface ProtocolEntry {
  /** The client's method. */
  readonly method: string;
  /** The request keyword, in "func". */
  readonly keyword: string;
  /** The reply's tag (between the two "@"), null for a request Torvane does not answer with a tag. */
  readonly tag: string | null;
}
/** Every command of the protocol, as this client speaks it. */
export declare const PROTOCOL: readonly ProtocolEntry[];

export interface IdCardData {
  Name: string;
  Sex: string;
  Nation: string;
  Birthday: string;
  Address: string;
  IDCardNo: string;
  GrantDept: string;
  ValidDate: string;
  /** The holder's photo, JPEG as Base64. */
  Base64Photo: string;
  /** The card's image composed by the camera library, as Base64. */
  Base64Image: string;
}
export interface IdCardReply {
  ret: 0;
  data: IdCardData;
  mes: string;
}

export interface CompareFaceData {
  /** The comparison's score, 1 and above; 700 and above is the same person. */
  Match: number;
  PhotoFile: string;
  ImageFile1: string;
  ImageFile2: string;
  name: string;
  sex: string;
  Nation: string;
  Birthday: string;
  Address: string;
  IDCardNo: string;
  GrantDept: string;
  ValidDate: string;
  Base64Photo: string;
  /** The card's front and back composed by the camera library, as Base64. */
  Base64Front: string;
  Base64Back: string;
}
export interface CompareFaceReply {
  /** 0 the same person; 1 not the same person. */
  ret: 0 | 1;
  data: CompareFaceData;
  /** ret is 0: the card's holder is the person before the camera. */
  same: boolean;
  /** data.Match as a number: 700 and above is the same person. */
  score: number;
  /** The card's fields under readIDCard's names (Name and Sex as well as name and sex). */
  card: CompareFaceData & { Name: string; Sex: string };
}

/** A social-security card's card information (EF05). */
export interface CardInformation {
  cardId: string;
  cardType: string;
  layoutVersion: string;
  issuer: string;
  /** YYYYMMDD */
  issueDate: string;
  /** YYYYMMDD */
  expiryDate: string;
  cardNumber: string;
  /** The library's text: the fields joined by "|". */
  text: string;
}
/** A social-security card's holder (EF06). */
export interface CardHolder {
  socialSecurityNumber: string;
  name: string;
  /** GB/T 2261.1: "1" male, "2" female, "0" unknown, "9" not stated. */
  sex: string;
  /** GB 3304 code, "01" Han ... */
  nation: string;
  birthplace: string;
  /** YYYYMMDD */
  birthDate: string;
  text: string;
}

/**
 * JPEG quality, automatic crop, dark-border cleaning, colour mode, rotation
 * (quarter turns clockwise, 0 to 3) and zoom (steps, 0 none).
 */
export interface CameraSettings {
  quality?: number;
  autoCrop?: boolean;
  cleanBorder?: boolean;
  color?: ColorMode;
  rotation?: 0 | 1 | 2 | 3;
  zoom?: number;
}
/**
 * What Torvane says of the camera: "unknown" (not said yet, or a Torvane
 * without notices), "idle" (none open), "none" (no camera to open), "live",
 * "gone" (the open camera stopped sending; "live" again when it is back).
 */
export type CameraState = 'unknown' | 'idle' | 'none' | 'live' | 'gone';
/** A file written on the workstation and read back. */
export interface WrittenFile {
  path: string;
  /** The file as Base64. */
  base64: string;
  /** Its size in bytes. */
  bytes: number;
}
export interface CapturedFile extends WrittenFile {
  /** From its JPEG header; null for another format. */
  width: number | null;
  height: number | null;
}
/** 0 colour, 1 greyscale, 2 black and white. */
export type ColorMode = 0 | 1 | 2;

export interface FrameEvent extends CustomEvent<{ base64: string }> {}
/** "another-page": Torvane said so; "frames-stopped": live video stopped again after two tries. */
export interface TakenEvent extends CustomEvent<{ reason: 'another-page' | 'frames-stopped' }> {}
export interface PaintErrorEvent extends Event {
  readonly error: unknown;
}

export interface TorvaneEventMap {
  open: Event;
  /** The connection closed; `client.state` is already "reconnecting" or "closed". */
  close: Event;
  statechange: CustomEvent<{ state: ClientState; previous: ClientState }>;
  camera: CustomEvent<{ state: CameraState }>;
  /** Another connection changed this camera's settings; this page's are set again before its next capture. */
  settingschanged: CustomEvent<{ index: number; settings: CameraSettings }>;
  reconnecting: CustomEvent<{ attempt: number; delay: number }>;
  reconnectfailed: Event;
  cameras: CustomEvent<string[]>;
  frame: FrameEvent;
  stalled: Event;
  taken: TakenEvent;
  /** CompareFace could not compare the face: what to ask of the customer. */
  facecheck: CustomEvent<{ check: FaceCheck; message: string }>;
  resumed: Event;
  settings: CustomEvent<{ index: number; settings: CameraSettings }>;
  painterror: PaintErrorEvent;
  unexpected: CustomEvent<string>;
}

/** What on()/once() listeners receive: the event's detail (undefined for plain events). */
export type TorvaneEventDetail<K extends keyof TorvaneEventMap> = TorvaneEventMap[K] extends CustomEvent<infer D>
  ? D
  : TorvaneEventMap[K] extends PaintErrorEvent
    ? undefined
    : undefined;

/** Paints the newest live frame into a canvas or img; older frames are dropped while one decodes. */
export declare class PreviewPainter {
  constructor(client: TorvaneClient, target: HTMLCanvasElement | HTMLImageElement, options?: PainterOptions);
  readonly target: HTMLCanvasElement | HTMLImageElement;
  /** Frames received since the painter started. */
  readonly received: number;
  /** Frames painted. */
  readonly painted: number;
  /** Frames that could not be decoded. */
  readonly failed: number;
  /** Frames decoded by the worker. */
  readonly workerDecoded: number;
  /** Frames replaced by a newer one before they were painted. */
  readonly dropped: number;
  /** Size of the last painted frame, as the camera sent it. */
  readonly width: number;
  readonly height: number;
  /** Stops painting and releases the worker; the client keeps running. */
  stop(): void;
}

export type ClientState = 'connecting' | 'open' | 'reconnecting' | 'closed';

/**
 * What a command Torvane never answers resolves with: the request was sent,
 * nothing more (no confirmation that it did anything).
 */
export type SentNotConfirmed = void;

/**
 * An event target whose listeners are typed by event name: a name that is
 * not one of TorvaneEventMap's does not compile.
 */
export declare class TorvaneClient {
  /** Use connect(), which also opens the connection and sends InitCamLib. */
  constructor(options?: ConnectOptions);
  readonly url: string;
  readonly state: ClientState;
  /** What Torvane says of the camera ("camera" events). */
  readonly camera: CameraState;
  /** When the last live frame arrived (Date.now() time); 0 before the first. */
  readonly lastFrameAt: number;
  /** The default time limit of a call. */
  readonly timeout: number;
  readonly connectTimeout: number;
  /** The camera names of the last InitCamLib. */
  readonly cameras: string[];
  /** Live frames received on this client. */
  readonly framesReceived: number;
  /** Another page has Torvane: calls fail with TorvaneInUseError until takeOver(). */
  readonly taken: boolean;

  addEventListener<K extends keyof TorvaneEventMap>(
    type: K,
    listener: (event: TorvaneEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof TorvaneEventMap>(
    type: K,
    listener: (event: TorvaneEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  dispatchEvent(event: Event): boolean;
  /** Listens to `type`; the listener gets the event's detail. Returns the function that stops it. */
  on<K extends keyof TorvaneEventMap>(type: K, listener: (detail: TorvaneEventDetail<K>) => void): () => void;
  /** As on(), for the next event only. */
  once<K extends keyof TorvaneEventMap>(type: K, listener: (detail: TorvaneEventDetail<K>) => void): () => void;
  /** Stops a listener added with on(). */
  off<K extends keyof TorvaneEventMap>(type: K, listener: (detail: TorvaneEventDetail<K>) => void): void;
  /** Any command method by name, typed as the method itself. */
  call<M extends CommandMethod>(method: M, ...args: Parameters<TorvaneClient[M]>): ReturnType<TorvaneClient[M]>;

  /** Closes the connection for good. */
  close(): void;
  /** Reconnects at once instead of waiting out the back-off (or after it gave up). */
  reconnectNow(options?: { timeout?: number }): Promise<void>;
  /** Takes Torvane back from another page: InitCamLib, then this page's preview. The camera names. */
  takeOver(options?: CallOptions): Promise<string[]>;
  /**
   * The settings this page chose for camera `index`; sent again after a
   * reconnection, and before the next capture after another connection
   * changed them.
   */
  settingsOf(index: number): CameraSettings;
  /** The settings Torvane reports for camera `index`; null where it has not reported them. */
  torvaneSettingsOf(index: number): CameraSettings | null;
  /**
   * Sets camera `index` to `settings`, sending only what differs from
   * Torvane's report (rotation and zoom need one); resolves with settingsOf(index).
   */
  applySettings(index: number, settings: CameraSettings, options?: CallOptions): Promise<CameraSettings>;
  /**
   * Whether doCapture or createPDF wrote `path`: reads it back. The file as
   * Base64; TorvaneDeviceError "not-written" when it is not there, or when it
   * is `options.previous` (the content before the call) again.
   */
  confirmFile(path: string, options?: CallOptions & { previous?: string }): Promise<string>;
  /**
   * DoCapture, confirmed: resolves once the file is there, an image, and not
   * the file that was there before; TorvaneDeviceError "not-written" otherwise.
   */
  captureToFile(index: number, filepath: string, options?: CallOptions): Promise<CapturedFile>;
  /** CreatePDF, confirmed as captureToFile. */
  createPDFToFile(imagePaths: string[], pdfPath: string, options?: CallOptions): Promise<WrittenFile>;
  /** Paints live frames into a canvas (through a worker or createImageBitmap) or an img, newest first. */
  paintPreview(target: HTMLCanvasElement | HTMLImageElement, options?: PainterOptions): PreviewPainter;

  // Answered: each resolves with its reply, or rejects with a TorvaneError.
  /** InitCamLib: makes this page the one Torvane answers (taking it from another page); the camera names. */
  initCamLib(options?: CallOptions): Promise<string[]>;
  /** Cap2Base64: a still image, JPEG as Base64. TorvaneDeviceError "no-image" when the camera gives none. */
  cap2Base64(index: number, options?: CallOptions): Promise<string>;
  /** Cap2HttpServer: captures and uploads; the upload's answer text. TorvaneDeviceError "upload-failed". */
  cap2HttpServer(index: number, url: string, options?: CallOptions): Promise<string>;
  /** Image2Base64: a file on the workstation as Base64. TorvaneDeviceError "no-image" when it cannot be read. */
  image2Base64(path: string, options?: CallOptions): Promise<string>;
  /** GetCamIndexByPID: the camera index of a USB vendor and product id, -1 when none. */
  getCamIndexByPID(vid: string, pid: string, options?: CallOptions): Promise<number>;
  /** ReadIDCard: the card on the reader. TorvaneDeviceError "no-card" when none could be read. */
  readIDCard(options?: CallOptions): Promise<IdCardReply>;
  /**
   * CompareFace: card photo against a capture of camera `index` (the face
   * camera). Resolves for a comparison, same or not; TorvaneDeviceError
   * "no-card", "no-image" or "no-face" when there was nothing to compare.
   */
  compareFace(index: number, options?: CallOptions): Promise<CompareFaceReply>;
  /** ReadBarcode: the text of the barcodes camera `index` sees, "" when none. */
  readBarcode(index: number, options?: CallOptions): Promise<string>;
  /** IREADSIEF05: the social-security card's card information. TorvaneDeviceError with the library's text. */
  readSIEF05(options?: CallOptions): Promise<CardInformation>;
  /** IREADSIEF06: the social-security card's holder. TorvaneDeviceError with the library's text. */
  readSIEF06(options?: CallOptions): Promise<CardHolder>;
  /** IVERIFYPIN: the holder enters the PIN at the workstation; "PIN校验成功", else TorvaneDeviceError. */
  verifyPin(options?: CallOptions): Promise<string>;
  /** ICHANGEPIN: the holder changes the PIN at the workstation; "PIN修改成功", else TorvaneDeviceError. */
  changePin(options?: CallOptions): Promise<string>;

  /**
   * StartPreview: opens camera `index`; frames arrive as "frame" events.
   * Resolves with the first frame's JPEG as Base64; TorvaneDeviceError
   * "no-camera" or "no-video".
   */
  startPreview(index: number, options?: CallOptions): Promise<string>;

  // Sent, not confirmed: each resolves once the request is sent; Torvane
  // never answers them. The settings are the exception where Torvane reports
  // settings (pages with notices): they resolve once its report shows the
  // change and fail with TorvaneDeviceError "not-applied" when it does not.
  unInitCamLib(options?: CallOptions): Promise<SentNotConfirmed>;
  stopPreview(index: number, options?: CallOptions): Promise<SentNotConfirmed>;
  /** The file is not confirmed: captureToFile() is the confirmed capture. */
  doCapture(index: number, filepath: string, options?: CallOptions): Promise<SentNotConfirmed>;
  setAutoCrop(index: number, on: boolean, options?: CallOptions): Promise<SentNotConfirmed>;
  /** 1 to 100. */
  setJPGQuality(index: number, quality: number, options?: CallOptions): Promise<SentNotConfirmed>;
  cleanBorder(index: number, on: boolean, options?: CallOptions): Promise<SentNotConfirmed>;
  /** 90 degrees from the current picture. */
  videoRotate(index: number, direction: 'left' | 'right', options?: CallOptions): Promise<SentNotConfirmed>;
  /** One step from the current picture. */
  videoZoom(index: number, direction: 'in' | 'out', options?: CallOptions): Promise<SentNotConfirmed>;
  videoColor(index: number, mode: ColorMode, options?: CallOptions): Promise<SentNotConfirmed>;
  /** Accepted by Torvane and without effect: captures keep the camera's resolution. */
  setDPI(index: number, dpi: number, options?: CallOptions): Promise<SentNotConfirmed>;
  /** One PDF of the image files, written to pdfPath on the workstation; createPDFToFile() confirms it. */
  createPDF(imagePaths: string[], pdfPath: string, options?: CallOptions): Promise<SentNotConfirmed>;
}

/**
 * Connects, sends InitCamLib and resolves with the client (its cameras in
 * client.cameras). TorvaneConnectionError when Torvane cannot be reached
 * (after options.retryConnect's attempts), TorvaneAbortError when
 * options.signal fires first, TorvaneNoWebSocketError without a WebSocket.
 */
export declare function connect(options?: ConnectOptions): Promise<TorvaneClient>;
