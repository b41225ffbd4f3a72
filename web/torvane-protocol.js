// Torvane's JavaScript client: the request texts, what the replies start
// with and how their bodies are read. The command tables themselves are
// written from the command registry (torvane-commands.js).

import { KEYWORD_ORDER, COMMANDS } from './torvane-commands.js';
import { TorvaneDeviceError, TorvaneReplyError } from './torvane-errors.js';

export const DEFAULT_URL = 'ws://127.0.0.1:39830/';

export const FRAME_PREFIX = '$*$';
export const CAMERA_SEPARATOR = '@|@';
export const BARCODE_LABEL = '条码结果:';
export const NOTICE_PREFIX = '@Notice@';
export const SETTINGS_NOTICE = 'settings:';
export const UPLOAD_FAILED = 'Upload failed';
export const PIN_VERIFIED = 'PIN校验成功';
export const PIN_CHANGED = 'PIN修改成功';

export function assertIndex(command, index) {
  if (!Number.isInteger(index)) {
    throw new TypeError(`${command}: the camera index must be an integer, got ${index}`);
  }
}

export function assertInteger(command, what, value) {
  if (!Number.isInteger(value)) {
    throw new TypeError(`${command}: ${what} must be an integer, got ${value}`);
  }
}

// Torvane cuts text values at a fixed character and recognises the command by
// the first keyword it finds, so some texts cannot travel in a request.
export function assertText(command, what, value, endsAt) {
  if (typeof value !== 'string' || value === '') {
    throw new TypeError(`${command}: ${what} must be a non-empty string`);
  }
  if (value.includes('\0')) throw new TypeError(`${command}: ${what} must not hold a zero byte`);
  for (const stop of endsAt) {
    if (value.includes(stop)) {
      throw new TypeError(`${command}: ${what} must not contain "${stop}": Torvane ends the value there`);
    }
  }
  const own = KEYWORD_ORDER.indexOf(command);
  for (const keyword of KEYWORD_ORDER.slice(0, own)) {
    if (value.includes(keyword)) {
      throw new TypeError(
        `${command}: ${what} must not contain "${keyword}": Torvane would take the request for ${keyword}`,
      );
    }
  }
}

/** The exact request text of a command (fields in the order Torvane reads them). */
export function requestText(command, fields = {}) {
  return JSON.stringify({ func: command, ...fields });
}

export const TAGS = new Set(Object.values(COMMANDS).map((c) => c.tag).filter((t) => t && t !== 'InitCamLib'));

/** The command table: method, request keyword, reply tag (null: no reply). */
export const PROTOCOL = Object.freeze(
  Object.entries(COMMANDS).map(([method, c]) =>
    Object.freeze({ method, keyword: c.keyword, tag: c.tag === 'InitCamLib' ? null : c.tag }),
  ),
);

export function parseJsonReply(command, body) {
  try {
    return JSON.parse(body);
  } catch (cause) {
    throw new TorvaneReplyError(`${command}: Torvane's reply is not JSON: ${body.slice(0, 80)}`, {
      command,
      reply: body,
      cause,
    });
  }
}

// The social-security card library's failure texts, by what a page can do
// about them; any other text without fields is a card error.
const CARD_FAILURES = [
  [/读卡服务|未找到读卡器|读卡器被其他程序占用|读卡器通信失败/, 'no-reader'],
  [/读卡器中没有卡|卡已被移除/, 'no-card'],
  [/无法启动PIN输入程序/, 'pin-unavailable'],
  [/已取消输入PIN|输入PIN超时/, 'pin-cancelled'],
  [/PIN/, 'pin-failed'],
];

/**
 * What the clerk is told when CompareFace could not compare the face (the
 * "@Notice@face:<check>" notice before its reply), by check.
 */
export const FACE_CHECK_MESSAGES = Object.freeze({
  'dark-glasses': 'Ask the customer to take off the dark glasses.',
  'eyes-covered': 'Ask the customer to uncover the eyes.',
  'too-small': 'Ask the customer to come closer to the camera.',
  'too-dark': 'The face is too dark: ask the customer to face the light, or turn on more light.',
  blurred: 'Ask the customer to hold still and look at the camera.',
  turned: 'Ask the customer to look straight at the camera.',
  'no-face': 'Ask the customer to stand in front of the camera and face it.',
});

const CARD_FIELDS = {
  IREADSIEF05: ['cardId', 'cardType', 'layoutVersion', 'issuer', 'issueDate', 'expiryDate', 'cardNumber'],
  IREADSIEF06: ['socialSecurityNumber', 'name', 'sex', 'nation', 'birthplace', 'birthDate'],
};

export function cardFailure(command, text) {
  const reason = (CARD_FAILURES.find(([pattern]) => pattern.test(text)) || [null, 'card-error'])[1];
  return new TorvaneDeviceError(`${command}: ${text || 'no answer from the card library'}`, {
    command,
    reply: text,
    reason,
  });
}

// A social-security card's record: its fields joined by "|", or a failure
// text (which never holds a "|").
export function cardRecord(command, text) {
  const names = CARD_FIELDS[command];
  const values = text.split('|');
  if (values.length !== names.length) throw cardFailure(command, text);
  const record = { text };
  names.forEach((name, i) => {
    record[name] = values[i];
  });
  return record;
}

// The identity card's fields under the names ReadIDCard uses, whichever
// reply they come from (CompareFace spells two of them in lower case).
export function idCardFields(data) {
  const card = { ...data };
  if (card.Name === undefined && card.name !== undefined) card.Name = card.name;
  if (card.Sex === undefined && card.sex !== undefined) card.Sex = card.sex;
  return card;
}
