// The README's protocol summary, made by calling every method of the client
// (one per row of src/commands/Commands.def, in its order) against a
// stand-in for Torvane: each row shows the request text the client really
// sends, the reply Torvane gives and what the method resolves with.
// `node lib/protocol-doc.mjs --write` puts it into README.md.
import fs from 'node:fs';
import path from 'node:path';
import { FakeServer, torvaneAnswers } from './fake-socket.mjs';
import { REPO } from './torvane.mjs';

export const BEGIN = '<!-- protocol summary: made by tests/browser/lib/protocol-doc.mjs -->';
export const END = '<!-- end of protocol summary -->';

// Example arguments by how Torvane reads the command's fields, and for the
// methods whose arguments are not those values; a new command of a known
// shape needs none of its own.
const ARGUMENTS_BY_FIELDS = {
  CurrentCamera: [],
  Activate: [],
  NoFields: [],
  Index: [0],
  IndexAndFlag: [0, 1],
  IndexAndPath: [0, '/home/clerk/scans/page-1.jpg'],
  IndexAndUrl: [0, 'http://intranet.example/upload'],
  IndexText: ['/home/clerk/scans/page-1.jpg'],
  CreatePdf: [['/home/clerk/scans/page-1.jpg', '/home/clerk/scans/page-2.jpg'], '/home/clerk/scans/case.pdf'],
};
const ARGUMENTS_BY_METHOD = {
  compareFace: [1],
  setAutoCrop: [0, true],
  cleanBorder: [0, true],
  setJPGQuality: [0, 80],
  setDPI: [0, 300],
  videoRotate: [0, 'left'],
  videoZoom: [0, 'in'],
  getCamIndexByPID: ['0C45', '6366'],
};

function code(text) {
  const escaped = String(text).replace(/\|/g, '\\|').replace(/\t/g, ' ');
  return escaped.includes('`') ? `\`\` ${escaped} \`\`` : `\`${escaped}\``;
}

function shorten(value) {
  if (typeof value === 'string') return value.length > 60 ? `${value.slice(0, 57)}…` : value;
  return value;
}

function resolved(method, value) {
  if (method === 'startPreview') return 'its first frame';
  if (value === undefined) return 'sent, not confirmed';
  if (Array.isArray(value)) return code(JSON.stringify(value));
  if (typeof value === 'object') {
    if (!value.data) return `object {${Object.keys(value).slice(0, 3).join(', ')}, …}`;
    const fields = Object.keys(value.data).slice(0, 3).join(', ');
    const extra = value.same === undefined ? '' : ', same, score, card';
    return `object: ret ${value.ret}, data {${fields}, …}${extra}`;
  }
  return code(JSON.stringify(shorten(value)));
}

export async function protocolSummary() {
  const { connect } = await import(path.join(REPO, 'web', 'torvane.js'));
  const { COMMANDS } = await import(path.join(REPO, 'web', 'torvane-commands.js'));
  const server = new FakeServer();
  server.answer = torvaneAnswers;
  const client = await connect({ url: 'ws://127.0.0.1:39830/', WebSocket: server.WebSocket, cameraListWait: 50 });
  const rows = [];
  for (const [method, entry] of Object.entries(COMMANDS)) {
    const args = ARGUMENTS_BY_METHOD[method] ?? ARGUMENTS_BY_FIELDS[entry.fields];
    if (!args) throw new Error(`${method}: no example arguments for fields ${entry.fields}`);
    server.sent.length = 0;
    const value = await client[method](...args);
    const request = server.sent.find((text) => JSON.parse(text).func === entry.keyword);
    if (!request) throw new Error(`${method} sent no ${entry.keyword} request`);
    const replies = torvaneAnswers(request);
    const reply = replies.length ? replies.map((r) => code(shorten(r))).join(' and ') : 'none';
    const call = `${method}(${args.map((a) => JSON.stringify(a)).join(', ')})`;
    rows.push(`| ${code(call)} | ${code(request)} | ${reply} | ${resolved(method, value)} |`);
  }
  client.close();
  return [
    BEGIN,
    '| client call | request text | Torvane\'s reply | resolves with |',
    '|---|---|---|---|',
    ...rows,
    END,
  ].join('\n');
}

export function readmeSummary(readme) {
  const start = readme.indexOf(BEGIN);
  const end = readme.indexOf(END);
  if (start < 0 || end < start) return null;
  return readme.slice(start, end + END.length);
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  const summary = await protocolSummary();
  if (process.argv.includes('--write')) {
    const file = path.join(REPO, 'README.md');
    const readme = fs.readFileSync(file, 'utf8');
    const current = readmeSummary(readme);
    if (current === null) throw new Error(`README.md has no ${BEGIN} ... ${END} section`);
    fs.writeFileSync(file, readme.replace(current, summary));
  } else {
    process.stdout.write(summary + '\n');
  }
}
