// Types of torvane.js, Torvane's JavaScript client.

/** ws://127.0.0.1:39830/ */
export declare const DEFAULT_URL: string;

export interface ConnectOptions {
  /** Torvane's WebSocket address; DEFAULT_URL when left out. */
  url?: string;
  /** Milliseconds to open the connection, and the default time limit of a call (10000). */
  timeout?: number;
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
  /** Milliseconds without a live frame after which the preview is asked for again (4000). */
  stallTimeout?: number;
  /** A WebSocket constructor to use instead of the global one. */
  WebSocket?: typeof WebSocket;
}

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

export type ErrorCode = 'ETORVANE' | 'ECONNECT' | 'ETIMEOUT' | 'EDEVICE' | 'EABORT' | 'EREPLY';

export declare class TorvaneError extends Error {
  readonly code: ErrorCode;
  /** The request keyword of the failed call. */
  readonly command?: string;
  /** Torvane's reply, parsed where it is JSON, when the reply itself tells of the failure. */
  readonly reply?: unknown;
}
/** Torvane is not running, refuses this page's origin, or the browser blocks the connection. */
export declare class TorvaneConnectionError extends TorvaneError {
  readonly code: 'ECONNECT';
}
/** No reply within the call's time limit, even after asking again. */
export declare class TorvaneTimeoutError extends TorvaneError {
  readonly code: 'ETIMEOUT';
}
/** Torvane answered that the device could not do it (no card, no image). */
export declare class TorvaneDeviceError extends TorvaneError {
  readonly code: 'EDEVICE';
}
/** The call's AbortSignal fired; name is "AbortError". */
export declare class TorvaneAbortError extends TorvaneError {
  readonly code: 'EABORT';
}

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
  /** The comparison's score; 700 and above is the same person. */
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
  /** 0 the same person; 1 not the same person, or no face library. */
  ret: 0 | 1;
  data: CompareFaceData;
}

export interface FrameEvent extends CustomEvent<{ base64: string }> {}

/** Paints the newest live frame into a canvas or img; older frames are dropped while one decodes. */
export declare class PreviewPainter {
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
  stop(): void;
}

export type ClientState = 'connecting' | 'open' | 'reconnecting' | 'closed';

export declare class TorvaneClient extends EventTarget {
  readonly url: string;
  readonly state: ClientState;
  /** The camera names of the last InitCamLib. */
  readonly cameras: string[];
  /** Live frames received on this client. */
  readonly framesReceived: number;

  addEventListener(type: 'frame', listener: (event: FrameEvent) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: 'cameras', listener: (event: CustomEvent<string[]>) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: 'reconnecting', listener: (event: CustomEvent<{ attempt: number; delay: number }>) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: 'open' | 'close' | 'stalled' | 'painterror', listener: (event: Event) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;

  /** Closes the connection for good. */
  close(): void;
  /** Paints live frames into a canvas (through createImageBitmap) or an img, newest first. */
  paintPreview(target: HTMLCanvasElement | HTMLImageElement, options?: PainterOptions): PreviewPainter;

  // Answered: each resolves with its reply.
  /** InitCamLib: makes this page the one Torvane answers; the camera names. */
  initCamLib(options?: CallOptions): Promise<string[]>;
  /** Cap2Base64: a still image, JPEG as Base64. TorvaneDeviceError when the camera gives none. */
  cap2Base64(index: number, options?: CallOptions): Promise<string>;
  /** Cap2HttpServer: captures and uploads; the upload's answer text. */
  cap2HttpServer(index: number, url: string, options?: CallOptions): Promise<string>;
  /** Image2Base64: a file on the workstation as Base64. */
  image2Base64(path: string, options?: CallOptions): Promise<string>;
  /** GetCamIndexByPID: the camera index of a USB vendor and product id, -1 when none. */
  getCamIndexByPID(vid: string, pid: string, options?: CallOptions): Promise<number>;
  /** ReadIDCard: the card on the reader. TorvaneDeviceError when none could be read. */
  readIDCard(options?: CallOptions): Promise<IdCardReply>;
  /** CompareFace: card photo against a capture of camera `index`. */
  compareFace(index: number, options?: CallOptions): Promise<CompareFaceReply>;
  /** ReadBarcode: the text of the barcodes camera `index` sees, "" when none. */
  readBarcode(index: number, options?: CallOptions): Promise<string>;
  /** IREADSIEF05: the social-security card's basic data, as its library writes it. */
  readSIEF05(options?: CallOptions): Promise<string>;
  /** IREADSIEF06: the social-security card's further data, as its library writes it. */
  readSIEF06(options?: CallOptions): Promise<string>;
  /** IVERIFYPIN: the holder enters the PIN at the workstation; the library's answer. */
  verifyPin(options?: CallOptions): Promise<string>;
  /** ICHANGEPIN: the holder changes the PIN at the workstation; the library's answer. */
  changePin(options?: CallOptions): Promise<string>;

  // Sent, not confirmed: each resolves once the request is sent.
  unInitCamLib(options?: CallOptions): Promise<void>;
  startPreview(index: number, options?: CallOptions): Promise<void>;
  stopPreview(index: number, options?: CallOptions): Promise<void>;
  doCapture(index: number, filepath: string, options?: CallOptions): Promise<void>;
  setAutoCrop(index: number, on: boolean, options?: CallOptions): Promise<void>;
  setJPGQuality(index: number, quality: number, options?: CallOptions): Promise<void>;
  cleanBorder(index: number, on: boolean, options?: CallOptions): Promise<void>;
  videoRotate(index: number, direction: 'left' | 'right', options?: CallOptions): Promise<void>;
  videoZoom(index: number, direction: 'in' | 'out', options?: CallOptions): Promise<void>;
  /** 0 colour, 1 greyscale, 2 black and white. */
  videoColor(index: number, mode: number, options?: CallOptions): Promise<void>;
  /** Accepted by Torvane without effect. */
  setDPI(index: number, dpi: number, options?: CallOptions): Promise<void>;
  /** One PDF of the image files, written to pdfPath on the workstation. */
  createPDF(imagePaths: string[], pdfPath: string, options?: CallOptions): Promise<void>;
}

/** Connects, sends InitCamLib and resolves with the client (its cameras in client.cameras). */
export declare function connect(options?: ConnectOptions): Promise<TorvaneClient>;
