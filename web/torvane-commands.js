// Written by web/tools/generate-protocol.mjs from src/commands/Commands.def
// and the project's version; `node web/tools/generate-protocol.mjs --write` refreshes it.

/** The version of this client, the same as the Torvane it comes with. */
export const VERSION = '1.0.0.1';

// The request keywords in the order Torvane tests them: a text that holds an
// earlier keyword anywhere is taken for that command.
export const KEYWORD_ORDER = [
  'UnInitCamLib',
  'InitCamLib',
  'StartPreview',
  'StopPreview',
  'DoCapture',
  'SetAutoCrop',
  'ReadIDCard',
  'SetJPGQuality',
  'Cap2HttpServer',
  'CompareFace',
  'ReadBarcode',
  'Image2Base64',
  'GetCamIndexByPID',
  'IREADSIEF05',
  'IREADSIEF06',
  'IVERIFYPIN',
  'ICHANGEPIN',
  'VideoRotate',
  'VideoZoom',
  'SetDPI',
  'VideoColor',
  'Cap2Base64',
  'CleanBorder',
  'CreatePDF',
];

// What each command sends and how its reply is read. `fields` is how
// Torvane reads its request; `tag` is the name between the two "@" of the
// reply, null for a command Torvane never answers. `repeatable`: after a
// timeout the call may be sent once more (it has no effect a second time
// that the first did not have); `slow` and `pin` lengthen its time limit;
// `socialSecurity`: a call to the social-security card library.
export const COMMANDS = {
  unInitCamLib: { keyword: 'UnInitCamLib', fields: 'CurrentCamera', tag: null },
  initCamLib: { keyword: 'InitCamLib', fields: 'Activate', tag: 'InitCamLib', repeatable: true },
  startPreview: { keyword: 'StartPreview', fields: 'Index', tag: null },
  stopPreview: { keyword: 'StopPreview', fields: 'Index', tag: null },
  doCapture: { keyword: 'DoCapture', fields: 'IndexAndPath', tag: null },
  setAutoCrop: { keyword: 'SetAutoCrop', fields: 'IndexAndFlag', tag: null },
  readIDCard: { keyword: 'ReadIDCard', fields: 'NoFields', tag: 'I', repeatable: true, slow: true },
  setJPGQuality: { keyword: 'SetJPGQuality', fields: 'IndexAndFlag', tag: null },
  cap2HttpServer: { keyword: 'Cap2HttpServer', fields: 'IndexAndUrl', tag: 'Cap2HttpServer', slow: true },
  compareFace: { keyword: 'CompareFace', fields: 'Index', tag: 'CompareFace', repeatable: true, slow: true },
  readBarcode: { keyword: 'ReadBarcode', fields: 'Index', tag: 'ReadBarcode', repeatable: true },
  image2Base64: { keyword: 'Image2Base64', fields: 'IndexText', tag: 'Img2Base64', repeatable: true },
  getCamIndexByPID: { keyword: 'GetCamIndexByPID', fields: 'IndexText', tag: 'GetCamIndexByPID', repeatable: true },
  readSIEF05: { keyword: 'IREADSIEF05', fields: 'NoFields', tag: 'IREADSIEF05', repeatable: true, slow: true, socialSecurity: true },
  readSIEF06: { keyword: 'IREADSIEF06', fields: 'NoFields', tag: 'IREADSIEF06', repeatable: true, slow: true, socialSecurity: true },
  verifyPin: { keyword: 'IVERIFYPIN', fields: 'NoFields', tag: 'IVERIFYPIN', pin: true, socialSecurity: true },
  changePin: { keyword: 'ICHANGEPIN', fields: 'NoFields', tag: 'ICHANGEPIN', pin: true, socialSecurity: true },
  videoRotate: { keyword: 'VideoRotate', fields: 'IndexAndFlag', tag: null },
  videoZoom: { keyword: 'VideoZoom', fields: 'IndexAndFlag', tag: null },
  setDPI: { keyword: 'SetDPI', fields: 'IndexAndFlag', tag: null },
  videoColor: { keyword: 'VideoColor', fields: 'IndexAndFlag', tag: null },
  cap2Base64: { keyword: 'Cap2Base64', fields: 'Index', tag: 'Cap2Base64', repeatable: true },
  cleanBorder: { keyword: 'CleanBorder', fields: 'IndexAndFlag', tag: null },
  createPDF: { keyword: 'CreatePDF', fields: 'CreatePdf', tag: null },
};
