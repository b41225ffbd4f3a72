// The Node + ws contender of the side-by-side video benchmark
// (bench/side_by_side.py): a WebSocket server that sends the JPEG files of a
// folder as "$*$" + Base64 text to the first page that asks for a preview,
// as fast as the socket takes them, at most three frames queued.
//
//   node bench/ws_bridge.mjs <port> <folder of .jpg files> <pre|per-frame>
//
// pre: each frame's text is made once at start; per-frame: Base64 is encoded
// for every frame sent, as a bridge in front of a camera does.
// Needs tests/browser's packages (npm ci in tests/browser) for `ws`.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const [port, folder, mode] = process.argv.slice(2);
const jpegs = fs.readdirSync(folder).filter((name) => name.endsWith('.jpg')).sort()
  .map((name) => fs.readFileSync(path.join(folder, name)));
const prepared = jpegs.map((jpeg) => '$*$' + jpeg.toString('base64'));
const frameText = mode === 'pre' ? (n) => prepared[n] : (n) => '$*$' + jpegs[n].toString('base64');
const kInFlight = 3;

function stream(socket) {
  let next = 0;
  let inFlight = 0;
  let open = true;
  socket.on('close', () => { open = false; });
  const pump = () => {
    while (open && inFlight < kInFlight) {
      inFlight += 1;
      socket.send(frameText(next), () => { inFlight -= 1; pump(); });
      next = (next + 1) % jpegs.length;
    }
  };
  pump();
}

const server = new WebSocketServer({ host: '127.0.0.1', port: Number(port), perMessageDeflate: false });
server.on('connection', (socket) => {
  socket.on('message', (data) => {
    if (String(data).includes('StartPreview')) stream(socket);
  });
});
server.on('listening', () => console.log('listening'));
